// Loaded with LD_PRELOAD: appends one line to the file named by TULK_SYNC_LOG
// for every sync and every call that names or removes a file, in the order
// the process made them (threads included), so that a test can check that
// nothing is removed or replaced before what replaces it is on stable storage.
//   fdatasync PATH / fsync PATH    the file or directory the descriptor is
//   syncfs DEV                     the device of the descriptor's file system
//   unlink PATH / rmdir PATH       link NEW / rename OLD NEW
// Each line ends with " ok" or " err"; paths are absolute (an unnamed file
// shows as its directory's path, "/#N (deleted)").
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The path of a descriptor, or of a name relative to one.
std::string where(int dir, const char* name) {
    if (name != nullptr && name[0] == '/') return name;
    std::string base;
    char link[64];
    char path[PATH_MAX];
    if (dir == AT_FDCWD) {
        if (::getcwd(path, sizeof path) != nullptr) base = path;
    } else {
        std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", dir);  // the calling thread's table
        const ssize_t n = ::readlink(link, path, sizeof path - 1);
        if (n > 0) base.assign(path, static_cast<size_t>(n));
    }
    if (name == nullptr || name[0] == '\0') return base;
    return base + "/" + name;
}

void say(const std::string& line, int r) {
    const char* log = std::getenv("TULK_SYNC_LOG");
    if (log == nullptr) return;
    const int e = errno;
    const std::string text = line + (r == 0 ? " ok\n" : " err\n");
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = ::write(fd, text.data(), text.size());
        (void)w;
        ::close(fd);
    }
    errno = e;
}

}  // namespace

extern "C" {

int fdatasync(int fd) {
    const std::string p = where(fd, nullptr);
    const int r = next<int (*)(int)>("fdatasync")(fd);
    say("fdatasync " + p, r);
    return r;
}

int fsync(int fd) {
    const std::string p = where(fd, nullptr);
    const int r = next<int (*)(int)>("fsync")(fd);
    say("fsync " + p, r);
    return r;
}

int syncfs(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    const int r = next<int (*)(int)>("syncfs")(fd);
    say("syncfs " + std::to_string(static_cast<unsigned long>(st.st_dev)), r);
    return r;
}

int unlinkat(int dir, const char* name, int flags) {
    const std::string p = where(dir, name);
    const int r = next<int (*)(int, const char*, int)>("unlinkat")(dir, name, flags);
    say(((flags & AT_REMOVEDIR) != 0 ? "rmdir " : "unlink ") + p, r);
    return r;
}

int unlink(const char* name) {
    const std::string p = where(AT_FDCWD, name);
    const int r = next<int (*)(const char*)>("unlink")(name);
    say("unlink " + p, r);
    return r;
}

int rmdir(const char* name) {
    const std::string p = where(AT_FDCWD, name);
    const int r = next<int (*)(const char*)>("rmdir")(name);
    say("rmdir " + p, r);
    return r;
}

int linkat(int olddir, const char* oldname, int newdir, const char* newname, int flags) {
    const int r = next<int (*)(int, const char*, int, const char*, int)>("linkat")(olddir, oldname, newdir,
                                                                                   newname, flags);
    say("link " + where(newdir, newname), r);
    return r;
}

int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
    const std::string from = where(olddir, oldname), to = where(newdir, newname);
    const int r = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
        olddir, oldname, newdir, newname, flags);
    say("rename " + from + " " + to, r);
    return r;
}

int renameat(int olddir, const char* oldname, int newdir, const char* newname) {
    const std::string from = where(olddir, oldname), to = where(newdir, newname);
    const int r =
        next<int (*)(int, const char*, int, const char*)>("renameat")(olddir, oldname, newdir, newname);
    say("rename " + from + " " + to, r);
    return r;
}

int rename(const char* oldname, const char* newname) {
    const std::string from = where(AT_FDCWD, oldname), to = where(AT_FDCWD, newname);
    const int r = next<int (*)(const char*, const char*)>("rename")(oldname, newname);
    say("rename " + from + " " + to, r);
    return r;
}

}  // extern "C"
