// A file's status given to its copy, special files made anew, and their traced calls.
#include "sys/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/dsp.h"
#include "support/errs.h"
#include "sys/memcall.h"
#include "sys/registry.h"
#include "sys/status.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// The registered name of a descriptor, as the descriptor calls show it.
const char* fdname(int fd) { return nz(dsps(Vfilnam(fd, nullptr), -1)); }

// "AT_SYMLINK_NOFOLLOW" or "0", for the lines of the calls that take the flag.
const char* atflags(int flags) { return (flags & AT_SYMLINK_NOFOLLOW) != 0 ? "AT_SYMLINK_NOFOLLOW" : "0"; }

long long secs(const struct timespec& t) { return static_cast<long long>(t.tv_sec); }

}  // namespace

ssize_t d_readlinkat(const Entry& e, char* buf, size_t n) {
    errno = 0;
    const ssize_t r = ::readlinkat(e.dir, e.name, buf, n);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "readlink(\"%s\"," VPTR ",%zu)=%zd" VERR, nz(e.path), Vaddr(buf), n, r,
             VERRARGS(err));
    errno = err;
    return r;
}

int d_mknodat(const Entry& e, mode_t mode, dev_t dev) {
    errno = 0;
    const int r = ::mknodat(e.dir, e.name, mode, dev);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "mknod(\"%s\",0%o,%lX)=%d" VERR, nz(e.path), static_cast<unsigned>(mode),
             static_cast<unsigned long>(dev), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_fchmod(int fd, mode_t mode) {
    errno = 0;
    const int r = ::fchmod(fd, mode);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "fchmod(%d=%s,0%o)=%d" VERR, fd, fdname(fd), static_cast<unsigned>(mode), r,
             VERRARGS(err));
    errno = err;
    return r;
}

int d_fchmodat(const Entry& e, mode_t mode, int flags) {
    errno = 0;
    const int r = ::fchmodat(e.dir, e.name, mode, flags);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "chmod(\"%s\",0%o,%s)=%d" VERR, nz(e.path), static_cast<unsigned>(mode),
             atflags(flags), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_fchown(int fd, uid_t uid, gid_t gid) {
    errno = 0;
    const int r = ::fchown(fd, uid, gid);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "fchown(%d=%s,%d,%d)=%d" VERR, fd, fdname(fd), static_cast<int>(uid),
             static_cast<int>(gid), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_fchownat(const Entry& e, uid_t uid, gid_t gid, int flags) {
    errno = 0;
    const int r = ::fchownat(e.dir, e.name, uid, gid, flags);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "chown(\"%s\",%d,%d,%s)=%d" VERR, nz(e.path), static_cast<int>(uid),
             static_cast<int>(gid), atflags(flags), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_futimens(int fd, const struct timespec times[2]) {
    errno = 0;
    const int r = ::futimens(fd, times);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "futimens(%d=%s,%lld.%09ld,%lld.%09ld)=%d" VERR, fd, fdname(fd), secs(times[0]),
             times[0].tv_nsec, secs(times[1]), times[1].tv_nsec, r, VERRARGS(err));
    errno = err;
    return r;
}

int d_utimensat(const Entry& e, const struct timespec times[2], int flags) {
    errno = 0;
    const int r = ::utimensat(e.dir, e.name, times, flags);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "utimensat(\"%s\",%lld.%09ld,%lld.%09ld,%s)=%d" VERR, nz(e.path), secs(times[0]),
             times[0].tv_nsec, secs(times[1]), times[1].tv_nsec, atflags(flags), r, VERRARGS(err));
    errno = err;
    return r;
}

int d_ftruncate(int fd, off_t size) {
    errno = 0;
    const int r = ::ftruncate(fd, size);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "ftruncate(%d=%s,%lld)=%d" VERR, fd, fdname(fd), static_cast<long long>(size), r,
             VERRARGS(err));
    errno = err;
    return r;
}

ssize_t d_flistxattr(int fd, char* list, size_t n) {
    errno = 0;
    const ssize_t r = ::flistxattr(fd, list, n);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "flistxattr(%d=%s,%zu)=%zd" VERR, fd, fdname(fd), n, r, VERRARGS(err));
    errno = err;
    return r;
}

ssize_t d_fgetxattr(int fd, const char* name, void* value, size_t n) {
    errno = 0;
    const ssize_t r = ::fgetxattr(fd, name, value, n);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "fgetxattr(%d=%s,\"%s\",%zu)=%zd" VERR, fd, fdname(fd), nz(dsps(name, -1)), n, r,
             VERRARGS(err));
    errno = err;
    return r;
}

