// Ways to move one file's data to another file system, for bench/datapath.sh:
//   rw:SIZE        read and write through a page-aligned buffer of SIZE bytes
//   sendfile:SIZE  sendfile(2) from the source to the target, SIZE bytes a call
//   splice:SIZE    splice(2) through a pipe of SIZE bytes, SIZE a call each way
//   cfr            copy_file_range(2), 1 GiB a call
//   mmap           the source mapped, written to the target 1 MiB at a time
// datapath [-n] WAY SRC DST; SIZE takes k, m and g. The source is advised
// POSIX_FADV_SEQUENTIAL first unless -n is given. Exit 3 when the kernel
// refuses the way outright (its error on standard error), 1 on a failure.
// Not part of the product: bench/datapath.sh builds it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t page = 4096;

size_t parse_size(const char* s) {
    char* end = nullptr;
    size_t n = std::strtoull(s, &end, 10);
    switch (*end) {
    case 'k': return n << 10;
    case 'm': return n << 20;
    case 'g': return n << 30;
    default: return n;
    }
}

// A failure: 3 when nothing was moved yet and the kernel refuses the way itself.
int refused(const char* way, bool first) {
    const int e = errno;
    std::fprintf(stderr, "datapath %s: %s\n", way, std::strerror(e));
    return first && (e == EXDEV || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS) ? 3 : 1;
}

bool write_all(int out, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(out, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int by_loop(int in, int out, size_t size) {
    char* buf = static_cast<char*>(std::aligned_alloc(page, (size + page - 1) / page * page));
    if (buf == nullptr) return refused("rw", false);
    ssize_t n;
    while ((n = read(in, buf, size)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !write_all(out, buf, static_cast<size_t>(n))) return refused("rw", false);
    }
    return 0;
}

int by_sendfile(int in, int out, off_t left, size_t chunk) {
    bool first = true;
    while (left > 0) {
        const size_t want = left > static_cast<off_t>(chunk) ? chunk : static_cast<size_t>(left);
        const ssize_t n = sendfile(out, in, nullptr, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return refused("sendfile", first);
        left -= n;
        first = false;
    }
    return 0;
}

int by_range(int in, int out, off_t left) {
    bool first = true;
    while (left > 0) {
        const size_t want = left > (off_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(left);
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return refused("copy_file_range", first);
        left -= n;
        first = false;
    }
    return 0;
}

int by_splice(int in, int out, size_t size) {
    int p[2];
    if (pipe(p) != 0) return refused("splice", false);
    const int got = fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(size));  // at most fs.pipe-max-size
    if (got < 0) return refused("splice (pipe size)", false);
    const size_t chunk = static_cast<size_t>(got);
    bool first = true;
    for (;;) {
        ssize_t n = splice(in, nullptr, p[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused("splice", first);
        if (n == 0) return 0;
        first = false;
        while (n > 0) {
            const ssize_t w =
                splice(p[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE | SPLICE_F_MORE);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return refused("splice", false);
            n -= w;
        }
    }
}

int by_mmap(int in, int out, off_t size) {
    if (size == 0) return 0;
    void* m = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, in, 0);
    if (m == MAP_FAILED) return refused("mmap", true);
    madvise(m, static_cast<size_t>(size), MADV_SEQUENTIAL);
    const char* p = static_cast<const char*>(m);
    for (off_t at = 0; at < size;) {
        const size_t n = size - at > (off_t{1} << 20) ? size_t{1} << 20 : static_cast<size_t>(size - at);
        if (!write_all(out, p + at, n)) return refused("mmap", false);
        at += static_cast<off_t>(n);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool advise = true;
    if (argc == 5 && std::strcmp(argv[1], "-n") == 0) advise = false, ++argv, --argc;
    if (argc != 4) {
        std::fprintf(stderr, "usage: datapath [-n] rw:SIZE|sendfile:SIZE|splice:SIZE|cfr|mmap SRC DST\n");
        return 2;
    }
    const std::string way = argv[1];
    const size_t colon = way.find(':');
    const std::string name = way.substr(0, colon);
    const size_t size = colon == std::string::npos ? 0 : parse_size(way.c_str() + colon + 1);
    const int in = open(argv[2], O_RDONLY);
    const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st;
    if (in < 0 || out < 0 || fstat(in, &st) != 0) {
        std::perror("datapath");
        return 1;
    }
    if (advise) posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    int r;
    if (name == "rw" && size > 0) r = by_loop(in, out, size);
    else if (name == "sendfile" && size > 0) r = by_sendfile(in, out, st.st_size, size);
    else if (name == "splice" && size > 0) r = by_splice(in, out, size);
    else if (name == "cfr") r = by_range(in, out, st.st_size);
    else if (name == "mmap") r = by_mmap(in, out, st.st_size);
    else {
        std::fprintf(stderr, "datapath: unknown way %s\n", argv[1]);
        return 2;
    }
    if (r == 0 && close(out) != 0) {
        std::perror("datapath");
        return 1;
    }
    return r;
}
