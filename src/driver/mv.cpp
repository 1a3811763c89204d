// Move: rename where possible, else link and unlink, else copy and unlink
// (another file system).
#include "driver/mv.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "backup/bpopt.h"
#include "display/dsp.h"
#include "driver/carried.h"
#include "driver/cp.h"
#include "driver/direct.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "support/errs.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

// Every file this run has moved to its target, so that a later source of the
// same run is not moved over it. Kept only without backups: with them the
// older file goes to its backup name instead. The direct way adds to it from
// any thread.
std::set<FileId> moved;
std::mutex moved_lock;

void produced(const FileId& id) {
    if (backupfl) return;
    const std::lock_guard hold(moved_lock);
    moved.insert(id);
}

namespace {

// Whether the entry at the target's name, which the rename would replace, is
// one this run moved there. A link there is itself: what it leads to stays.
bool just_moved(const Entry& dst) {
    {
        const std::lock_guard hold(moved_lock);
        if (moved.empty()) return false;
    }
    struct stat here;
    if (d_statat(dst, &here, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::lock_guard hold(moved_lock);
    return moved.contains(FileId::of(here));
}

// The source's status for the same-file test, through links as the target's
// is: a symbolic link to the target is the target. A dangling link is itself.
struct stat through(const Entry& from, const struct stat& own) {
    struct stat st;
    return S_ISLNK(own.st_mode) && d_statat(from, &st, 0) == 0 ? st : own;
}

// Where the rename failed: a link to the target, else (another file system) a
// copy. Done when the source's name may go now; declined or skipped when
// nothing was carried, and the source stays.
Outcome carry(const Request& r, const struct stat& src) {
    const char* from = r.src.path;
    const char* to = r.dst.path;
    if (d_linkat(r.src, r.dst) >= 0) {
        produced(FileId::of(src));
        return done();
    }
    const int e = errno;
    V_WARN(by_level(2), e, "link \"%s\" to \"%s\" failed", from, to);
    if (e == ENOENT || e == EACCES) return failed(e);

    // The copy shows the target it is given as it stands, and asks of it again.
    Request whole = r;
    whole.tp = to;
    const CopyResult c = cp_file(whole, 0, replacing);
    if (c.o.what == Done::failed) V_WARN(by_level(2), c.o.err, "copy \"%s\" to \"%s\" failed", from, to);
    if (c.o.what != Done::done) return c.o;  // nothing was copied: the source stays
    struct stat made;
    if (!backupfl && c.made.ino == 0 && d_statat(r.dst, &made, AT_SYMLINK_NOFOLLOW) == 0)
        produced(FileId::of(made));
    else if (!backupfl) produced(c.made);
    return c.o;
}

}  // namespace

Outcome mv(const Request& r) {
    Frame f("mv");
    const Entry& src_entry = r.src;
    const char* from = src_entry.path;
    const int tl = static_cast<int>(r.tp.size());
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%.*s\"", from, Vaddr(r.record), tl, r.tp.data());
    if (no_target(&f, r)) return done();
    V_TRACE(3, &f, "Move \"%s\" to \"%.*s\"", from, tl, r.tp.data());

    // The source is the name itself: a symbolic link moves as a link, a dangling one too.
    struct stat src, trg;
    if (d_statat(src_entry, &src, AT_SYMLINK_NOFOLLOW) < 0)
        return V_FAILED(by_level(2), errno, "Can't get status of %s", dsps(from, -1));
    const Entry& dst = r.dst;
    const char* to = dst.path;
    const bool exists = d_statat(dst, &trg, 0) == 0;
    V_TRACE(5, &f, "%d-byte target \"%s\"", static_cast<int>(std::strlen(to)), to);
    if (feeds_trace("move", from, src, to, exists ? &trg : nullptr)) return failed(EINVAL);
    if (kept(dst, &src)) return declined();
    // A link whose target can't be reached is the same file only as its own entry.
    const bool one =
        exists ? same_file(through(src_entry, src), trg) : S_ISLNK(src.st_mode) && same_entry(src_entry, dst);

    if (backupfl) {
        // One directory entry as source and target: its backup would take the source away.
        if (one && same_entry(src_entry, dst)) return report_identical(from, to);
        V_TRACE(5, &f, "Back up %s", dsps(to, -1));
        if (back_up_target(dst) < 0) return failed(errno);  // the old target stays, and so does the source
    } else {
        if (!one && just_moved(dst)) {
            V_NOTE(by_msgs, "Won't overwrite \"%s\", just moved there from another source", to);
            return failed(EEXIST);
        }
        if (interact && isafile(dst) == 1 && !ia(to)) return declined();
        if (one) return report_identical(from, to);
    }

    // The plain call: its trace line is the one below, which says what was renamed.
    if (::renameat(src_entry.dir, src_entry.name, dst.dir, dst.name) == 0) {
        V_TRACE(3, &f, "Rename \"%s\" to \"%s\"", from, to);
        produced(FileId::of(src));
        tell("", from, "->", to);
        return done();
    }
    const int re = errno;
    V_TRACE(3, &f, "Rename \"%s\" to \"%s\" failed" VERR, from, to, VERRARGS(re));
    if (const Outcome o = carry(r, src); o.what != Done::done) return o;

    tell("", from, "->", to);
    if (r.later != nullptr && src_entry.dir != AT_FDCWD) {
        r.later->add(src_entry.name);
        return done();
    }
    if (d_unlinkat(src_entry, 0) < 0) return V_FAILED(by_msgs, errno, "unlink \"%s\" failed", from);
    return done();
}

MoveWalk::MoveWalk() : TreeWalk(copy_keeps(replacing), nullptr) {}

bool MoveWalk::direct(const WalkEntry& e, DirState* state) {
    return direct_move(e, &static_cast<Moves*>(state)->later);
}

std::unique_ptr<DirState> MoveWalk::before(const WalkDir& d) {
    auto state = std::make_unique<Moves>();
    make(d, *state);
    return state;
}

void MoveWalk::entry(const WalkEntry& e, DirState* state) {
    fl(e.src, e.tp, e.tdir, &static_cast<Moves*>(state)->later);
}

void MoveWalk::after(const WalkDir& d, DirState* state) {
    const std::string dir = std::string(d.src.path) + "/";
    for (const std::string& name : static_cast<Moves*>(state)->later.names())
        if (d_unlinkat({d.fd, name.c_str(), (dir + name).c_str()}, 0) < 0)
            V_FAIL(by_msgs, errno, "unlink \"%s\" failed", (dir + name).c_str());
    TreeWalk::after(d, state);
    // A directory goes only where its target is there to hold what it held: an
    // empty one would be lost, a full one fails its removal as it should.
    if (d.whole && d.dst_fd >= 0 && d_unlinkat(d.src, AT_REMOVEDIR) < 0)
        V_FAIL(by_msgs, errno, "Can't remove directory \"%s\"", d.src.path);
}

}  // namespace tulk
