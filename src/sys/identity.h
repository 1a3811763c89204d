// Whether two names reach one file, and whether they are one directory entry.
#pragma once
#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <functional>

#include "support/outcome.h"
#include "sys/entry.h"

namespace tulk {

// A file's identity: its device and inode (ino 0: not known).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool operator==(const FileId&) const = default;
    auto operator<=>(const FileId&) const = default;
};
struct FileIdHash {
    std::size_t operator()(const FileId& i) const { return std::hash<ino_t>()(i.ino) * 31 + i.dev; }
};

// Device and inode equal: the two records describe one file.
inline bool same_file(const struct stat& a, const struct stat& b) { return FileId::of(a) == FileId::of(b); }

// True when the two paths are one directory entry ("a" and "./a", "d/f" and
// "link-to-d/f"): removing or renaming one removes the other. The names
// themselves are asked (links not followed), their directories through links.
// When that can't be told it answers true: callers then leave both alone
// rather than take the only name of a file away.
bool same_entry(const char* a, const char* b);
bool same_entry(const Entry& a, const Entry& b);

// The problem line for a source and a target that are one file (shown from
// level 2): "pname: a and b identical (not copied)". Returns the skipped outcome.
Outcome report_identical(const char* from, const char* to);

}  // namespace tulk
