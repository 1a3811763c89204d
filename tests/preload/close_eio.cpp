// Loaded with LD_PRELOAD: close() of the file named by TULK_CLOSE_EIO (an
// absolute path without links), or of the hidden temporary file that is to take
// that name, closes the descriptor and then fails with EIO,
// as a file system may report a write it could not finish only at the close.
// TULK_CLOSE_EIO_NAME instead names a last field: every regular file open for
// writing whose name it is, wherever it is, fails so (an unnamed file only once
// it has that name: the same file under it).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// The path the kernel gives for `fd` into `path`; false when it gives none.
bool path_of(int fd, char (&path)[PATH_MAX]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return true;
}

// Whether `mine` is `name` or the hidden name that is to take it (".name." and eight letters).
bool named_so(const char* mine, const char* name) {
    const size_t len = std::strlen(name);
    if (std::strcmp(mine, name) == 0) return true;
    return mine[0] == '.' && std::strncmp(mine + 1, name, len) == 0 && mine[1 + len] == '.' &&
           std::strlen(mine + 1 + len + 1) == 8;
}

bool is_target(int fd) {
    const char* target = std::getenv("TULK_CLOSE_EIO");
    if (target == nullptr || fd < 0) return false;
    char path[PATH_MAX];
    if (!path_of(fd, path)) return false;
    if (std::strcmp(path, target) == 0) return true;
    // Or the temporary file that takes the target's name when it is whole,
    // beside it: ".name." and eight letters, or an unnamed one ("#12 (deleted)").
    const char* slash = std::strrchr(target, '/');
    if (slash == nullptr) return false;
    const size_t dir = static_cast<size_t>(slash - target) + 1;
    if (std::strncmp(path, target, dir) != 0) return false;
    const char* mine = path + dir;
    constexpr char unnamed[] = " (deleted)";
    const size_t n_mine = std::strlen(mine);
    if (mine[0] == '#' && n_mine > sizeof unnamed &&
        std::strcmp(mine + n_mine - (sizeof unnamed - 1), unnamed) == 0)
        return true;
    return mine[0] == '.' && named_so(mine, slash + 1);
}

// A regular file open for writing named `name` (or the hidden name that is to
// take it): by its path, or, unnamed ("#12 (deleted)", made with O_TMPFILE and
// linked since), by an entry of either name in its directory being this file.
bool is_named(int fd) {
    const char* name = std::getenv("TULK_CLOSE_EIO_NAME");
    struct stat st;
    if (name == nullptr || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) return false;
    char path[PATH_MAX];
    if (!path_of(fd, path)) return false;
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    if (named_so(slash + 1, name)) return true;
    if (slash[1] != '#' || std::strstr(slash + 1, " (deleted)") == nullptr) return false;
    *slash = '\0';
    DIR* dir = ::opendir(slash == path ? "/" : path);
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        struct stat there;
        if (named_so(e->d_name, name) &&
            ::fstatat(::dirfd(dir), e->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == st.st_dev && there.st_ino == st.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

extern "C" int close(int fd) {
    const bool fail = is_target(fd) || is_named(fd);
    const int r = real_close()(fd);
    if (!fail || r != 0) return r;
    errno = EIO;
    return -1;
}
