// Whether two names reach one file, and whether they are one directory entry.
#pragma once
#include <sys/stat.h>

#include "sys/entry.h"

namespace tulk {

// Device and inode equal: the two records describe one file.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the two paths are one directory entry ("a" and "./a", "d/f" and
// "link-to-d/f"): removing or renaming one removes the other. The names
// themselves are asked (links not followed), their directories through links.
// When that can't be told it answers true: callers then leave both alone
// rather than take the only name of a file away.
bool same_entry(const char* a, const char* b);
bool same_entry(const Entry& a, const Entry& b);

// The problem line for a source and a target that are one file (shown from
// level 2): "pname: a and b identical (not copied)". Returns 0.
int report_identical(const char* from, const char* to);

} // namespace tulk
