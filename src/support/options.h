// The option flags of the command line, one byte each (0 or 1), declared in
// one place: the driver's option table points at them, the trace package and
// the backup layer read those they need.
#pragma once
#include <cstdint>

namespace tulk {

extern uint8_t moreopts;   // options are read still: "--" and the end of the option pass clear it
extern uint8_t msgs;       // messages on: -f and -F turn them off
extern uint8_t force;      // --force: rm takes a missing name, rm and mv don't ask, cp and ln replace
extern uint8_t Forced;     // -F: ln and lc link directories too
extern uint8_t interact;   // -i: ask before overwriting an existing file
extern uint8_t noclobber;  // -n: an existing target is never overwritten
extern uint8_t recurse;    // -r: walk directory arguments
extern uint8_t symlinks;   // -s: ln and lc make symbolic links
extern uint8_t preserve;   // -p: a copy keeps its source's mode, times and owner
extern uint8_t backupfl;   // back up before overwriting or removing: an upper-case name, +b; -b clears it
extern uint8_t intodir;    // the target decision found a target directory
extern uint8_t verbose;    // --verbose: a line on standard output for each thing done
extern uint8_t update;     // --update: a target not older than its source is left alone
extern uint8_t progress;   // --progress: how far a long copy or walk has come, on a terminal
extern uint8_t notarget;   // -T: the last of two file arguments is the target file, even a directory
extern uint8_t nameonly;   // ln, lc -n: a target that is a link to a directory is the name itself
extern uint8_t rmdirs;     // rm -d: an empty directory is removed as a file is
extern uint8_t onefs;      // -x: a walk never enters a directory on another file system than its top
extern uint8_t copylinks;  // cp -d, -a: symbolic links copied as links, hard links kept
extern uint8_t keepxattr;  // cp -a, lc -a: a copy keeps its source's extended attributes too
// What a copy keeps of its source (-p, -a, --preserve=LIST, --no-preserve=LIST):
// the bits of the status (keep_mode, keep_times, keep_owner, keep_xattrs) and keep_links.
extern uint8_t keepbits;
constexpr uint8_t keep_links = 16;  // hard links among the files a walk copies
extern uint8_t sync_all;            // --sync: all that was written is on stable storage before the run ends
// --reflink=WHEN: whether a copy's target shares its source's blocks, read by the
// copy engine for every copy of the run (sys/copydata.h).
extern uint8_t reflink;
constexpr uint8_t reflink_auto = 0;    // where the kernel's copy shares them (the default)
constexpr uint8_t reflink_always = 1;  // shared, or that file's copy fails
constexpr uint8_t reflink_never = 2;   // every byte read and written anew
extern uint8_t parents;                // cp --parents: each source's path is made below the target directory
extern int jobs;                       // --jobs: the workers of a walk (0 or 1: the walk is one thread)
extern char* targetdir;                // -t DIR: every file argument goes into DIR (null: the last decides)

// Every flag above, for what goes over them all (the tests put them back before each test).
inline uint8_t* const option_flags[] = {&moreopts, &msgs,      &Forced,    &interact, &noclobber, &recurse,
                                        &symlinks, &preserve,  &backupfl,  &intodir,  &verbose,   &update,
                                        &progress, &sync_all,  &force,     &notarget, &nameonly,  &rmdirs,
                                        &onefs,    &copylinks, &keepxattr, &keepbits, &reflink,   &parents};

}  // namespace tulk
