// The directory walk of the option r: a mechanism that knows no operation. It
// keeps the descriptors and the checks, and calls the operation it serves at
// three events: a directory before its entries, each entry that is not walked,
// and the directory after its entries.
#pragma once
#include <sys/stat.h>

#include "support/str.h"
#include "sys/entry.h"
#include "trace/trace.h"

namespace tulk {

// A directory of the walk at one of its events.
struct WalkDir {
    const Vframe* frame;    // the level's trace frame
    Entry src;              // the walked directory in its parent (the top: as given)
    int fd;                 // the walked directory, open
    const struct stat* st;  // its status as the walk opened it
    Entry dst;              // its target directory in the target's parent; name null without a target
    int dst_fd;             // the target directory, open; -1 before it is made or where it can't be opened
    // After the entries: every one was handed on, and the directory is still
    // the one the walk entered, in a parent it could enter again: it may go.
    bool whole;
};

// The operation a walk serves. after() is called once for every directory
// whose before() was, innermost first.
class WalkOps {
public:
    virtual ~WalkOps() = default;
    // The operations that change the tree (mv, rm, bp, rs) hand a symbolic link
    // on as it is, given or met in a walk, and never walk through it: rm -r must
    // not empty a directory elsewhere.
    virtual bool keeps_links() const { return false; }
    // Before the entries: the target directory is made here, if the operation
    // makes one (the walk opens it afterwards, never through a link).
    virtual void before(const WalkDir&) {}
    // An entry that is not walked; tp holds its target directory's name (null
    // without a target) and tdir is that directory, open (AT_FDCWD if not).
    virtual void entry(const Entry& e, Str* tp, int tdir) = 0;
    // After the entries.
    virtual void after(const WalkDir&) {}
};

int dr(const char* path, Str* tp, WalkOps& ops);

} // namespace tulk
