// A file's status kept on its copy, special files made anew, and the traced
// calls both use (link text, nodes, mode, owner, times, size, extended attributes).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include "sys/entry.h"
#include "trace/trace.h"

namespace tulk {

// Traced calls, in the style of the status calls: errno is 0 after a success.
ssize_t d_readlinkat(const Entry& e, char* buf, size_t n);
int d_mknodat(const Entry& e, mode_t mode, dev_t dev);
int d_fchmod(int fd, mode_t mode);
// fchmodat: AT_SYMLINK_NOFOLLOW refuses (EOPNOTSUPP) a name that became a link.
int d_fchmodat(const Entry& e, mode_t mode, int flags);
int d_fchown(int fd, uid_t uid, gid_t gid);
int d_fchownat(const Entry& e, uid_t uid, gid_t gid, int flags);
int d_futimens(int fd, const struct timespec times[2]);
int d_utimensat(const Entry& e, const struct timespec times[2], int flags);
int d_ftruncate(int fd, off_t size);
ssize_t d_flistxattr(int fd, char* list, size_t n);
ssize_t d_fgetxattr(int fd, const char* name, void* value, size_t n);
int d_fsetxattr(int fd, const char* name, const void* value, size_t n, int flags);

// What of a file's status its copy keeps: cp -p keeps mode, times and owner, a move all.
enum Keep : unsigned {
    keep_mode = 1,    // the permission bits, 07777 exactly
    keep_times = 2,   // access and modification times, to the nanosecond
    keep_owner = 4,   // owner and group where the process may set them
    keep_xattrs = 8,  // extended attributes where the target's file system takes them
    keep_all = 15,
};

// Gives the open copy `fd` what `what` selects of the source's status `st`;
// the extended attributes are read from the open source `src` (-1: none).
// Works on a directory's descriptor as well. An owner or group that may not
// be set stays as the file came out (and a set-user or set-group bit whose
// owner was not kept is dropped); attributes the target refuses (ENOTSUP), or
// outside user.* may not set, are left out. Every selected part is tried;
// returns 0, or -1 with the errno of the first that failed otherwise. `f` is
// the caller's frame for the level-5 line that says what was kept. `now` is
// the copy's status where the caller knows it (else null): an owner or a plain
// mode that the copy has already is not given again.
int keep_status(int src, int fd, const struct stat& st, unsigned what, const Vframe* f,
                const struct stat* now = nullptr);
// The same for an entry without a descriptor (a symbolic link, FIFO, device or
// socket), never following a link; a link has no mode to keep, and none of
// them extended attributes.
int keep_status_at(const Entry& e, const struct stat& st, unsigned what, const Vframe* f);

// Makes at `to` a new file of the kind the source's status `st` tells: a
// symbolic link with the text of the link at `from`, a FIFO, a character or
// block device (st_rdev), or a socket node. The mode is the source's permission
// bits under the umask until keep_status_at sets it. Returns 0, or -1 with errno (EINVAL for
// a regular file or a directory, which are not made here).
int make_special(const Entry& from, const struct stat& st, const Entry& to);

}  // namespace tulk
