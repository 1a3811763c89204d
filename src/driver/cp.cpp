// Copy: one source file to one target name through the one reusable buffer,
// waiting while the disk or the quota is full.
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
#include "sys/fd.h"
#include "sys/fdcall.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "trace/report.h"
#include "trace/time.h"
#include "trace/trace.h"

namespace tulk {

Str buffer = {};
int bufsiz = 10000;

namespace {

// Writes len bytes of the buffer, waiting in one-second steps while the disk or
// the quota is full. Returns the bytes written, or -1 with errno after a failure.
int write_all(const Frame& f, int tfd, const char* to, int len) {
    int off = 0;
    int tries = 0;
    while (len > 0) {
        errno = 0;  // a short count leaves errno alone: let it show 0, not an old error
        const int w = d_write(tfd, buffer.v + off, len);
        if (w >= len) return off + w;
        const int e = errno;
        V_TRACE(3, &f, "Write gave %d < %d" VERR, w, len, VERRARGS(e));
        if (w > 0) {  // progress: write the rest at once
            off += w;
            len -= w;
            continue;
        }
        if (e != ENOSPC && e != EDQUOT) {
            errno = e != 0 ? e : EIO;  // no progress and no reason is still a failure
            return -1;
        }
        if (tries % 10 != 0) V_TRACE(1, &f, "Blocked writing \"%s\"" VERR, to, VERRARGS(e));
        ++tries;
        d_sleep(1);
    }
    return off;
}

} // namespace

CopyResult cp_file(const Entry& src_entry, Str* tp, int tdir, int df) {
    Frame f("cp");
    const char* from = src_entry.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", from, Vaddr(tp), tpname(tp));
    if (no_target(&f, tp)) return {CopyOutcome::skipped, 0};
    V_TRACE(3, &f, "Copy \"%s\" to \"%s\"", from, tp->v);

    struct stat src, trg;
    if (d_statat(src_entry, &src, 0) < 0) {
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

    Fd in(d_openat(src_entry, O_RDONLY, 0));
    if (!in.ok()) {
        V_FAIL(by_msgs, errno, "Can't read %s", dsps(from, -1));
        return {CopyOutcome::failed, -1};
    }
    if (preserve) V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
    // Declared after the source, so that every way out closes the target first.
    Fd out(d_openat(dst, O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(src.st_mode & 07777)));
    if (!out.ok()) {
        V_FAIL(by_msgs, errno, "Can't write %s", dsps(to, -1));
        return {CopyOutcome::failed, -1};
    }
    if (buffer.v == nullptr || buffer.m < bufsiz + 2) str_minstr(&buffer, bufsiz + 2, "buffer");
    if (buffer.v == nullptr || buffer.m < bufsiz + 2) {
        exitstat = ENOMEM;
        errno = ENOMEM;
        return {CopyOutcome::failed, -1};
    }
    if (preserve) {
        V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
        if (d_fstat(in.get(), &src) < 0) V_WARN(by_level(1), errno, "Can't get status of %s", dsps(from, -1));
    }

    int64_t total = 0;  // a file may hold more than an int counts
    int len;
    while ((len = d_read(in.get(), buffer.v, bufsiz)) > 0) {
        const int w = write_all(f, out.get(), to, len);
        if (w < 0) {
            V_FAIL(by_msgs, errno, "Write to \"%s\" failed", to);
            return {CopyOutcome::failed, -1};
        }
        total += w;
    }
    if (len < 0) {
        const int e = errno;
        V_TRACE(1, &f, "Read \"%s\" failed" VERR, from, VERRARGS(e));
        exitstat = e;
        if (preserve) V_TRACE(2, &f, "Don't know how to set file times on this system.");
        errno = e;
        return {CopyOutcome::failed, -1};
    }
    V_TRACE(5, &f, "Copied %" PRId64 " bytes.", total);
    if (preserve) V_TRACE(2, &f, "Don't know how to set file times on this system.");
    // A target that can't be closed may not hold what was written to it.
    if (out.close() < 0) {
        V_FAIL(by_msgs, errno, "Write to \"%s\" failed", to);
        return {CopyOutcome::failed, -1};
    }
    return {CopyOutcome::copied, total > INT_MAX ? INT_MAX : static_cast<int>(total)};
}

int cp(const char* from, Str* tp, int df) { return cp_file(cwd_entry(from), tp, AT_FDCWD, df).result; }

} // namespace tulk
