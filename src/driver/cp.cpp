// Copy: one source file to one target name through the one reusable buffer,
// waiting while the disk or the quota is full.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "driver/driver.h"
#include "driver/ops.h"
#include "driver/paths.h"
#include "support/errs.h"
#include "support/str.h"
#include "sys/fdcall.h"
#include "sys/status.h"
#include "trace/init.h"
#include "trace/trace.h"

namespace tulk {

Str buffer = {};
int bufsiz = 10000;

namespace {

// The directory that holds a path's last name: the text before it, or ".".
std::string _dirpart(const char* path) {
    const char* name = lastfld('/', path);
    return name == path ? std::string(".") : std::string(path, static_cast<size_t>(name - path));
}

// Closes target and source, keeping errno for the caller's report.
void _close2(int tfd, int sfd) {
    const int e = errno;
    d_close(tfd);
    d_close(sfd);
    errno = e;
}

// Writes len bytes of the buffer, waiting in one-second steps while the disk or
// the quota is full. Returns the bytes written, or -1 with errno after a failure.
int _writeall(const Frame& f, int tfd, const char* to, int len) {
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

CopyResult _identical(const char* from, const char* to) {
    report_identical(from, to);
    return {CopyOutcome::skipped, 0};
}

} // namespace

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_entry(const char* from, const struct stat& st_from, const char* to, const struct stat& st_to) {
    // One entry names one file, so differing files or last names settle it at once.
    if (!same_file(st_from, st_to) || std::strcmp(lastfld('/', from), lastfld('/', to)) != 0)
        return false;
    struct stat d1, d2;
    if (d_stat(_dirpart(from).c_str(), &d1) < 0 || d_stat(_dirpart(to).c_str(), &d2) < 0) return false;
    return same_file(d1, d2);
}

void report_identical(const char* from, const char* to) {
    if (Vlvl >= 2) Vpmsg(2, "%s: %s and %s identical (not copied)", pname, dsps(from, -1), dsps(to, -1));
}

CopyResult cp_file(const char* from, Str* tp, int df) {
    Frame f("cp");
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", from, Vaddr(tp), tpname(tp));
    if (no_target(&f, tp)) return {CopyOutcome::skipped, 0};
    V_TRACE(3, &f, "Copy \"%s\" to \"%s\"", from, tp->v);

    struct stat src, trg;
    if (d_stat(from, &src) < 0) {
        const int e = errno;
        exitstat = e;
        if (Vlvl >= 2) Vpmsg(2, "%s: Can't get status of %s" VERR, pname, dsps(from, -1), VERRARGS(e));
        errno = e;
        return {CopyOutcome::failed, 0};
    }
    // A directory is never copied over a file: refuse it before the target is touched.
    if (S_ISDIR(src.st_mode)) {
        exitstat = EISDIR;
        if (msgs_gate()) Vpmsg(0, "%s: Can't read %s" VERR, pname, dsps(from, -1), VERRARGS(EISDIR));
        errno = EISDIR;
        return {CopyOutcome::failed, -1};
    }

    V_TRACE(5, &f, "df=%d intodir=%d.", df, intodir);
    if (df && intodir) mt(from, tp);
    const char* to = tp->v;
    const bool exists = d_stat(to, &trg) == 0;
    V_TRACE(5, &f, "source: \"%s\"", from);
    V_TRACE(5, &f, "target: \"%s\"", to);

    if (backupfl) {
        // One directory entry as source and target: its backup would take the source away.
        if (exists && same_entry(from, src, to, trg)) return _identical(from, to);
        V_TRACE(5, &f, "Back up %s", dsps(to, -1));
        // Without its backup the old target is not overwritten: it stays as it was.
        if (backup_reported(to) < 0) return {CopyOutcome::failed, -1};
    } else if (interact) {
        V_TRACE(5, &f, "Interacting; see if target exists ...");
        if (isafile(to) == 1 && !ia(to)) return {CopyOutcome::declined, 0};
    }
    if (!backupfl && exists && same_file(src, trg)) return _identical(from, to);

    const int sfd = d_open(from, O_RDONLY, 0);
    if (sfd < 0) {
        const int e = errno;
        if (msgs_gate()) Vpmsg(0, "%s: Can't read %s" VERR, pname, dsps(from, -1), VERRARGS(e));
        exitstat = e;
        errno = e;
        return {CopyOutcome::failed, -1};
    }
    if (preserve) V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
    const int tfd = d_open(to, O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(src.st_mode & 07777));
    if (tfd < 0) {
        const int e = errno;
        exitstat = e;
        if (msgs_gate()) Vpmsg(0, "%s: Can't write %s" VERR, pname, dsps(to, -1), VERRARGS(e));
        d_close(sfd);
        errno = e;
        return {CopyOutcome::failed, -1};
    }
    if (buffer.v == nullptr || buffer.m < bufsiz + 2) str_minstr(&buffer, bufsiz + 2, "buffer");
    if (buffer.v == nullptr || buffer.m < bufsiz + 2) {
        exitstat = ENOMEM;
        errno = ENOMEM;
        _close2(tfd, sfd);
        return {CopyOutcome::failed, -1};
    }
    if (preserve) {
        V_TRACE(5, &f, "Preserve timestamps for \"%s\"", from);
        if (d_fstat(sfd, &src) < 0 && Vlvl >= 1) {
            const int e = errno;
            Vpmsg(1, "%s: Can't get status of %s" VERR, pname, dsps(from, -1), VERRARGS(e));
        }
    }

    int64_t total = 0;  // a file may hold more than an int counts
    int len;
    while ((len = d_read(sfd, buffer.v, bufsiz)) > 0) {
        const int w = _writeall(f, tfd, to, len);
        if (w < 0) {
            const int e = errno;
            exitstat = e;
            if (msgs_gate()) Vpmsg(0, "%s: Write to \"%s\" failed" VERR, pname, to, VERRARGS(e));
            _close2(tfd, sfd);
            return {CopyOutcome::failed, -1};
        }
        total += w;
    }
    const int e = errno;
    if (len == 0) {
        V_TRACE(5, &f, "Copied %" PRId64 " bytes.", total);
    } else {
        V_TRACE(1, &f, "Read \"%s\" failed" VERR, from, VERRARGS(e));
        exitstat = e;
    }
    if (preserve) V_TRACE(2, &f, "Don't know how to set file times on this system.");
    if (len < 0) {
        _close2(tfd, sfd);
        errno = e;
        return {CopyOutcome::failed, -1};
    }
    // A target that can't be closed may not hold what was written to it.
    if (d_close(tfd) < 0) {
        const int ce = errno;
        exitstat = ce;
        if (msgs_gate()) Vpmsg(0, "%s: Write to \"%s\" failed" VERR, pname, to, VERRARGS(ce));
        d_close(sfd);
        errno = ce;
        return {CopyOutcome::failed, -1};
    }
    d_close(sfd);
    return {CopyOutcome::copied, total > INT_MAX ? INT_MAX : static_cast<int>(total)};
}

int cp(const char* from, Str* tp, int df) { return cp_file(from, tp, df).result; }

} // namespace tulk
