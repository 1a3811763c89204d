// Link and link-or-copy.
#pragma once
#include "support/str.h"
#include "sys/entry.h"

namespace tulk {

int ln(const char* from, Str* tp);
int lc(const char* from, Str* tp, int df);
// The same for an entry of a walk; tdir is the directory of the target record's name.
int ln(const Entry& from, Str* tp, int tdir);
int lc(const Entry& from, Str* tp, int tdir, int df);

} // namespace tulk
