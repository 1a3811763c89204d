// The direct way of a file met in a walk: its work in the fewest system calls,
// made straight, where the trace shows none of them and nothing out of the
// ordinary is asked for. It touches no state of the run but what it says, so
// that any thread may take it. Each function gives true when the file is
// done, and false when it must take the full way (fl), which then finds
// nothing changed that it would not change itself, asks again and reports.
#pragma once
#include "driver/request.h"
#include "driver/walk.h"

namespace tulk {

// Whether this run lets files go the direct way: no trace above the default
// level (no calls, memory or sleeps shown), no log file (which is never a
// source or a target), no --verbose lines to say. Set at the start of a run.
extern bool direct_on;
void settle_direct();

// Counts a file done the direct way (the progress line's).
void done_direct();

// cp: a regular file copied into a target directory that has no such name yet.
bool direct_copy(const WalkEntry& e);
// ln: a hard or symbolic link made where no such name is yet.
bool direct_link(const WalkEntry& e);
// lc: the link, else (another file system) the copy.
bool direct_link_or_copy(const WalkEntry& e);
// mv: a rename within a file system, onto no file; across file systems a
// regular file copied to a new file named in one step, its source put on
// `later` to be removed with its directory's others.
bool direct_move(const WalkEntry& e, Later* later);
// rm: the unlink.
bool direct_remove(const WalkEntry& e);
// bp: the rename to a first generation's name that no file has yet.
bool direct_backup(const WalkEntry& e);

}  // namespace tulk
