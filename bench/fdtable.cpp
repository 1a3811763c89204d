// Copies or removes a tree of directories of small files with N threads, each
// thread taking whole directories, in one of these ways (not part of the
// product: bench/fdtable.sh times them beside one system command a directory):
//   shared   plain openat and close in the process's one descriptor table
//   own      each thread unshares its descriptor table first (close_range with
//            CLOSE_RANGE_UNSHARE) and takes each directory's descriptor, opened
//            by the main thread, from the main thread's table with pidfd_getfd
//   ring     each thread's files are opened into the fixed slots of its own
//            io_uring, read into a buffer and written out from the slots, and
//            closed there: batches of files, two submissions a batch
//   ringmk   the same, each target made first by mknodat, so that its open
//            needs no O_CREAT (which io_uring always hands to its own threads)
// Usage: fdtable WAY cp SRC DST THREADS | fdtable WAY rm DIR THREADS
// SRC's directories are copied below DST (which exists); rm removes DIR whole.
// The per-file calls of the plain ways are those of the product's direct way:
// openat, fstat, openat with O_CREAT|O_EXCL, copy_file_range, close, close.
#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fdtable: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

enum class Way { shared, own, ring, ringmk };

struct Dir {
    std::string name;
    int fd = -1;  // opened by the main thread (own: taken over by pidfd_getfd)
};

std::vector<Dir> dirs;
std::atomic<size_t> next_dir{0};
std::atomic<int> failures{0};
int src_root = -1, dst_root = -1, pidfd = -1;
Way way;
bool copying;
bool nostat = std::getenv("FDTABLE_NOSTAT") != nullptr;  // the ring ways without the mode asked for

// The names of the regular files in directory fd (which stays open).
std::vector<std::string> list(int fd) {
    std::vector<std::string> names;
    char buf[32768];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) die("getdents64");
        if (n == 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0)))
                continue;
            names.emplace_back(d->d_name);
        }
    }
    return names;
}

void copy_plain(int sd, int dd, const char* name) {
    const int in = ::openat(sd, name, O_RDONLY | O_CLOEXEC);
    if (in < 0) die("openat source");
    struct stat st;
    if (::fstat(in, &st) != 0) die("fstat");
    const int out = ::openat(dd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) die("openat target");
    for (off_t left = st.st_size; left > 0;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n <= 0) die("copy_file_range");
        left -= n;
    }
    if (::close(out) != 0) die("close");
    ::close(in);
}

// A bare io_uring: rings mapped, submissions written straight into them.
class Ring {
public:
    explicit Ring(unsigned entries) {
        io_uring_params p{};
        p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
        fd_ = static_cast<int>(::syscall(SYS_io_uring_setup, entries, &p));
        if (fd_ < 0) die("io_uring_setup");
        const size_t sqsz = p.sq_off.array + p.sq_entries * sizeof(unsigned);
        const size_t cqsz = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
        const size_t sz = sqsz > cqsz ? sqsz : cqsz;
        auto* rings = static_cast<char*>(
            ::mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING));
        if (rings == MAP_FAILED) die("mmap ring");
        sqes_ = static_cast<io_uring_sqe*>(::mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe),
                                                  PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                                                  IORING_OFF_SQES));
        if (sqes_ == MAP_FAILED) die("mmap sqes");
        sq_tail_ = reinterpret_cast<unsigned*>(rings + p.sq_off.tail);
        sq_mask_ = *reinterpret_cast<unsigned*>(rings + p.sq_off.ring_mask);
        auto* array = reinterpret_cast<unsigned*>(rings + p.sq_off.array);
        for (unsigned i = 0; i < p.sq_entries; ++i) array[i] = i;
        cq_head_ = reinterpret_cast<unsigned*>(rings + p.cq_off.head);
        cq_tail_ = reinterpret_cast<unsigned*>(rings + p.cq_off.tail);
        cq_mask_ = *reinterpret_cast<unsigned*>(rings + p.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(rings + p.cq_off.cqes);
        tail_ = *sq_tail_;
    }
    int fd() const { return fd_; }
    void files(unsigned n) {
        io_uring_rsrc_register r{};
        r.nr = n;
        r.flags = IORING_RSRC_REGISTER_SPARSE;
        if (::syscall(SYS_io_uring_register, fd_, IORING_REGISTER_FILES2, &r, sizeof r) < 0)
            die("register files");
        unsigned workers[2] = {1, 1};  // the threads of its own that io_uring may start: one bounded, one not
        if (::syscall(SYS_io_uring_register, fd_, IORING_REGISTER_IOWQ_MAX_WORKERS, workers, 2) < 0)
            die("register workers");
    }
    io_uring_sqe* get() {
        io_uring_sqe* s = &sqes_[tail_ & sq_mask_];
        ++tail_;
        ++queued_;
        std::memset(s, 0, sizeof *s);
        return s;
    }
    // Submits what is queued and waits for `wait` completions, each handed to fn(user_data, res).
    template <class F>
    void run(unsigned wait, F fn) {
        __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
        const unsigned n = queued_;
        queued_ = 0;
        unsigned seen = 0;
        unsigned submit = n;
        while (seen < wait) {
            const long r =
                ::syscall(SYS_io_uring_enter, fd_, submit, wait - seen, IORING_ENTER_GETEVENTS, nullptr, 0);
            if (r < 0 && errno != EINTR) die("io_uring_enter");
            if (r > 0) submit -= static_cast<unsigned>(r);
            unsigned head = *cq_head_;
            const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
            for (; head != tail; ++head, ++seen) {
                const io_uring_cqe& c = cqes_[head & cq_mask_];
                fn(c.user_data, c.res);
            }
            __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
        }
    }