int d_fsetxattr(int fd, const char* name, const void* value, size_t n, int flags) {
    errno = 0;
    const int r = ::fsetxattr(fd, name, value, n, flags);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "fsetxattr(%d=%s,\"%s\",%zu,%d)=%d" VERR, fd, fdname(fd), nz(dsps(name, -1)), n,
             flags, r, VERRARGS(err));
    errno = err;
    return r;
}

namespace {

// The room of the attribute copy: a whole list and a whole value, as large as
// the system lets either be. Got on first use and kept, like the copy buffer;
// each thread (the workers of --jobs) has its own, given back when it ends.
constexpr int xattr_room = XATTR_LIST_MAX;
static_assert(XATTR_SIZE_MAX <= xattr_room);
struct XattrBuffer {
    char* block = nullptr;
    ~XattrBuffer() { std::free(block); }
};
thread_local XattrBuffer xattrs;

// The first failure of a keep is the one reported; the parts after it are still tried.
struct FirstError {
    int e = 0;
    void note(int err) {
        if (e == 0) e = err != 0 ? err : EIO;
    }
};

// An owner or group that this process may not give (EINVAL: an id outside its user namespace).
bool owner_refused(int e) { return e == EPERM || e == EINVAL; }

// The target's file system takes no such attribute, or this process may not set one outside user.*.
bool xattr_refused(int e, const char* name) {
    if (e == ENOTSUP || e == EOPNOTSUPP) return true;
    return (e == EPERM || e == EACCES) && std::strncmp(name, "user.", 5) != 0;
}

// Copies the source's extended attributes to the open copy; returns how many were set.
int copy_xattrs(int src, int fd, FirstError* fail) {
    const ssize_t probe = d_flistxattr(src, nullptr, 0);
    if (probe <= 0) {
        if (probe < 0 && errno != ENOTSUP && errno != EOPNOTSUPP) fail->note(errno);
        return 0;
    }
    if (xattrs.block == nullptr) xattrs.block = static_cast<char*>(d_malloc(2 * xattr_room, "xattr buffer"));
    if (xattrs.block == nullptr) {
        fail->note(ENOMEM);
        return 0;
    }
    char* const list = xattrs.block;
    char* const value = xattrs.block + xattr_room;
    const ssize_t n = d_flistxattr(src, list, xattr_room);
    if (n < 0) {
        fail->note(errno);
        return 0;
    }
    int set = 0;
    for (const char* name = list; name < list + n; name += std::strlen(name) + 1) {
        const ssize_t len = d_fgetxattr(src, name, value, xattr_room);
        if (len < 0) {
            if (errno != ENODATA) fail->note(errno);  // ENODATA: removed since the list was read
            continue;
        }
        if (d_fsetxattr(fd, name, value, static_cast<size_t>(len), 0) == 0) {
            ++set;
        } else if (!xattr_refused(errno, name)) {
            fail->note(errno);
        }
    }
    return set;
}

// The source's permission bits, less a set-user or set-group bit whose owner
// or group the copy did not get (`now`: the copy's status, null when unknown):
// such a bit would hand its power to another.
mode_t without_foreign_setid(mode_t mode, const struct stat& st, const struct stat* now) {
    if (now == nullptr || now->st_uid != st.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (now == nullptr || now->st_gid != st.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

bool has_setid(mode_t mode) { return (mode & (S_ISUID | S_ISGID)) != 0; }

// A short text built in parts, cut where its room ends.
struct Parts {
    char text[160] = "";
    int at = 0;
    [[gnu::format(printf, 2, 3)]] void add(const char* fmt, ...) {
        if (at >= static_cast<int>(sizeof text)) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(text + at, sizeof text - static_cast<size_t>(at), fmt, ap);
        va_end(ap);
        if (n > 0) at += n;
    }
};

// Writes the level-5 line that says what a keep gave the file: the parts in `kept`.
void tell_kept(const Vframe* f, const char* name, unsigned kept, mode_t mode, const struct stat& st,
               int attrs) {
    if (Vlvl < 5) return;
    Parts p;
    if ((kept & keep_mode) != 0) p.add(" mode 0%o", static_cast<unsigned>(mode));
    if ((kept & keep_times) != 0) p.add(" times");
    if ((kept & keep_owner) != 0)
        p.add(" owner %d:%d", static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
    if ((kept & keep_xattrs) != 0) p.add(" %d attributes", attrs);
    Vdmsg(f, 5, "Kept%s of \"%s\"", p.at > 0 ? p.text : " nothing", nz(name));
}

// Gives the copy the source's owner and group through chown(uid, gid), or, as
// the peers do where the owner may not be given, the group alone; a refusal
// leaves the copy as it came out. True when both were given.
template <typename Chown>
bool give_owner(Chown chown, const struct stat& st, FirstError* fail) {
    if (chown(st.st_uid, st.st_gid) == 0) return true;
    if (!owner_refused(errno)) {
        fail->note(errno);
    } else if (chown(static_cast<uid_t>(-1), st.st_gid) != 0 && !owner_refused(errno)) {
        fail->note(errno);
    }
    return false;
}

}  // namespace

int keep_status(int src, int fd, const struct stat& st, unsigned what, const Vframe* f,
                const struct stat* now) {
    FirstError fail;
    unsigned kept = 0;
    // The owner first: a change of owner clears the set-id bits that the mode then sets.
    const bool has_owner = now != nullptr && now->st_uid == st.st_uid && now->st_gid == st.st_gid;
    if ((what & keep_owner) != 0 &&
        (has_owner || give_owner([fd](uid_t u, gid_t g) { return d_fchown(fd, u, g); }, st, &fail)))
        kept |= keep_owner;
    int attrs = 0;
    if ((what & keep_xattrs) != 0 && src >= 0) {
        attrs = copy_xattrs(src, fd, &fail);
        kept |= keep_xattrs;
    }
    mode_t mode = st.st_mode & 07777;
    if ((what & keep_mode) != 0) {
        if ((kept & keep_owner) == 0 && has_setid(mode)) {
            struct stat cur;
            mode = without_foreign_setid(mode, st, d_fstat(fd, &cur) == 0 ? &cur : nullptr);
        }
        // A set-id bit is always given: a write by its owner may have cleared it since.
        const bool has_mode = now != nullptr && !has_setid(mode) && (now->st_mode & 07777) == mode;
        if (has_mode || d_fchmod(fd, mode) == 0) {
            kept |= keep_mode;
        } else {
            fail.note(errno);
        }
    }
    if ((what & keep_times) != 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (d_futimens(fd, times) == 0) {
            kept |= keep_times;
        } else {
            fail.note(errno);
        }
    }
    if (Vlvl >= 5)
        tell_kept(f, Vfilnam(fd, nullptr), kept, mode, st, attrs);  // the name only where it is shown
    errno = fail.e;
    return fail.e != 0 ? -1 : 0;
}

int keep_status_at(const Entry& e, const struct stat& st, unsigned what, const Vframe* f) {
    FirstError fail;
    unsigned kept = 0;
    if ((what & keep_owner) != 0 &&
        give_owner([&e](uid_t u, gid_t g) { return d_fchownat(e, u, g, AT_SYMLINK_NOFOLLOW); }, st, &fail))
        kept |= keep_owner;
    mode_t mode = st.st_mode & 07777;
    if ((what & keep_mode) != 0 && !S_ISLNK(st.st_mode)) {  // a link has no mode of its own
        struct stat now;
        if ((kept & keep_owner) == 0 && has_setid(mode))
            mode =
                without_foreign_setid(mode, st, d_statat(e, &now, AT_SYMLINK_NOFOLLOW) == 0 ? &now : nullptr);
        int r = d_fchmodat(e, mode, AT_SYMLINK_NOFOLLOW);
        int err = errno;
        // Without the kernel's no-follow form the C library may refuse every name (EOPNOTSUPP):
        // then the name is asked first, and only a name that is no link is changed.
        if (r != 0 && err == EOPNOTSUPP && d_statat(e, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISLNK(now.st_mode)) {
            r = d_fchmodat(e, mode, 0);
            err = errno;
        }
        if (r == 0) {
            kept |= keep_mode;
        } else {
            fail.note(err);
        }
    }
    if ((what & keep_times) != 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (d_utimensat(e, times, AT_SYMLINK_NOFOLLOW) == 0) {
            kept |= keep_times;
        } else {
            fail.note(errno);
        }
    }
    tell_kept(f, e.path, kept, mode, st, 0);
    errno = fail.e;
    return fail.e != 0 ? -1 : 0;
}

int make_special(const Entry& from, const struct stat& st, const Entry& to) {
    const mode_t kind = st.st_mode & S_IFMT;
    if (kind == S_IFLNK) {
        char text[PATH_MAX];
        const ssize_t n = d_readlinkat(from, text, sizeof text);
        if (n < 0) return -1;
        if (n >= static_cast<ssize_t>(sizeof text)) {  // no link text this long can be made anew
            errno = ENAMETOOLONG;
            return -1;
        }
        text[n] = '\0';
        return d_symlinkat(text, to);
    }
    if (kind == S_IFIFO || kind == S_IFSOCK || kind == S_IFCHR || kind == S_IFBLK) {
        const dev_t dev = kind == S_IFCHR || kind == S_IFBLK ? st.st_rdev : 0;
        return d_mknodat(to, kind | (st.st_mode & 0777), dev);  // set-id bits only with their owner
    }
    errno = EINVAL;
    return -1;
}

}  // namespace tulk
