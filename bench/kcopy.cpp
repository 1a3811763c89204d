// The bare kernel copy the benchmarks measure against: one file's data by
// copy_file_range, or by sendfile where that is refused (across file systems).
// kcopy [-s|-r] SRC DST: -s sendfile only, -r a read and write loop of 128 KiB.
// Not part of the product: bench/copy.sh builds it.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t chunk = size_t{1} << 30;

bool by_kernel(int in, int out, off_t left, bool range) {
    while (left > 0) {
        const size_t want = left > static_cast<off_t>(chunk) ? chunk : static_cast<size_t>(left);
        const ssize_t n =
            range ? copy_file_range(in, nullptr, out, nullptr, want, 0) : sendfile(out, in, nullptr, want);
        if (n <= 0) return false;
        left -= n;
    }
    return true;
}

bool by_loop(int in, int out) {
    static char buf[128 * 1024];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) return false;
            off += w;
        }
    return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
    char how = 'k';
    if (argc == 4 && argv[1][0] == '-') how = argv[1][1], ++argv, --argc;
    if (argc != 3) {
        std::fprintf(stderr, "usage: kcopy [-s|-r] SRC DST\n");
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st;
    if (in < 0 || out < 0 || fstat(in, &st) != 0) {
        std::perror("kcopy");
        return 1;
    }
    bool ok;
    if (how == 'r') {
        ok = by_loop(in, out);
    } else if (how == 's') {
        ok = by_kernel(in, out, st.st_size, false);
    } else {
        ok = by_kernel(in, out, st.st_size, true);
        if (!ok && errno == EXDEV) ok = by_kernel(in, out, st.st_size, false);
    }
    if (!ok || close(out) != 0) {
        std::perror("kcopy");
        return 1;
    }
    return 0;
}