private:
    int fd_;
    io_uring_sqe* sqes_;
    unsigned *sq_tail_, sq_mask_, *cq_head_, *cq_tail_, cq_mask_;
    io_uring_cqe* cqes_;
    unsigned tail_, queued_ = 0;
};

constexpr unsigned kBatch = 32;      // files a batch
constexpr unsigned kBuf = 64 << 10;  // a file larger than this goes the plain way

void prep_open(io_uring_sqe* s, int dir, const char* name, int flags, unsigned mode, unsigned slot) {
    s->opcode = IORING_OP_OPENAT;
    s->fd = dir;
    s->addr = reinterpret_cast<uintptr_t>(name);
    s->open_flags = static_cast<unsigned>(flags);
    s->len = mode;
    s->file_index = slot + 1;
}

void copy_ring(Ring& ring, int sd, int dd, const std::vector<std::string>& names, char* bufs) {
    struct statx stx[kBatch];
    int got[kBatch];
    for (size_t at = 0; at < names.size(); at += kBatch) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(kBatch, names.size() - at));
        // First: each source opened into slot 2i and read, and its mode asked for by name.
        for (unsigned i = 0; i < n; ++i) {
            const char* name = names[at + i].c_str();
            io_uring_sqe* s = ring.get();
            prep_open(s, sd, name, O_RDONLY | O_NOFOLLOW, 0, 2 * i);
            s->flags = IOSQE_IO_LINK;
            s->user_data = 0;
            s = ring.get();
            s->opcode = IORING_OP_READ;
            s->fd = static_cast<int>(2 * i);
            s->flags = IOSQE_FIXED_FILE;
            s->addr = reinterpret_cast<uintptr_t>(bufs + i * kBuf);
            s->len = kBuf;
            s->off = 0;
            s->user_data = 1 + i;
            if (nostat) {
                stx[i].stx_mode = 0644;
                continue;
            }
            s = ring.get();
            s->opcode = IORING_OP_STATX;
            s->fd = sd;
            s->addr = reinterpret_cast<uintptr_t>(name);
            s->statx_flags = AT_SYMLINK_NOFOLLOW;
            s->len = STATX_MODE;
            s->off = reinterpret_cast<uintptr_t>(&stx[i]);
            s->user_data = 0;
        }
        ring.run((nostat ? 2 : 3) * n, [&](uint64_t u, int res) {
            if (res < 0) {
                errno = -res;
                die("ring open/read/statx");
            }
            if (u != 0) got[u - 1] = res;
        });
        // Then: each target made, opened into slot 2i+1, written and closed; each source closed.
        for (unsigned i = 0; i < n; ++i) {
            const char* name = names[at + i].c_str();
            if (got[i] == static_cast<int>(kBuf)) {
                errno = EFBIG;
                die("file larger than the ring's buffer");
            }
            int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
            if (way == Way::ringmk) {
                if (::mknodat(dd, name, S_IFREG | (stx[i].stx_mode & 0777), 0) != 0) die("mknodat");
                flags = O_WRONLY | O_NOFOLLOW;
            }
            io_uring_sqe* s = ring.get();
            prep_open(s, dd, name, flags, stx[i].stx_mode & 0777, 2 * i + 1);
            s->flags = IOSQE_IO_LINK;
            s->user_data = 1;
            s = ring.get();
            s->opcode = IORING_OP_WRITE;
            s->fd = static_cast<int>(2 * i + 1);
            s->flags = IOSQE_FIXED_FILE | IOSQE_IO_LINK;
            s->addr = reinterpret_cast<uintptr_t>(bufs + i * kBuf);
            s->len = static_cast<unsigned>(got[i]);
            s->off = 0;
            s->user_data = 2;
            s = ring.get();
            s->opcode = IORING_OP_CLOSE;
            s->file_index = 2 * i + 2;
            s->user_data = 3;
            s = ring.get();
            s->opcode = IORING_OP_CLOSE;
            s->file_index = 2 * i + 1;
            s->user_data = 4;
        }
        ring.run(4 * n, [&](uint64_t u, int res) {
            if (res < 0) {
                errno = -res;
                std::fprintf(stderr, "step %d: ", static_cast<int>(u));
                die("ring create/write/close");
            }
        });
    }
}

