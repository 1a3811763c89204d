// Traced descriptor and stream calls: each keeps the registry's record of its descriptor.
#include "sys/fdcall.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "display/dsp.h"
#include "display/hexdump.h"
#include "support/errs.h"
#include "support/scope.h"
#include "sys/registry.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// Shows the n bytes moved at buf as a hex dump on the trace output.
void dumpbytes(const void* buf, int n, const char* label) {
    const auto* first = static_cast<const char*>(buf);
    // The dump takes its last byte inclusively, so n must be at least 1: 16 bytes run from first
    // to first + 15. Both callers check for a positive count.
    dmp_hexd(Vdumpfd(), first, first + n - 1, label, first);
}

}  // namespace

int d_open(const char* path, int flags, int mode) { return d_openat(cwd_entry(path), flags, mode); }

int d_openat(const Entry& e, int flags, int mode) {
    // A call that succeeds need not reset errno, so it is cleared first; the value is saved at
    // once because tracing and registering may change it, and put back for the caller.
    errno = 0;
    const int fd = ::openat(e.dir, e.name, flags, mode);
    const int err = errno;
    // The flags pass through unsigned before widening, so a set top bit is not sign-extended into
    // sixteen hex digits where long has 64 bits.
    V_TRACEL('s', 6, &Vf, "open(\"%s\",%08lX,0%o)=%d" VERR, nz(e.path),
             static_cast<unsigned long>(static_cast<unsigned>(flags)), static_cast<unsigned>(mode), fd,
             VERRARGS(err));
    // Registered under the full path text, since inside a walk e.name is only the last part of it.
    if (fd >= 0) d_newfile(F_REGISTERED, fd, e.path, "open");
    errno = err;
    return fd;
}

int d_flock(int fd, int op) {
    errno = 0;
    const int r = ::flock(fd, op);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "flock(%d,%d)=%d" VERR, fd, op, r, VERRARGS(err));
    errno = err;
    return r;
}

int d_close(int fd) {
    errno = 0;
    int r = -1;
    // A negative descriptor skips the system call and returns -1 with this EBADF.
    int err = EBADF;
    if (fd >= 0) {
        r = ::close(fd);
        err = errno;
        // The record is cleared whatever close returned: Linux frees the number even when it
        // reports an error such as EIO, and the next open may get it.
        if (openfile* rec = d_openfile(fd)) {
            rec->flgs = 0;
            rec->offset = 0;
            rec->port = 0;
        }
    }
    V_TRACEL('s', 6, &Vf, "close(%d)=%d" VERR, fd, r, VERRARGS(err));
    errno = err;
    return r;
}

