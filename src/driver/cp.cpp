// Copy: one source file to one target name, in the kernel or, while the trace
// shows every read and write, through the one reusable buffer of bufsiz bytes.
#include "driver/cp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "support/errs.h"
#include "support/str.h"
#include "sys/copydata.h"
#include "sys/fd.h"
#include "sys/fdcall.h"
#include "sys/identity.h"
#include "sys/meta.h"
#include "sys/status.h"
#include "sys/tempfile.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

Str buffer = {};
int bufsiz = 10000;

namespace {

// A FIFO, a device or a socket met in a walk is made anew, not read: reading a
// FIFO would wait for a writer, a device would never end.
bool special(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

// What a copy's target keeps of its source: a move everything, -p mode, times and owner.
unsigned kept_status(CopyHow how) {
    if (how == CopyHow::replace) return keep_all;
    return preserve ? keep_mode | keep_times | keep_owner : 0;
}

// One copy once its checks are passed.
struct Job {
    const Frame& f;
    const Entry& src_entry;
    struct stat& src;  // read again from the open source with -p
    const Entry& dst;
    const char* to;
    bool dst_is_dir;
    CopyHow how;
    unsigned keep;  // what of the source's status the target gets
    bool fresh;     // no file was at the target: the copy makes a new one there
};

// A copy in place writes into the file the target name leads to; a dangling
// link there would have it make a file wherever the link points. (Asked with
// the plain call: the trace shows the copy's own calls.)
bool dangling(const Entry& dst) {
    struct stat link;
    return ::fstatat(dst.dir, dst.name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
}

CopyResult refuse_dangling(const char* to) {
    errno = EEXIST;
    V_FAIL(by_msgs, EEXIST, "Won't write through the dangling symbolic link %s", dsps(to, -1));
    return {CopyOutcome::failed, -1};
}

// The copy's own target. A name that was missing is made new (O_EXCL), which
// no link put there since can lead elsewhere; a file that came meanwhile is
// opened as any target is, a dangling link refused (`*refused`).
Fd open_in_place(const Job& j, int mode, bool* refused) {
    if (j.fresh) {
        Fd fd(d_openat(j.dst, O_WRONLY | O_CREAT | O_EXCL, mode));
        if (fd.ok() || errno != EEXIST) return fd;
        *refused = dangling(j.dst);
        if (*refused) return fd;
    }
    return Fd(d_openat(j.dst, O_WRONLY | O_CREAT | O_TRUNC, mode));
}

// A link, FIFO, device or socket made anew as what it is: for a move under a
// hidden name that is renamed over the target at the end.
CopyResult make_anew(const Job& j) {
    TempFile made;
    const bool replace = j.how == CopyHow::replace;
    if ((replace ? made.make(j.dst, j.src_entry, j.src) : make_special(j.src_entry, j.src, j.dst)) != 0) {
        V_FAIL(by_msgs, errno, "Can't write %s", dsps(j.to, -1));
        return {CopyOutcome::failed, -1};
    }
    if (j.keep != 0 && keep_status_at(replace ? made.made() : j.dst, j.src, j.keep, &j.f) < 0)
        V_FAIL(by_msgs, errno, "Can't keep the status of %s", dsps(j.to, -1));
    if (replace && made.commit() < 0) {
        V_FAIL(by_msgs, errno, "Can't write %s", dsps(j.to, -1));
        return {CopyOutcome::failed, -1};
    }
    return {CopyOutcome::copied, 0};
}

// The data of a file: a move writes a file without the target's name and
// renames it over the target once it is whole; a copy writes into the target.
CopyResult copy_contents(Job& j) {
    const Frame& f = j.f;
    const char* from = j.src_entry.path;
    Fd in(d_openat(j.src_entry, O_RDONLY, 0));
    if (!in.ok()) {
        V_FAIL(by_msgs, errno, "Can't read %s", dsps(from, -1));
        return {CopyOutcome::failed, -1};
    }
    if (preserve) V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
    // Both declared after the source, so that every way out closes the target first.
    TempFile temp;
    Fd out;
    const bool replace = j.how == CopyHow::replace;
    // A new file starts with the permission bits alone: a set-id bit is given
    // only with the owner it belongs to, when the status is kept below.
    const int mode = static_cast<int>(j.src.st_mode & 0777);
    bool refused = false;
    const int ofd = replace ? temp.open(j.dst, mode) : (out = open_in_place(j, mode, &refused)).get();
    if (refused) return refuse_dangling(j.to);
    if (ofd < 0 || (replace && j.dst_is_dir)) {
        if (ofd >= 0) errno = EISDIR;  // the rename over it would fail only at the end
        V_FAIL(by_msgs, errno, "Can't write %s", dsps(j.to, -1));
        return {CopyOutcome::failed, -1};
    }
    // With its reads and writes shown, the copy keeps the loop of bufsiz reads whose
    // every call is a trace line (and from level 7 a hex dump); else the kernel copies.
    const bool shown = copy_traced();
    if (shown && (buffer.v == nullptr || buffer.m < bufsiz + 2)) str_minstr(&buffer, bufsiz + 2, "buffer");
    if (shown && (buffer.v == nullptr || buffer.m < bufsiz + 2)) {
        exitstat = ENOMEM;
        errno = ENOMEM;
        return {CopyOutcome::failed, -1};
    }
    if (preserve) {
        V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
        if (d_fstat(in.get(), &j.src) < 0) V_WARN(by_level(1), errno, "Can't get status of %s", dsps(from, -1));
    }

    CopyPolicy how;
    if (shown) how = {.kernel = false, .buffer = buffer.v, .chunk = bufsiz};
    const CopyData d = copy_data(in.get(), ofd, j.src, &f, j.to, how);
    if (d.err != 0) {
        if (d.side == CopySide::write) {
            V_FAIL(by_msgs, d.err, "Write to \"%s\" failed", j.to);
        } else {
            V_TRACE(1, &f, "Read \"%s\" failed" VERR, from, VERRARGS(d.err));
            exitstat = d.err;
        }
        errno = d.err;
        return {CopyOutcome::failed, -1};
    }
    V_TRACE(5, &f, "Copied %" PRId64 " bytes.", d.bytes);
    const struct stat* now = d.target.st_ino != 0 ? &d.target : nullptr;
    if (j.keep != 0 && keep_status(in.get(), ofd, j.src, j.keep, &f, now) < 0)
        V_FAIL(by_msgs, errno, "Can't keep the status of %s", dsps(j.to, -1));
    struct stat made = d.target;  // what a move wrote, for mv to know it again
    if (replace && now == nullptr) d_fstat(ofd, &made);
    // A target that can't be closed may not hold what was written to it.
    if ((replace ? temp.commit() : out.close()) < 0) {
        V_FAIL(by_msgs, errno, "Write to \"%s\" failed", j.to);
        return {CopyOutcome::failed, -1};
    }
    const int bytes = d.bytes > INT_MAX ? INT_MAX : static_cast<int>(d.bytes);
    return {CopyOutcome::copied, bytes, made.st_dev, made.st_ino};
}

} // namespace

CopyResult cp_file(const Entry& src_entry, Str* tp, int tdir, int df, CopyHow how) {
    Frame f("cp");
    const char* from = src_entry.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", from, Vaddr(tp), tpname(tp));
    if (no_target(&f, tp)) return {CopyOutcome::skipped, 0};
    V_TRACE(3, &f, "Copy \"%s\" to \"%s\"", from, tp->v);

    // A move takes a symbolic link for itself; a copy reads what it points at.
    struct stat src, trg;
    if (d_statat(src_entry, &src, how == CopyHow::replace ? AT_SYMLINK_NOFOLLOW : 0) < 0) {
        V_FAIL(by_level(2), errno, "Can't get status of %s", dsps(from, -1));
        return {CopyOutcome::failed, 0};
    }
    // A directory is never copied over a file: refuse it before the target is touched.
    if (S_ISDIR(src.st_mode)) {
        errno = EISDIR;
        V_FAIL(by_msgs, EISDIR, "Can't read %s", dsps(from, -1));
        return {CopyOutcome::failed, -1};
    }

    V_TRACE(5, &f, "df=%d intodir=%d.", df, intodir);
    if (df && intodir) mt(from, tp);
    const char* to = tp->v;
    // With df the name in tdir is the one appended here; without, the caller's own.
    const Entry dst = target_of(tp, !df || intodir ? tdir : AT_FDCWD);
    const bool exists = d_statat(dst, &trg, 0) == 0;
    V_TRACE(5, &f, "source: \"%s\"", from);
    V_TRACE(5, &f, "target: \"%s\"", to);
    if (feeds_trace("copy", from, src, to, exists ? &trg : nullptr)) return {CopyOutcome::failed, -1};
    if (kept(dst)) return {CopyOutcome::declined, 0};

    if (backupfl) {
        // One directory entry as source and target: its backup would take the source away.
        if (exists && same_file(src, trg) && same_entry(src_entry, dst))
            return {CopyOutcome::skipped, report_identical(from, to)};
        V_TRACE(5, &f, "Back up %s", dsps(to, -1));
        // Without its backup the old target is not overwritten: it stays as it was.
        if (backup_reported(dst) < 0) return {CopyOutcome::failed, -1};
    } else if (interact) {
        V_TRACE(5, &f, "Interacting; see if target exists ...");
        if (isafile(dst) == 1 && !ia(to)) return {CopyOutcome::declined, 0};
    }
    if (!backupfl && exists && same_file(src, trg)) return {CopyOutcome::skipped, report_identical(from, to)};
    // Links, FIFOs, devices and sockets that a move or a walk meets are made anew.
    const bool anew =
        S_ISLNK(src.st_mode) || (special(src.st_mode) && (how == CopyHow::replace || src_entry.dir != AT_FDCWD));
    // A missing target's name is asked for a dangling link first where the trace
    // shows the open as described; otherwise the open itself makes sure (O_EXCL).
    const bool fresh = how == CopyHow::in_place && !exists && !anew && !Vletter('s', 6);
    if (how == CopyHow::in_place && !exists && !fresh && dangling(dst)) return refuse_dangling(to);

    Job job{f, src_entry, src, dst, to, exists && S_ISDIR(trg.st_mode), how, kept_status(how), fresh};
    return anew ? make_anew(job) : copy_contents(job);
}

int cp(const char* from, Str* tp, int df) {
    return cp_file(cwd_entry(from), tp, AT_FDCWD, df, CopyHow::in_place).result;
}

} // namespace tulk
