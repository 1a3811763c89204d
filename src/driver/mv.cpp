// Move: rename where possible, else link and unlink, else copy and unlink
// (another file system).
#include "driver/mv.h"

#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "backup/bpopt.h"
#include "display/dsp.h"
#include "display/shown.h"
#include "driver/carried.h"
#include "driver/cp.h"
#include "driver/direct.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "driver/workers.h"
#include "support/errs.h"
#include "sys/calls.h"
#include "sys/copydata.h"
#include "sys/durable.h"
#include "sys/fd.h"
#include "sys/identity.h"
#include "sys/meta.h"
#include "sys/status.h"
#include "sys/tempfile.h"
#include "trace/opt.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

// Every file this run has moved to its target, so that a later source of the
// same run is not moved over it. Kept only without backups: with them the
// older file goes to its backup name instead. The lean way adds to it from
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

// A descriptor duplicated for a removal that waits, closed with the plain call.
struct Dup {
    int fd = -1;
    explicit Dup(int from) : fd(from >= 0 ? ::fcntl(from, F_DUPFD_CLOEXEC, 0) : from) {}
    Dup(Dup&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Dup& operator=(Dup&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Dup() {
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0 || fd == AT_FDCWD; }
};

// The sources of a walked directory whose data went to another file system:
// its entries that were copied, in the directory `dir`, and the directory
// itself (its name in `up`) where it goes too (`up` -1 where it stays).
struct Sources {
    int dir;
    const std::string& path;
    const std::vector<std::string>& names;
    int up;
    const std::string& name;
};

void remove_now(const Sources& s) {
    for (const std::string& name : s.names) {
        const std::string path = s.path + "/" + name;
        if (d_unlinkat({s.dir, name.c_str(), path.c_str()}, 0) < 0)
            V_FAIL(by_msgs, errno, "unlink \"%s\" failed", path.c_str());
    }
    if (s.up != -1 && d_unlinkat({s.up, s.name.c_str(), s.path.c_str()}, AT_REMOVEDIR) < 0)
        V_FAIL(by_msgs, errno, "Can't remove directory \"%s\"", s.path.c_str());
    else if (s.up != -1) tell("removed directory", s.path);
}

// The same, waiting for the sync: its own duplicates and texts.
struct Removal {
    Dup dir, up;
    std::string path, name;
    std::vector<std::string> names;
    Sources sources() const { return {dir.fd, path, names, up.fd, name}; }
};

// The removals of the directories that wait for one sync of the target's file
// system (many files, one flush, then what they replace): the walk ends a
// directory's entries before the directory, so they go in order. At most 32
// directories wait, as the descriptor limit leaves room for beside the walk's
// own (which takes under 300), and at most about 4,000 files.
struct Pending {
    std::vector<Removal> waiting;
    std::size_t files = 0;
    dev_t dev = 0;  // the target's file system
    Dup on{-1};     // a directory on it
};
Pending pending;
constexpr std::size_t batch_files = 4000;

// Directories whose removals may wait: two descriptors each, from what the
// descriptor limit leaves beyond the walk's own needs; none under a low limit,
// where each directory is synced alone.
std::size_t batch_dirs() {
    static const std::size_t dirs = [] {
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::size_t{0};
        const rlim_t n = lim.rlim_cur == RLIM_INFINITY ? 1024 : lim.rlim_cur;
        return n < 512 ? std::size_t{0} : std::min<std::size_t>((n - 384) / 8, 32);
    }();
    return dirs;
}

// Syncs the target's file system (through `fs` where none waits), then removes
// what waited and `also`, the directory at hand; after a failed sync every
// source stays.
void settle_pending(int fs, const char* shown, const Sources* also) {
    const int fd = pending.on.fd >= 0 ? pending.on.fd : fs;
    const bool synced = fd >= 0 && settle_fs(fd) == 0;
    if (!synced)
        V_FAIL(by_msgs, fd >= 0 ? errno : EBADF, "Can't sync \"%s\": the sources moved there stay",
               nz(shown));
    if (synced) {
        for (const Removal& r : pending.waiting) remove_now(r.sources());
        if (also != nullptr) remove_now(*also);
    }
    pending.waiting.clear();
    pending.files = 0;
    pending.on = Dup(-1);
}

}  // namespace

void MoveWalk::after(const WalkDir& d, DirState* state) {
    const std::vector<std::string>& names = static_cast<Moves*>(state)->later.names();
    // A directory goes only where its target is there to hold what it held: an
    // empty one would be lost, a full one fails its removal as it should.
    const bool removes_dir = d.whole && d.dst_fd >= 0;
    TreeWalk::after(d, state);
    const bool top = d.src.dir == AT_FDCWD;  // the walk ends here: nothing waits longer
    if (names.empty() && !removes_dir) {
        if (top && !pending.waiting.empty()) settle_pending(-1, d.dst.path, nullptr);
        return;
    }
    const std::string path = d.src.path, name = d.src.name;
    const Sources now{d.fd, path, names, removes_dir ? d.src.dir : -1, name};

    Fd own;
    int fs = d.dst_fd;
    if (fs < 0 && d.dst.name != nullptr) {
        own = Fd(d_openat(cwd_entry(d.dst.path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        fs = own.get();
    }
    struct stat there;
    const bool known = fs >= 0 && ::fstat(fs, &there) == 0;
    // One file system: the sources went by rename, there is nothing to sync.
    if (known && there.st_dev == d.st->st_dev) return remove_now(now);
    // Another file system: no source goes before its copy, the copy's name and
    // its directory are on stable storage there. One sync serves a batch of
    // directories, and all the files the workers copied meanwhile.
    if (!known || (!pending.waiting.empty() && there.st_dev != pending.dev))
        settle_pending(fs, d.dst.path, nullptr);
    if (!known || top || pending.waiting.size() >= batch_dirs() ||
        pending.files + names.size() >= batch_files)
        return settle_pending(fs, d.dst.path, &now);
    Removal wait{Dup(d.fd), Dup(now.up), path, name, names};
    if (!wait.dir.ok() || (removes_dir && !wait.up.ok())) return settle_pending(fs, d.dst.path, &now);
    if (pending.waiting.empty()) {
        pending.on = Dup(fs);
        pending.dev = there.st_dev;
    }
    pending.files += names.size();
    pending.waiting.push_back(std::move(wait));
}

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

    // Onto a file on another file system with backups, the copy is written
    // first: the old target goes to its backup once the copy is whole and
    // durable, just before the copy takes its name (cp_file).
    struct stat entry;
    const bool copy_first =
        backupfl && exists && d_statat(dst, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev != src.st_dev;
    if (backupfl) {
        // One directory entry as source and target: its backup would take the source away.
        if (one && same_entry(src_entry, dst)) return report_identical(from, to);
        V_TRACE(5, &f, "Back up %s", dsps(to, -1));
        // Without it the old target stays, and so does the source.
        if (!copy_first && back_up_target(dst) < 0) return failed(errno);
    } else {
        if (!one && just_moved(dst)) {
            V_NOTE(by_msgs, "Won't overwrite \"%s\", just moved there from another source", to);
            return failed(EEXIST);
        }
        if (interact && !force && isafile(dst) == 1 && !ia(to)) return declined();
        if (one) return report_identical(from, to);
    }

    // The plain call: its trace line is the one below, which says what was renamed.
    // (Where the backup is still to come, a rename could not replace the target.)
    if (::renameat2(src_entry.dir, src_entry.name, dst.dir, dst.name, copy_first ? RENAME_NOREPLACE : 0) ==
        0) {
        V_TRACE(3, &f, "Rename \"%s\" to \"%s\"", from, to);
        produced(FileId::of(src));
        tell("renamed", from, "->", to);
        return done();
    }
    const int re = errno;
    V_TRACE(3, &f, "Rename \"%s\" to \"%s\" failed" VERR, from, to, VERRARGS(re));
    if (const Outcome o = carry(r, src); o.what != Done::done) return o;

    tell("renamed", from, "->", to);
    if (r.later != nullptr && src_entry.dir != AT_FDCWD) {
        r.later->add(src_entry.name);
        return done();
    }
    if (d_unlinkat(src_entry, 0) < 0) return V_FAILED(by_msgs, errno, "unlink \"%s\" failed", from);
    return done();
}

MoveWalk::MoveWalk() : TreeWalk(copy_keeps(replacing), nullptr) {}

namespace {

// The lean way of a regular file moved to another file system: its data and
// all of its status in a new unnamed file, which takes the target's name only
// once it is whole; its source waits on `later` to go with its directory's others.
bool move_across(const Calls& c, const WalkEntry& e, const EntryTarget& to, Later* later) {
    if (e.type != DT_REG || e.tdev == 0 || later == nullptr) return false;
    CallFd in(c, c.openat(e.src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!in.ok()) return false;
    struct stat st, now;
    // A file of more names goes the full way, which makes the later ones links
    // to the first one's copy: one at a time, under the serial lock.
    if (c.fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || sparse_source(st) || st.st_nlink != 1 ||
        carried(st))
        return false;
    CallFd out(c, c.openat({e.tdir, ".", to.at.path}, O_TMPFILE | O_WRONLY | O_CLOEXEC,
                           static_cast<int>(st.st_mode & 0777)));
    if (!out.ok() || c.fstat(out.get(), &now) != 0) return false;
    CopyPolicy how;
    how.direct = true;
    how.target_dev = e.tdev;
    how.write_behind = true;
    bool whole = copy_data(in.get(), out.get(), st, &Vf, to.at.path, how).err == 0 &&
                 keep_status(in.get(), out.get(), st, keep_all, &Vf, &now) == 0 &&
                 start_writeback(out.get(), run_workers() != nullptr) == 0 &&
                 name_unnamed_file(out.get(), to.at) == 0;
    if (out.close() != 0 && whole) {
        c.unlink(to.at, 0);  // what the close refused may be missing from it: not under the name
        whole = false;
    }
    if (!whole) return false;  // the full way finds the target as it was and does it again
    produced(FileId::of(now));
    later->add(e.src.name);
    tell("renamed", e.src.path, "->", to.at.path);
    return true;
}

}  // namespace

bool move_entry(const WalkEntry& e, Later* later) {
    // The trace's log file is never moved: the full way asks of every source.
    if (!lean_run || !intodir || e.tdir < 0 || Vout != stderr) return false;
    const Calls& c = run_calls();
    const EntryTarget to(e);
    // Between two file systems no rename is asked for: it can't be.
    if (e.tdev != 0 && e.dev != e.tdev) return move_across(c, e, to, later);
    if (c.rename_new(e.src, to.at) != 0) {
        if (errno == EXDEV) return move_across(c, e, to, later);
        // -n and -u: a name that is there is left alone, with its source, as the full way leaves it.
        struct stat src {};
        return errno == EEXIST &&
               (noclobber || (update && c.statat(e.src, &src, AT_SYMLINK_NOFOLLOW) == 0)) &&
               left_there(c, to.at, src);
    }
    struct stat st;
    if (c.statat(to.at, &st, AT_SYMLINK_NOFOLLOW) == 0) produced(FileId::of(st));
    tell("renamed", e.src.path, "->", to.at.path);
    return true;
}

bool MoveWalk::direct(const WalkEntry& e, DirState* state) {
    return move_entry(e, &static_cast<Moves*>(state)->later);
}

std::unique_ptr<DirState> MoveWalk::before(const WalkDir& d) {
    auto state = std::make_unique<Moves>();
    make(d, *state);
    return state;
}

void MoveWalk::entry(const WalkEntry& e, DirState* state) {
    fl(e.src, e.tp, e.tdir, &static_cast<Moves*>(state)->later);
}

}  // namespace tulk
