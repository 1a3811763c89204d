// Loaded with LD_PRELOAD: close() of the file named by TULK_CLOSE_EIO (an
// absolute path without links) closes the descriptor and then fails with EIO,
// as a file system may report a write it could not finish only at the close.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using CloseFn = int (*)(int);

CloseFn real_close() {
    static CloseFn fn = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "close"));
    return fn;
}

bool is_target(int fd) {
    const char* target = std::getenv("TULK_CLOSE_EIO");
    if (target == nullptr || fd < 0) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return std::strcmp(path, target) == 0;
}

} // namespace

extern "C" int close(int fd) {
    const bool fail = is_target(fd);
    const int r = real_close()(fd);
    if (!fail || r != 0) return r;
    errno = EIO;
    return -1;
}
