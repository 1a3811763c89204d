// The floor of a restore walk, not part of the product: every file of a tree
// whose first generation `name-` lies beside it restored from that backup in
// the calls no such restore can do without, and nothing else. Per directory:
// open it, read its names. Per file: open the backup without following a
// link, its status (size, mode, identity), the file's status (what it keeps),
// an unnamed new file in the directory, the data copied by the kernel, the
// data on stable storage, a hidden name linked to it, the rename over the
// file, the two closes. The owner is taken as it comes (the files are the
// runner's own): a restore that keeps another owner makes one call more.
// Usage: rsfloor DIR
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool by_descriptor = ::geteuid() == 0;
unsigned long counter = 0;
int failures = 0;

struct Linux64Dirent {
    ino64_t ino;
    off64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

void fail(const char* what, const char* name) {
    std::fprintf(stderr, "rsfloor: %s %s: %s\n", what, name, std::strerror(errno));
    ++failures;
}

void restore(int dir, const char* name) {
    const std::string backup = std::string(name) + "-";
    const int in = ::openat(dir, backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return fail("open", backup.c_str());
    struct stat sst, tst;
    if (::fstat(in, &sst) != 0 || ::fstatat(dir, name, &tst, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(in);
        return fail("stat", name);
    }
    const int out = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, tst.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        return fail("create in the directory of", name);
    }
    for (off_t left = sst.st_size; left > 0;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n <= 0) break;
        left -= n;
    }
    if (::fdatasync(out) != 0) fail("sync", name);  // before any name leads to the data
    char hidden[300];
    std::snprintf(hidden, sizeof hidden, ".%s.%08lx", name, counter++);
    int linked;
    if (by_descriptor) {
        linked = ::linkat(out, "", dir, hidden, AT_EMPTY_PATH);
    } else {
        char proc[48];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
        linked = ::linkat(AT_FDCWD, proc, dir, hidden, AT_SYMLINK_FOLLOW);
    }
    if (linked != 0 || ::close(out) != 0 || ::renameat(dir, hidden, dir, name) != 0) fail("restore", name);
    ::close(in);
}

void walk(int parent, const char* name) {
    const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail("open", name);
    std::vector<std::string> files, dirs;
    alignas(8) char buf[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const Linux64Dirent*>(buf + at);
            at += d->reclen;
            const size_t len = std::strlen(d->name);
            if (d->name[0] == '.' && (len == 1 || (len == 2 && d->name[1] == '.'))) continue;
            if (d->type == DT_DIR) dirs.emplace_back(d->name);
            else if (d->name[len - 1] != '-') files.emplace_back(d->name);
        }
    }
    for (const std::string& f : files) restore(dir, f.c_str());
    for (const std::string& d : dirs) walk(dir, d.c_str());
    ::close(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: rsfloor DIR\n");
        return 2;
    }
    walk(AT_FDCWD, argv[1]);
    return failures == 0 ? 0 : 1;
}
