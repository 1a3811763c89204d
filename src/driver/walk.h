// The directory walk of the option r: a mechanism that knows no operation. It
// keeps the descriptors and the checks, and calls the operation it serves
// before each directory's entries; each entry that is not walked, and each
// directory after its entries, go to the walk's sink, which does them now (one
// thread) or shares them out (the workers of --jobs).
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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

// An entry that the walk hands on: anything it does not walk into.
struct WalkEntry {
    Entry src;           // in the directory it lies in
    unsigned char type;  // the listing's kind (DT_REG, ...; DT_UNKNOWN where it gave none)
    ino_t ino;           // the listing's inode number
    dev_t dev;           // the device of the directory it lies in
    Str* tp;             // its target directory's name, null without a target
    int tdir;            // that directory, open (AT_FDCWD if it could not be opened)
    dev_t tdev;          // its device (0: not known)
};

// What an operation keeps of one directory from before its entries to after them.
class DirState {
public:
    virtual ~DirState() = default;
};

// The operation a walk serves. after() is called once for every directory
// whose before() was, after every entry of it.
class WalkOps {
public:
    virtual ~WalkOps() = default;
    // The operations that change the tree (mv, rm, bp, rs) hand a symbolic link
    // on as it is, given or met in a walk, and never walk through it: rm -r must
    // not empty a directory elsewhere.
    virtual bool keeps_links() const { return false; }
    // Before the entries: the target directory is made here, if the operation
    // makes one (the walk opens it afterwards, never through a link). What the
    // operation keeps of the directory comes back with each entry and after.
    virtual std::unique_ptr<DirState> before(const WalkDir&) { return nullptr; }
    // An entry the direct way, where it can go (direct.h): true when it is done.
    // It touches nothing of the run but the record of what mv moved and, given
    // where the operation's after() waits, the directory's state, what may be
    // added to it by any thread at once.
    virtual bool direct(const WalkEntry&, DirState*) { return false; }
    // Whether direct() may run on a worker in a descriptor table of its own:
    // not where it leaves a descriptor's number for another thread to use.
    virtual bool own_tables() const { return true; }
    // An entry the full way. `state` is the directory's where the operation's
    // after() waits for the entries, else null.
    virtual void entry(const WalkEntry& e, DirState* state) = 0;
    virtual void after(const WalkDir&, DirState*) {}
    // Whether after() has work that must come once every entry is done (the
    // directory's status, its removal, the sources that wait to go); a walk of
    // several threads waits for them then.
    virtual bool after_waits() const { return false; }
    // Whether a directory's names must be done one after the other, in their
    // order: backups and restores move the generations of names that lie side
    // by side (f and f- of one directory), so their order decides the result.
    virtual bool in_order() const;
    // Whether a directory's entries that are backup names, by the run's style,
    // of its other entries are passed over: walks that make backups (and the
    // restore's) leave those generations to the entry they belong to.
    virtual bool passes_over_backups() const;
};

// Where the walk hands what it does not do itself: each entry it does not walk
// into and each directory after its entries. One thread does them at once
// (sink.h), or the workers take them (workers.h). The sink is also told
// where in the walk's order the walk is, and may be asked for descriptors.
class WalkSink {
public:
    virtual ~WalkSink() = default;
    // Levels whose directories the walk may keep open above the one it walks.
    virtual std::size_t levels_kept() const = 0;
    // The walk of the command line's argument number `arg` starts; ends, every
    // entry and directory handed on done.
    virtual void begin(uint32_t) {}
    virtual void end() {}
    // The walk has read the names of the newest directory: `dirs` of them are
    // directories, or may be (the listing gave no kind), `files` are not.
    virtual void listed(std::size_t /*dirs*/, std::size_t /*files*/) {}
    // The walk takes the name at `index` of the newest directory's order.
    virtual void at(uint32_t) {}
    // The walk goes into the directory of the name it took last / has left the newest one.
    virtual void down() {}
    virtual void up() {}
    // An entry of the newest directory that the walk does not walk into; state
    // is the directory's where the operation's after() waits, else null.
    virtual void entry(const WalkEntry& e, DirState* state) = 0;
    // The newest directory after its entries (one whose before() came), with what
    // the operation keeps of it.
    virtual void finished(const WalkDir& d, std::unique_ptr<DirState> state) = 0;
    // The walk is about to make a target directory in `dir`.
    virtual void making(int /*dir*/) {}
    // The walk is short of descriptors: true where some may have been given back since.
    virtual bool give_back() { return false; }
};

// Levels a walk keeps open at most above the one it walks, where the
// descriptor limit leaves room; the top stays open besides.
constexpr std::size_t most_kept_levels = 7;

// The descriptors the process may still open beyond those it holds and those
// a walk needs at least; -1 where there is no limit.
long spare_descriptors();

// Walks the directory `path`, the command line's argument number `arg` (its
// target directory in tp, if any), handing on to `sink`. `top`: the directory
// tp names, open already (cp --parents made it), taken instead of opening
// tp's text; -1: opened by that text.
void walk_tree(const char* path, Str* tp, WalkOps& ops, WalkSink& sink, uint32_t arg, int top = -1);

}  // namespace tulk
