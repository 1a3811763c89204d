// Copy: one source file to one target name, in the kernel or, while the trace
// shows every read and write, through the one reusable buffer of bufsiz bytes.
#include "driver/cp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <optional>

#include "backup/backup.h"
#include "display/dsp.h"
#include "driver/carried.h"
#include "driver/direct.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "support/errs.h"
#include "support/str.h"
#include "sys/calls.h"
#include "sys/copydata.h"
#include "sys/fd.h"
#include "sys/fdcall.h"
#include "sys/identity.h"
#include "sys/meta.h"
#include "sys/status.h"
#include "sys/target.h"
#include "sys/tempfile.h"
#include "trace/opt.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

Str buffer = {};
int bufsiz = 10000;

namespace {

// A FIFO, a device or a socket met in a walk is made anew, not read: reading a
// FIFO would wait for a writer, a device would never end.
bool special(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

}  // namespace

// One copy once its checks are passed.
struct Job {
    const Frame& f;
    const Entry& src_entry;
    struct stat& src;  // read again from the open source with -p
    const Entry& dst;
    const char* to;
    const struct stat* trg;        // the target's status, when there is one
    unsigned keep;                 // what of the source's status the target gets
    mutable bool refused = false;  // the target is a dangling link, not written through
    // A move in a walk: the walk syncs the target's file system before it removes the source.
    bool settled_later = false;
    // Backups on for a file's data: the old target goes to its backup once the
    // copy is whole and durable under no name, which then takes the name.
    bool backup_last = false;
};

namespace {

using Target = Expected<std::unique_ptr<CopyTarget>>;

// A copy in place writes into the file the target name leads to; a dangling
// link there would have it make a file wherever the link points. (Asked with
// the plain call: the trace shows the copy's own calls.)
bool dangling(const Entry& dst) {
    struct stat link;
    return ::fstatat(dst.dir, dst.name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
}

CopyResult refuse_dangling(const char* to) {
    return {V_FAILED(by_msgs, EEXIST, "Won't write through the dangling symbolic link \"%s\"", to)};
}

// A dangling link at the target: refused, not written through.
Failure refuse(const Job& j) {
    j.refused = true;
    return Failure{EEXIST};
}

// --force: a file there that can't be opened for writing (no write permission,
// a running program) is replaced by a new file beside it, renamed over its name
// once whole; the old one stays until then. A directory there is not replaced.
Target open_over(const Job& j, int mode, int err) {
    struct stat here;
    if (::fstatat(j.dst.dir, j.dst.name, &here, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(here.st_mode))
        return Failure{err};
    V_TRACE(3, &j.f, "Replace \"%s\", which can't be opened" VERR, j.to, VERRARGS(err));
    Expected<TempFile> t = TempFile::create(j.dst, mode);
    if (!t) return Failure{t.error()};
    return std::unique_ptr<CopyTarget>(new TempFile(std::move(*t)));
}

// The copy's own target, the file the name leads to. A name that was missing
// is made new (O_EXCL), which no link put there since can lead elsewhere; a
// file that came meanwhile is opened as any target is, a dangling link refused.
// Where the trace shows the open as described, a missing name is asked for a
// dangling link first instead.
Target open_in_place(const Job& j, int mode) {
    if (j.trg == nullptr) {
        const bool asked = Vletter('s', 6);
        if (asked && dangling(j.dst)) return refuse(j);
        Fd fd(asked ? -1 : d_openat(j.dst, O_WRONLY | O_CREAT | O_EXCL, mode));
        if (fd.ok()) return std::unique_ptr<CopyTarget>(new InPlaceFile(std::move(fd)));
        if (!asked && errno != EEXIST) return Failure{errno};
        if (!asked && dangling(j.dst)) return refuse(j);
    }
    Fd fd(d_openat(j.dst, O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!fd.ok()) return force ? open_over(j, mode, errno) : Failure{errno};
    return std::unique_ptr<CopyTarget>(new InPlaceFile(std::move(fd)));
}

// A move's target: a new file beside the name, renamed over it once whole.
Target open_replacing(const Job& j, int mode) {
    if (j.trg != nullptr && S_ISDIR(j.trg->st_mode))
        return Failure{EISDIR};  // the rename would fail at the end
    Expected<TempFile> t = TempFile::create(j.dst, mode);
    if (!t) return Failure{t.error()};
    if (j.settled_later) t->settle(TempFile::Settle::later);
    return std::unique_ptr<CopyTarget>(new TempFile(std::move(*t)));
}

// A copy with backups: a new file beside the name, on stable storage before it
// takes the name from the old target, which has gone to its backup by then.
Target open_backed_up(const Job& j, int mode) {
    Expected<TempFile> t = TempFile::create(j.dst, mode);
    if (!t) return Failure{t.error()};
    // A move's target already gone to its backup: no name is taken from a file,
    // and the walk syncs before the source goes.
    if (j.settled_later && j.trg == nullptr) t->settle(TempFile::Settle::later);
    return std::unique_ptr<CopyTarget>(new TempFile(std::move(*t)));
}

// A link, FIFO, device or socket made anew at the name itself.
Target make_in_place(const Job& j) {
    if (j.trg == nullptr && dangling(j.dst)) return refuse(j);
    if (make_special(j.src_entry, j.src, j.dst) != 0) return Failure{errno};
    return std::unique_ptr<CopyTarget>(new InPlaceFile(Fd()));
}

// The same under a hidden name, renamed over the target at the end.
Target make_replacing(const Job& j) {
    Expected<TempFile> t = TempFile::make(j.dst, j.src_entry, j.src);
    if (!t) return Failure{t.error()};
    if (j.settled_later) t->settle(TempFile::Settle::later);
    return std::unique_ptr<CopyTarget>(new TempFile(std::move(*t)));
}

// A target that could not be opened or made: a dangling link refused, or the
// error of the open.
CopyResult cant_write(const Job& j, int err) {
    if (j.refused) return refuse_dangling(j.to);
    return {V_FAILED(by_msgs, err, "Can't write \"%s\"", j.to)};
}

// A link, FIFO, device or socket made anew as what it is.
CopyResult make_anew(const Job& j, const CopyWay& way) {
    Target t = way.make(j);
    if (!t) return cant_write(j, t.error());
    Outcome o = done();
    if (j.keep != 0 && keep_status_at((*t)->entry(j.dst), j.src, j.keep, &j.f) < 0)
        o.err = V_FAILED(by_msgs, errno, "Can't keep the status of \"%s\"", j.to).err;
    if ((*t)->keep() < 0) return cant_write(j, errno);
    return {o};
}

// The data of a file, into the target the way opens once the source is open.
CopyResult copy_contents(Job& j, const CopyWay& way) {
    const Frame& f = j.f;
    const char* from = j.src_entry.path;
    Fd in(d_openat(j.src_entry, O_RDONLY, 0));
    if (!in.ok()) return {V_FAILED(by_msgs, errno, "Can't read \"%s\"", from)};
    if (preserve) V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
    // A new file starts with the permission bits alone: a set-id bit is given
    // only with the owner it belongs to, when the status is kept below. The
    // target is declared after the source: every way out closes it first.
    const int mode = static_cast<int>(j.src.st_mode & 0777);
    Target out = (j.backup_last ? open_backed_up : way.open)(j, mode);
    if (!out && j.backup_last) {
        // No new file beside the target: the backup goes first, as it always did, and says why it fails.
        j.backup_last = false;
        if (back_up_target(j.dst) < 0) return {failed(errno)};
        out = way.open(j, mode);
    }
    if (!out) return cant_write(j, out.error());
    const int ofd = (*out)->fd();
    // With its reads and writes shown, the copy keeps the loop of bufsiz reads whose
    // every call is a trace line (and from level 7 a hex dump); else the kernel copies.
    const bool shown = copy_traced();
    if (shown && (buffer.v == nullptr || buffer.m < bufsiz + 2)) str_minstr(&buffer, bufsiz + 2, "buffer");
    if (shown && (buffer.v == nullptr || buffer.m < bufsiz + 2)) return {failed(ENOMEM)};
    if (preserve) {
        V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
        if (d_fstat(in.get(), &j.src) < 0) V_WARN(by_level(1), errno, "Can't get status of \"%s\"", from);
    }

    CopyPolicy how;
    if (shown) how = {.kernel = false, .buffer = buffer.v, .chunk = bufsiz};
    how.write_behind = way.move;  // a move syncs its copy before the source goes
    const CopyData d = copy_data(in.get(), ofd, j.src, &f, j.to, how);
    if (d.err != 0 && d.side == CopySide::write)
        return {V_FAILED(by_msgs, d.err, "Write to \"%s\" failed", j.to)};
    if (d.err != 0 && d.side == CopySide::share)
        return {V_FAILED(by_msgs, d.err, "Can't make \"%s\" share the blocks of \"%s\"", j.to, from)};
    if (d.err != 0) {
        V_TRACE(1, &f, "Read \"%s\" failed" VERR, from, VERRARGS(d.err));
        return {failed(d.err)};
    }
    V_TRACE(5, &f, "Copied %" PRId64 " bytes.", d.bytes);
    Outcome o = done();
    const struct stat* now = d.target.st_ino != 0 ? &d.target : nullptr;
    if (j.keep != 0 && keep_status(in.get(), ofd, j.src, j.keep, &f, now) < 0)
        o.err = V_FAILED(by_msgs, errno, "Can't keep the status of \"%s\"", j.to).err;
    // Without its backup the old target is not replaced: the new file goes.
    if (j.backup_last && (*out)->sync_data() != 0)
        return {V_FAILED(by_msgs, errno, "Write to \"%s\" failed", j.to)};
    if (j.backup_last && back_up_target(j.dst) < 0) return {failed(errno)};
    // A target that can't be closed may not hold what was written to it.
    if ((*out)->keep() < 0) return {V_FAILED(by_msgs, errno, "Write to \"%s\" failed", j.to)};
    return {o, d.bytes, FileId::of(d.target)};
}

// A later name of a file with more names, one of which the run has copied
// already: a link to that copy, made under a hidden name and checked to be
// it before it takes the target's name (a move's over what is there, a copy's
// only where the name is free). Nothing where there is no such copy, it is no
// longer at its name or the link can't take the name: the data is copied then,
// and says why where it fails.
std::optional<CopyResult> link_carried(const Job& j, const CopyWay& way) {
    if (!S_ISREG(j.src.st_mode) || !keeps_links(way.move)) return std::nullopt;
    // A copy onto a file there writes into it, as any copy does; a directory there fails the copy.
    if (j.trg != nullptr && ((!way.move && !backupfl) || S_ISDIR(j.trg->st_mode))) return std::nullopt;
    const std::optional<Carried> first = carried(j.src);
    if (!first) return std::nullopt;
    Expected<TempFile> t = TempFile::link(j.dst, cwd_entry(first->path.c_str()), false);
    struct stat made;
    if (!t || d_statat(t->made(), &made, AT_SYMLINK_NOFOLLOW) != 0 || FileId::of(made) != first->made)
        return std::nullopt;  // what is not the copy goes with t
    // With backups, the old target goes to its backup just before the link takes
    // its name; a target that is that copy itself is copied anew instead, so that
    // its backup never becomes a name of the new file.
    struct stat there;
    if (j.backup_last && d_statat(j.dst, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        FileId::of(there) == first->made)
        return std::nullopt;
    if (j.backup_last && back_up_target(j.dst) < 0) return CopyResult{failed(errno)};
    if ((way.move ? t->keep() : t->keep_new()) != 0) return std::nullopt;
    V_TRACE(3, &j.f, "Linked \"%s\" to \"%s\", its copy of another name", j.to, first->path.c_str());
    carry_name(j.src, j.to);
    return CopyResult{done(), 0, first->made};
}

}  // namespace

// A move's copy takes the source's own name: a link is copied as a link, a
// FIFO, device or socket is made anew even where it was named, and everything
// of its status is kept.
const CopyWay in_place{false, open_in_place, make_in_place};
const CopyWay replacing{true, open_replacing, make_replacing};

unsigned copy_keeps(const CopyWay& way) {
    if (way.move) return keep_all;
    return keepbits & keep_all;
}

CopyResult cp_file(const Request& r, int df, const CopyWay& way) {
    Frame f("cp");
    const Entry& src_entry = r.src;
    const char* from = src_entry.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%.*s\"", from, Vaddr(r.record),
            static_cast<int>(r.tp.size()), r.tp.data());
    if (no_target(&f, r)) return {skipped()};
    V_TRACE(3, &f, "Copy \"%s\" to \"%.*s\"", from, static_cast<int>(r.tp.size()), r.tp.data());

    struct stat src, trg;
    // cp -d and -a copy a link as a link, as a move does.
    if (d_statat(src_entry, &src, way.move || copylinks ? AT_SYMLINK_NOFOLLOW : 0) < 0)
        return {V_FAILED(by_level(2), errno, "Can't get status of %s", dsps(from, -1))};
    // A directory is never copied over a file: refuse it before the target is touched.
    if (S_ISDIR(src.st_mode)) return {V_FAILED(by_msgs, EISDIR, "Can't read \"%s\"", from)};

    V_TRACE(5, &f, "df=%d intodir=%d.", df, intodir);
    const Entry& dst = r.dst;
    const char* to = dst.path;
    // A move replaces the name itself, as a rename does: a link there is not followed.
    const bool exists = d_statat(dst, &trg, way.move ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    V_TRACE(5, &f, "source: \"%s\"", from);
    V_TRACE(5, &f, "target: \"%s\"", to);
    if (feeds_trace("copy", from, src, to, exists ? &trg : nullptr)) return {failed(EINVAL)};
    if (kept(dst, &src)) return {declined()};

    // Links, FIFOs, devices and sockets that a move or a walk meets are made anew.
    const bool anew =
        S_ISLNK(src.st_mode) || (special(src.st_mode) && (way.move || src_entry.dir != AT_FDCWD));
    // A file's copy takes the name only once whole and durable, after the old
    // target went to its backup; a node made anew follows its backup.
    const bool backup_last = backupfl && !anew;
    if (backupfl) {
        // One directory entry as source and target: its backup would take the source away.
        if (exists && same_file(src, trg) && same_entry(src_entry, dst)) return {report_identical(from, to)};
        V_TRACE(5, &f, "Back up %s", dsps(to, -1));
        // Without its backup the old target is not overwritten: it stays as it was.
        if (!backup_last && back_up_target(dst) < 0) return {failed(errno)};
    } else if (interact && !(force && way.move)) {  // mv --force asks nothing
        V_TRACE(5, &f, "Interacting; see if target exists ...");
        if (isafile(dst) == 1 && !ia(to)) return {declined()};
    }
    if (!backupfl && exists && same_file(src, trg)) return {report_identical(from, to)};

    Job job{f, src_entry, src, dst, to, exists ? &trg : nullptr, copy_keeps(way)};
    job.settled_later = way.move && r.later != nullptr && src_entry.dir != AT_FDCWD;
    job.backup_last = backup_last;
    std::optional<CopyResult> linked;
    if (!anew) linked = link_carried(job, way);
    const CopyResult c = anew ? make_anew(job, way) : linked ? *linked : copy_contents(job, way);
    // The first copy of a file with other names still to come is remembered for
    // them: a new file, not one that was there and took the data in place (its
    // later names would be linked to it or not by the order they come in).
    const bool fresh = way.move || !exists || backupfl;
    if (c.o.what == Done::done && !anew && !linked && fresh && S_ISREG(src.st_mode) &&
        keeps_links(way.move)) {
        struct stat now;
        const bool known =
            c.made.ino != 0 || d_statat(dst, &now, 0) == 0;  // the file written, not a link to it
        if (known) carry(src, to, c.made.ino != 0 ? c.made : FileId::of(now));
    }
    if (c.o.what == Done::done && !way.move) tell("", from, "->", to);  // a move says so once moved
    return c;
}

Outcome cp(const Request& r) { return cp_file(r, 1, in_place).o; }

EntryTarget::EntryTarget(const WalkEntry& e) {
    if ((run_calls().traced || verbose) && e.tp != nullptr && e.tp->v != nullptr) {
        path.assign(e.tp->v, static_cast<size_t>(e.tp->l));
        path += '/';
        path += e.src.name;
    }
    at = {e.tdir, e.src.name, path.c_str()};
}

bool left_there(const Calls& c, const Entry& to, const struct stat& src) {
    if (noclobber) {
        V_NOTE(by_level(2), "%s exists (not overwritten)", to.path);
        return true;
    }
    struct stat st;
    if (!update || c.statat(to, &st, 0) != 0 || !not_older(st, src)) return false;
    V_NOTE(by_level(2), "%s is not older than its source (not overwritten)", to.path);
    return true;
}

bool copy_entry(const WalkEntry& e) {
    if (!lean_run || !intodir || e.tdir < 0 || e.type != DT_REG || e.tdev == 0) return false;
    const Calls& c = run_calls();
    CallFd in(c, c.openat(e.src, O_RDONLY | O_CLOEXEC, 0));
    if (!in.ok()) return false;
    struct stat st;
    // A sparse source keeps its holes the full way; the trace's log file is never copied;
    // where hard links are kept, a file of more names goes the full way, which links
    // the later ones to its copy.
    const unsigned keep = copy_keeps(in_place);
    if (c.fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || sparse_source(st) || Vislog(st) ||
        (keeps_links(false) && st.st_nlink > 1))
        return false;
    // Where the trace shows every read and write, the loop of bufsiz reads, as the full way's.
    CopyPolicy how;
    if (copy_traced()) {
        if (buffer.v == nullptr || buffer.m < bufsiz + 2) str_minstr(&buffer, bufsiz + 2, "buffer");
        if (buffer.v == nullptr || buffer.m < bufsiz + 2) return false;
        how = {.kernel = false, .buffer = buffer.v, .chunk = bufsiz};
    } else {
        how.direct = true;
        how.target_dev = e.tdev;
    }
    // A new file that no link can lead elsewhere; a name that is there is left
    // alone where -n or -u says so, else it goes the full way.
    const EntryTarget to(e);
    CallFd out(c,
               c.openat(to.at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<int>(st.st_mode & 0777)));
    if (!out.ok()) return errno == EEXIST && left_there(c, to.at, st);
    const CopyData d = copy_data(in.get(), out.get(), st, &Vf, to.at.path, how);
    // -p: mode, times and owner on the new file's descriptor.
    const bool kept =
        d.err == 0 && (keep == 0 || keep_status(in.get(), out.get(), st, keep, &Vf, nullptr) == 0);
    // Else the file the lean way made goes (what the close refused may be missing
    // from it), so that the full way finds the name as it was: it copies again,
    // -n and -u decide as they would have, and it says why it fails.
    if (out.close() != 0 || !kept) {
        c.unlink(to.at, 0);
        return false;
    }
    tell("", e.src.path, "->", to.at.path);
    return true;
}

namespace {

// The process's file-creation mask. Asking for it sets it for a moment, so it
// is asked before any thread could create a file meanwhile.
mode_t creation_mask() {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

}  // namespace

TreeWalk::TreeWalk(unsigned keep, bool (*direct)(const WalkEntry&))
    : direct_(direct), keep_(keep), mask_(creation_mask()) {}

void TreeWalk::make(const WalkDir& d, Made& state) {
    // Closed to all but the owner, and open to the owner, while its entries come:
    // a run killed meanwhile leaves it no more open than its source.
    if (d.dst.name != nullptr) walk_target(d.src.path, d.dst.path);
    state.made = d.dst.name != nullptr && d_mkdirat(d.dst, 0700) == 0;
    // An existing directory simply receives the entries, and a name that is
    // no directory fails the walk of this one; any other failure counts here,
    // for an empty directory has no entries to fail.
    const int err = errno;
    if (state.made && (mask_ & 0700) != 0) d_fchmodat(d.dst, 0700, AT_SYMLINK_NOFOLLOW);
    if (d.dst.name != nullptr && !state.made && (err == EEXIST || err == ENOTDIR || err == ELOOP))
        V_WARN(by_level(2), err, "Can't make directory \"%s\"", d.dst.path);
    else if (d.dst.name != nullptr && !state.made)
        V_FAIL(by_msgs, err, "Can't make directory \"%s\"", d.dst.path);
    // A copy says it as of a file; the others made it to put links or moved files in.
    if (state.made && opcode == OP_COPY) tell("", d.src.path, "->", d.dst.path);
    else if (state.made) tell("created directory", d.dst.path);
}

std::unique_ptr<DirState> TreeWalk::before(const WalkDir& d) {
    auto state = std::make_unique<Made>();
    make(d, *state);
    return state;
}

void TreeWalk::entry(const WalkEntry& e, DirState*) { fl(e.src, e.tp, e.tdir); }

void TreeWalk::after(const WalkDir& d, DirState* state) {
    // A directory that was there before the run keeps the mode it had.
    if (!static_cast<Made*>(state)->made || d.dst_fd < 0) return;
    if ((keep_ & keep_mode) == 0) {
        // The source's permission bits under the umask; a set-group-id bit the
        // new directory took from its parent stays.
        struct stat now;
        if (d_fstat(d.dst_fd, &now) != 0) {
            V_FAIL(by_msgs, errno, "Can't give \"%s\" its mode", d.dst.path);
            return;
        }
        const mode_t mode = (d.st->st_mode & 0777 & ~mask_) | (now.st_mode & S_ISGID);
        if ((now.st_mode & 07777) != mode && d_fchmod(d.dst_fd, mode) != 0)
            V_FAIL(by_msgs, errno, "Can't give \"%s\" its mode", d.dst.path);
    }
    if (keep_ != 0 && keep_status(d.fd, d.dst_fd, *d.st, keep_, d.frame) < 0)
        V_FAIL(by_msgs, errno, "Can't keep the status of \"%s\"", d.dst.path);
}

}  // namespace tulk
