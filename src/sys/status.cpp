// Traced file status, link, unlink and directory calls: errno is 0 after a success.
#include "sys/status.h"

#include <unistd.h>

#include <cerrno>

#include "display/dsp.h"
#include "support/errs.h"
#include "sys/registry.h"
#include "trace/time.h"
#include "trace/trace.h"

namespace tulk {

// Wraps system calls so that tracing doesn't disturb their outcome: errno is cleared, the call
// made, its errno saved, the trace written and errno put back. The path forms turn their names
// into entries with cwd_entry and pass them to the Entry forms, which do the work. d_lstat goes
// through d_stat instead, and d_fstat asks the registry for a name to trace.
int d_stat(const char* path, struct stat* st) { return d_statat(cwd_entry(path), st, 0); }

int d_statat(const Entry& e, struct stat* st, int flags) {
    errno = 0;
    const int r = ::fstatat(e.dir, e.name, st, flags);
    const int err = errno;
    V_TRACEL('s', 5, &Vf, "%s(\"%s\"," VPTR ")=%d" VERR " at %s.",
             (flags & AT_SYMLINK_NOFOLLOW) != 0 ? "lstat" : "stat", nz(e.path), Vaddr(st), r, VERRARGS(err),
             nz(Vtimh));
    errno = err;
    return r;
}

// Symbolic links are followed here as well: this system is treated as having no lstat.
int d_lstat(const char* path, struct stat* st) {
    // Traced before d_stat, which clears errno itself, so nothing has to be saved here.
    V_TRACEL('s', 6, &Vf, "This system doesn't have lstat(), using stat()");
    // The result describes what a link leads to: a dangling link gives -1 with ENOENT. The trace
    // shows a stat line first, then the lstat line.
    const int r = d_stat(path, st);
    const int err = errno;
    V_TRACEL('s', 5, &Vf, "lstat(\"%s\"," VPTR ")=%d" VERR " at %s.", nz(path), Vaddr(st), r, VERRARGS(err),
             nz(Vtimh));
    errno = err;
    return r;
}

int d_fstat(int fd, struct stat* st) {
    errno = 0;
    const int r = ::fstat(fd, st);
    const int err = errno;
    // Vfilnam runs traces of its own, so it is called only after errno was saved. A descriptor
    // without a registered name shows as "[unknown]".
    V_TRACEL('s', 6, &Vf, "fstat(%d=%s," VPTR ")=%d" VERR " at %s.", fd, nz(dsps(Vfilnam(fd, nullptr), -1)),
             Vaddr(st), r, VERRARGS(err), nz(Vtimh));
    errno = err;
    return r;
}

int d_link(const char* from, const char* to) { return d_linkat(cwd_entry(from), cwd_entry(to)); }

int d_linkat(const Entry& from, const Entry& to) {
    errno = 0;
    // Flags 0 make a new link to a symbolic link itself, not to the file it leads to.
    const int r = ::linkat(from.dir, from.name, to.dir, to.name, 0);
    const int err = errno;
    V_TRACE(6, &Vf, "link(\"%s\",\"%s\")=%d" VERR, nz(from.path), nz(to.path), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_symlinkat(const char* text, const Entry& to) {
    errno = 0;
    // The text is stored as given and need not name an existing file.
    const int r = ::symlinkat(text, to.dir, to.name);
    const int err = errno;
    V_TRACE(6, &Vf, "symlink(\"%s\",\"%s\")=%d" VERR, nz(text), nz(to.path), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_unlink(const char* path) { return d_unlinkat(cwd_entry(path), 0); }

int d_unlinkat(const Entry& e, int flags) {
    errno = 0;
    const int r = ::unlinkat(e.dir, e.name, flags);
    const int err = errno;
    V_TRACE(6, &Vf, "%s(\"%s\")=%d" VERR, (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", nz(e.path), r,
            VERRARGS(err));
    errno = err;
    return r;
}

int d_accessat(const Entry& e, int how) {
    errno = 0;
    const int r = ::faccessat(e.dir, e.name, how, AT_EACCESS);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "access(\"%s\",%d)=%d" VERR, nz(e.path), how, r, VERRARGS(err));
    errno = err;
    return r;
}

int d_mkdirat(const Entry& e, int mode) {
    errno = 0;
    // The process's umask still applies: mode 0777 under umask 022 normally gives 0755, while the
    // trace shows the mode asked for.
    const int r = ::mkdirat(e.dir, e.name, static_cast<mode_t>(mode));
    const int err = errno;
    V_TRACE(6, &Vf, "mkdir(\"%s\",0%o)=%d" VERR, nz(e.path), static_cast<unsigned>(mode), r, VERRARGS(err));
    errno = err;
    return r;
}

}  // namespace tulk
