// Traced descriptor and stream calls that keep the registry current.
#pragma once
#include <cstdint>
#include <cstdio>

#include "sys/entry.h"

namespace tulk {

int d_open(const char* path, int flags, int mode);
// openat relative to the entry's directory, registered under its path text.
int d_openat(const Entry& e, int flags, int mode);
int d_close(int fd);
// flock: an advisory lock on the open file (LOCK_EX, LOCK_UN).
int d_flock(int fd, int op);
int d_read(int fd, void* buffer, int n);
int d_write(int fd, const void* buffer, int n);
FILE* d_fopen(const char* path, const char* mode);
int d_fclose(FILE* stream);
int d_dup2(int oldfd, int newfd);
// The calls that put what was written on stable storage: a file's data (and
// what is needed to read it back), a file or directory whole, and every file
// system the descriptor's file lies on.
int d_fdatasync(int fd);
int d_fsync(int fd);
int d_syncfs(int fd);
// sync_file_range of the whole file: its writeback started, and with `wait`
// waited for (the data on the disk, not yet what leads to it).
int d_start_writeback(int fd, bool wait);
// The writeback of n bytes from `off` started, errno kept as the call left it.
void d_write_behind(int fd, int64_t off, int64_t n);

}  // namespace tulk
