// Traced file status, link, unlink and directory calls. The forms on an Entry
// work relative to its directory and trace its path text, with the same lines
// as the path forms.
#pragma once
#include <sys/stat.h>

#include "sys/entry.h"

namespace tulk {

int d_stat(const char* path, struct stat* st);
int d_lstat(const char* path, struct stat* st);
int d_fstat(int fd, struct stat* st);
int d_link(const char* from, const char* to);
int d_unlink(const char* path);

// fstatat: flags 0 follows a symbolic link, AT_SYMLINK_NOFOLLOW asks the link itself.
int d_statat(const Entry& e, struct stat* st, int flags);
int d_linkat(const Entry& from, const Entry& to);
int d_symlinkat(const char* text, const Entry& to);
// unlinkat: AT_REMOVEDIR removes a directory.
int d_unlinkat(const Entry& e, int flags);
int d_mkdirat(const Entry& e, int mode);
// faccessat with the process's effective ids: whether it may write the file (W_OK), ...
int d_accessat(const Entry& e, int how);

}  // namespace tulk
