// The file operations: copy, move, remove, link, link-or-copy, directory walk.
#pragma once
#include <sys/stat.h>

#include "support/str.h"

namespace tulk {

struct Vframe;

extern Str buffer;  // the one copy buffer of the run
extern int bufsiz;  // bytes asked for by each read

int cp(const char* from, Str* tp, int df);
int mv(const char* from, Str* tp);
int rm(const char* path);
int ln(const char* from, Str* tp);
int lc(const char* from, Str* tp, int df);
int dr(const char* path, Str* tp);

// The operations that change the tree (mv, rm, bp, rs) hand a symbolic link on
// as it is, given or met in a walk, and never walk through it: rm -r must not
// empty a directory elsewhere.
bool keeps_links();

// The name a target record holds, or "" for a missing record or one without a name.
const char* tpname(const Str* tp);

// True (after a level-2 line in frame f) when tp holds no name to work on.
bool no_target(const Vframe* f, const Str* tp);

// The problem line of cp and mv for a source and target that are one file.
void report_identical(const char* from, const char* to);

// What one copy came to. A caller that removes the source afterwards (mv)
// must do so only after `copied`: a declined or skipped copy leaves it in place.
enum class CopyOutcome {
    copied,    // the whole file was written to the target
    declined,  // the user answered no at the overwrite prompt
    failed,    // nothing or only part was copied; errno tells why
    skipped,   // source and target are one file: nothing to do
};

struct CopyResult {
    CopyOutcome outcome;
    int result;  // what cp returns: bytes written, 0, or -1
};

// cp with its outcome: the same steps, trace lines and exitstat.
CopyResult cp_file(const char* from, Str* tp, int df);

// True when the two paths are one directory entry: the same last name in the
// same directory. st_from and st_to are their stat records; the directories are
// looked at only when the two records are one file.
bool same_entry(const char* from, const struct stat& st_from, const char* to, const struct stat& st_to);

// Device and inode equal: the two records describe one file.
bool same_file(const struct stat& a, const struct stat& b);

} // namespace tulk
