// Traced file status, link and unlink calls: errno is 0 after a success.
#include "sys/status.h"

#include <cerrno>
#include <unistd.h>

#include "display/dsp.h"
#include "support/errs.h"
#include "sys/registry.h"
#include "trace/time.h"
#include "trace/trace.h"

namespace tulk {

namespace {


} // namespace

int d_stat(const char* path, struct stat* st) {
    errno = 0;
    const int r = ::stat(path, st);
    const int err = errno;
    V_TRACEL('s', 5, &Vf, "stat(\"%s\"," VPTR ")=%d" VERR " at %s.", nz(path), Vaddr(st), r,
              VERRARGS(err), nz(Vtimh));
    errno = err;
    return r;
}

// Symbolic links are followed here as well: this system is treated as having no lstat.
int d_lstat(const char* path, struct stat* st) {
    V_TRACEL('s', 6, &Vf, "This system doesn't have lstat(), using stat()");
    const int r = d_stat(path, st);
    const int err = errno;
    V_TRACEL('s', 5, &Vf, "lstat(\"%s\"," VPTR ")=%d" VERR " at %s.", nz(path), Vaddr(st), r,
              VERRARGS(err), nz(Vtimh));
    errno = err;
    return r;
}

int d_fstat(int fd, struct stat* st) {
    errno = 0;
    const int r = ::fstat(fd, st);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "fstat(%d=%s," VPTR ")=%d" VERR " at %s.", fd,
              nz(dsps(Vfilnam(fd, nullptr), -1)), Vaddr(st), r, VERRARGS(err), nz(Vtimh));
    errno = err;
    return r;
}

int d_link(const char* from, const char* to) {
    errno = 0;
    const int r = ::link(from, to);
    const int err = errno;
    if (Vlvl >= 6)
        Vdmsg(&Vf, 6, "link(\"%s\",\"%s\")=%d" VERR, nz(from), nz(to), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_unlink(const char* path) {
    errno = 0;
    const int r = ::unlink(path);
    const int err = errno;
    if (Vlvl >= 6) Vdmsg(&Vf, 6, "unlink(\"%s\")=%d" VERR, nz(path), r, VERRARGS(err));
    errno = err;
    return r;
}

} // namespace tulk
