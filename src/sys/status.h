// Traced file status, link and unlink calls.
#pragma once
#include <sys/stat.h>

namespace tulk {

int d_stat(const char* path, struct stat* st);
int d_lstat(const char* path, struct stat* st);
int d_fstat(int fd, struct stat* st);
int d_link(const char* from, const char* to);
int d_unlink(const char* path);

} // namespace tulk
