// Careful rename: verifies that the old name is gone and finishes the job if not.
#pragma once
#include "sys/entry.h"

namespace tulk {

inline constexpr char m_renargs[] = "\"%s\" as \"%s\"";
inline constexpr char m_renamefr[] = "### rename from \"%s\"";
inline constexpr char m_renameto[] = "### rename  to  \"%s\"";
inline constexpr char m_renamev[] = "rename(\"%s\",\"%s\")=%d [Err %d=%s=%s]";
inline constexpr char m_nounlink[] = "%s\tCan't unlink \"%s\" [Err %d=%s=%s]";

int d_rename(const char* from, const char* to);
int bfrename(const char* from, const char* to);
// The same relative to the entries' directories, tracing their path texts.
int d_renameat(const Entry& from, const Entry& to);
int bfrenameat(const Entry& from, const Entry& to);

}  // namespace tulk
