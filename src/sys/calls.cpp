// The two forms of the lean way's calls.
#include "sys/calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/errs.h"
#include "sys/fdcall.h"
#include "sys/status.h"
#include "trace/trace.h"

namespace tulk {

namespace {

int plain_openat(const Entry& e, int flags, int mode) { return ::openat(e.dir, e.name, flags, mode); }
int plain_close(int fd) { return ::close(fd); }
int plain_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int plain_statat(const Entry& e, struct stat* st, int flags) { return ::fstatat(e.dir, e.name, st, flags); }
// Flags of 0 leave a symbolic link in from unfollowed, so the new name is a hard link to the link
// itself.
int plain_link(const Entry& from, const Entry& to) {
    return ::linkat(from.dir, from.name, to.dir, to.name, 0);
}
int plain_symlink(const char* text, const Entry& to) { return ::symlinkat(text, to.dir, to.name); }
int plain_rename_new(const Entry& from, const Entry& to) {
    return ::renameat2(from.dir, from.name, to.dir, to.name, RENAME_NOREPLACE);
}
int plain_unlink(const Entry& e, int flags) { return ::unlinkat(e.dir, e.name, flags); }

int traced_rename_new(const Entry& from, const Entry& to) {
    // A successful call leaves errno alone, so without this the trace line would show an old error
    // beside a result of 0.
    errno = 0;
    const int r = plain_rename_new(from, to);
    // Kept before the trace line, whose output may change errno, and put back afterwards for the
    // caller.
    const int err = errno;
    V_TRACE(6, &Vf, "rename(\"%s\",\"%s\",NOREPLACE)=%d" VERR, nz(from.path), nz(to.path), r, VERRARGS(err));
    errno = err;
    return r;
}

const Calls* chosen = &traced_calls;

}  // namespace

// Filled by position: link and rename_new have the same type, so swapping them would still
// compile.
const Calls plain_calls{plain_openat,  plain_close,      plain_fstat,  plain_statat, plain_link,
                        plain_symlink, plain_rename_new, plain_unlink, false};
const Calls traced_calls{d_openat,    d_close,           d_fstat,    d_statat, d_linkat,
                         d_symlinkat, traced_rename_new, d_unlinkat, true};

const Calls& run_calls() { return *chosen; }

// The pointer is not atomic, so changing it while a worker calls run_calls would be a data race.
void settle_calls(bool quiet) { chosen = quiet ? &plain_calls : &traced_calls; }

}  // namespace tulk