void remove_dir(int parent, const std::string& name, int fd) {
    for (const std::string& n : list(fd))
        if (::unlinkat(fd, n.c_str(), 0) != 0) die("unlinkat");
    ::close(fd);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) die("rmdir");
}

void work() {
    // A table of its own that holds nothing of the main one's but the standard three and the pidfd.
    if (way == Way::own &&
        (::syscall(SYS_close_range, static_cast<unsigned>(pidfd) + 1, ~0U, CLOSE_RANGE_UNSHARE) != 0 ||
         (pidfd > 3 && ::syscall(SYS_close_range, 3U, static_cast<unsigned>(pidfd) - 1, 0) != 0)))
        die("close_range");
    int droot = dst_root, sroot = src_root;
    if (way == Way::own &&
        ((sroot = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, src_root, 0))) < 0 ||
         (copying && (droot = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, dst_root, 0))) < 0)))
        die("pidfd_getfd");
    Ring* ring = nullptr;
    char* bufs = nullptr;
    if (way == Way::ring || way == Way::ringmk) {
        ring = new Ring(256);
        ring->files(2 * kBatch);
        bufs = static_cast<char*>(std::aligned_alloc(4096, kBatch * kBuf));
    }
    for (size_t i; (i = next_dir.fetch_add(1)) < dirs.size();) {
        const Dir& d = dirs[i];
        int sd = d.fd;
        if (way == Way::own) {
            sd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, d.fd, 0));
            if (sd < 0) die("pidfd_getfd");
        }
        if (!copying) {
            remove_dir(sroot, d.name, sd);
            continue;
        }
        if (::mkdirat(droot, d.name.c_str(), 0777) != 0) die("mkdirat");
        const int dd = ::openat(droot, d.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dd < 0) die("open target directory");
        const std::vector<std::string> names = list(sd);
        if (ring != nullptr) copy_ring(*ring, sd, dd, names, bufs);
        else
            for (const std::string& n : names) copy_plain(sd, dd, n.c_str());
        ::close(dd);
        if (way == Way::own) ::close(sd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: fdtable shared|own|ring|ringmk cp SRC DST N | rm DIR N\n");
        return 2;
    }
    const std::string w = argv[1];
    way = w == "shared" ? Way::shared : w == "own" ? Way::own : w == "ring" ? Way::ring : Way::ringmk;
    copying = std::string(argv[2]) == "cp";
    const char* src = argv[3];
    const int threads = std::atoi(argv[copying ? 5 : 4]);
    src_root = ::open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src_root < 0) die(src);
    if (copying) {
        const char* base = std::strrchr(src, '/');
        base = base == nullptr ? src : base + 1;
        const int top = ::open(argv[4], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) die(argv[4]);
        if (::mkdirat(top, base, 0777) != 0) die("mkdir top");
        dst_root = ::openat(top, base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dst_root < 0) die("open top");
    }
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    for (const std::string& n : list(src_root)) {
        const int fd = ::openat(src_root, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) die("open directory");
        dirs.push_back({n, fd});
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    if (way == Way::own && !copying)
        for (const Dir& d : dirs) ::close(d.fd);
    if (!copying) {
        ::close(src_root);
        if (::rmdir(src) != 0) die("rmdir top");
    }
    return failures.load() == 0 ? 0 : 1;
}