int d_read(int fd, void* buffer, int n) {
    openfile* rec = d_openfile(fd);
    // Counted before the call, so the trace's number includes this read, and failed reads count
    // too.
    if (rec != nullptr) rec->reads += 1;

    // A negative n asks for 0 bytes; converted directly, -1 would become the largest size_t.
    const ssize_t got = ::read(fd, buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const int err = errno;
    const int r = static_cast<int>(got);
    V_TRACEL('s', 5, &Vf, "read(%d," VPTR ",%d)=%d (%d reads)" VERR, fd, Vaddr(buffer), n, r,
             rec != nullptr ? rec->reads : 0, VERRARGS(err));
    if (r > 0) {
        if (Vletter('s', 7)) dumpbytes(buffer, r, "read");
        if (rec != nullptr) rec->offset += static_cast<uint32_t>(r);
    }
    if (Vchknull) {
        const int c = Vcntnulls(buffer, r);
        if (c != 0 && Vlvl >= 3)
            Vdmsg(&Vf, 3, "### String of %d nulls >= Vmaxnull=%d read from file %d offset %lu.", c, Vmaxnull,
                  fd, static_cast<unsigned long>(rec != nullptr ? rec->offset : 0));
    }
    errno = err;
    return r;
}

int d_write(int fd, const void* buffer, int n) {
    // The whole call, and all it calls, runs one general level lower.
    const ScopeAdd lower(Vlvl, -1);
    openfile* rec = d_openfile(fd);
    if (rec != nullptr) rec->writes += 1;

    if (Vchknull) {
        // Checked before the write, so the offset shown is where these bytes start, while d_read
        // shows the offset behind them.
        const int c = Vcntnulls(buffer, n);
        if (c != 0 && Vlvl >= 3)
            Vdmsg(&Vf, 3, "### String of %d nulls written to file %d offset %lu write %d.", c, fd,
                  static_cast<unsigned long>(rec != nullptr ? rec->offset : 0),
                  rec != nullptr ? rec->writes : 0);
    }
    V_TRACEL('s', 8, &Vf, "write(%d," VPTR ",%u)", fd, Vaddr(buffer), static_cast<unsigned>(n));

    const ssize_t put = ::write(fd, buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const int err = errno;
    // May be less than n, and nothing is retried here: if 4096 of 131072 bytes went out, the
    // offset grows by 4096 and the caller must write the rest.
    const int w = static_cast<int>(put);
    V_TRACEL('s', 7, &Vf, "write(%d," VPTR ",%d)=%d" VERR, fd, Vaddr(buffer), n, w, VERRARGS(err));
    if (w > 0) {
        if (Vletter('s', 7)) dumpbytes(buffer, w, "write");
        if (rec != nullptr) rec->offset += static_cast<uint32_t>(w);
    }
    errno = err;
    return w;
}

FILE* d_fopen(const char* path, const char* mode) {
    V_CHECKED_FRAME(f, "d_fopen");
    FILE* stream = nullptr;
    int err = 0;
    // A null argument never reaches fopen: the result is null with errno 0.
    if (path == nullptr || mode == nullptr) {
        V_TRACE(2, &f, m_nullptr, path == nullptr ? "Filename" : "Mode");
    } else {
        errno = 0;
        stream = std::fopen(path, mode);
        err = errno;
        if (stream != nullptr) {
            const int fd = fileno(stream);
            V_TRACEL('s', 3, &f, "==fopen(\"%s\",\"%s\")=" VPTR " file %d" VERR, path, mode, Vaddr(stream),
                     fd, VERRARGS(err));
            // Keyed by the stream's descriptor, which is how d_fclose finds the record again.
            d_newfile(F_REGISTERED, fd, path, "fopen");
        } else if (Vletter('s', 3)) {
            Vdmsg(&f, 3, "==fopen(\"%s\",\"%s\")=" VPTR " failed" VERR, path, mode, Vaddr(nullptr),
                  VERRARGS(err));
        }
    }
    f.leave();
    V_TRACEL('s', 6, &f, "fopen(\"%s\",\"%s\")=" VPTR, nz(path), nz(mode), Vaddr(stream));
    errno = err;
    return stream;
}

int d_fclose(FILE* stream) {
    // fileno is not asked about a null stream; the -1 leads to EBADF below.
    const int fd = stream != nullptr ? fileno(stream) : -1;
    if (fd < 0 || fd > openfilemax) {
        errno = EBADF;
        return -1;
    }
    openfile* rec = d_openfile(fd);
    // Both early returns come before fclose, so the stream is still open then; past this point it
    // is gone whatever the result.
    if (rec == nullptr) {
        V_TRACE(3, &Vf, "Can't find file %d descriptor.", fd);
        errno = EBADF;
        return -1;
    }
    // The stream's address is written down before the close, and only when it is shown.
    const bool traced = Vletter('s', 3);
    // Two hex digits for each pointer byte and the final NUL: 17 characters for 8-byte pointers.
    char addr[2 * sizeof(void*) + 1] = "";
    if (traced) std::snprintf(addr, sizeof addr, VPTR, Vaddr(stream));
    errno = 0;
    const int r = std::fclose(stream);
    const int err = errno;
    if (traced)
        Vdmsg(&Vf, 3, "==fclose(%s->%d=\"%s\")=%d" VERR, addr, fd, nz(dspa(rec->name.v, rec->name.l)), r,
              VERRARGS(err));
    // Cleared after a failed fclose too, since it gives up the descriptor even when the last flush
    // fails.
    rec->flgs = 0;
    rec->offset = 0;
    rec->port = 0;
    errno = err;
    return r;
}

namespace {

// One sync call, traced under the system-call letter like every call.
template <class Call>
int synced(const char* name, int fd, Call call) {
    errno = 0;
    const int r = call(fd);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "%s(%d)=%d" VERR, name, fd, r, VERRARGS(err));
    errno = err;
    return r;
}

}  // namespace

int d_fdatasync(int fd) { return synced("fdatasync", fd, ::fdatasync); }
int d_fsync(int fd) { return synced("fsync", fd, ::fsync); }
int d_syncfs(int fd) { return synced("syncfs", fd, ::syncfs); }
int d_start_writeback(int fd, bool wait) {
    // Waiting before and after covers pages already being written as well as those started now;
    // without wait the call only starts the writing. Neither form writes the file's metadata, so
    // neither replaces d_fdatasync.
    const unsigned how =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
             : SYNC_FILE_RANGE_WRITE;
    // Offset 0 with length 0 means the whole file, to its end. The lambda carries the flags
    // because synced hands over only the descriptor.
    return synced(wait ? "sync_file_range(wait)" : "sync_file_range", fd,
                  [how](int d) { return ::sync_file_range(d, 0, 0, how); });
}

// Failure shows only in the trace and errno, which is 0 after success, so a caller that still
// needs an earlier errno must save it. An n of 0 would reach to the end of the file.
void d_write_behind(int fd, int64_t off, int64_t n) {
    errno = 0;
    const int r = ::sync_file_range(fd, off, n, SYNC_FILE_RANGE_WRITE);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "sync_file_range(%d,%lld,%lld)=%d" VERR, fd, static_cast<long long>(off),
             static_cast<long long>(n), r, VERRARGS(err));
    errno = err;
}

int d_dup2(int oldfd, int newfd) {
    Frame f("d_dup2");
    V_TRACEL('s', 5, &f, "dup2(old=%d,new=%d)", oldfd, newfd);
    errno = 0;
    const int r = ::dup2(oldfd, newfd);
    const int err = errno;
    V_TRACEL('s', 5, &f, "dup2(old=%d,new=%d)=%d" VERR, oldfd, newfd, r, VERRARGS(err));
    if (r >= 0) {
        // dup2 closes whatever newfd was without going through d_close, so its record is rewritten
        // here with the old descriptor's flags and name.
        if (const openfile* old = d_openfile(oldfd)) d_newfile(old->flgs, newfd, old->name.v, nullptr);
    }
    errno = err;
    return r;
}

}  // namespace tulk
