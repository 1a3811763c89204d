// The data copy: the kernel copies where it will, a read and write loop with one
// kept buffer where it won't, data extents only for a sparse source.
#include "sys/copydata.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "support/errs.h"
#include "sys/fdcall.h"
#include "sys/memcall.h"
#include "sys/meta.h"
#include "sys/registry.h"
#include "sys/status.h"
#include "trace/time.h"

namespace tulk {

namespace {

// The loop's buffer: got on the first copy the kernel won't make, kept for the run.
// It starts on a page, where the kernel moves data to and from it fastest.
constexpr int copybuf_size = 128 * 1024;
constexpr std::uintptr_t page = 4096;
char* copybuf = nullptr;

char* page_aligned(void* block) {
    if (block == nullptr) return nullptr;
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1));
}

// The most one kernel copy is asked for (the kernel moves at most about 2 GiB a call).
constexpr int64_t kernel_chunk = int64_t{1} << 30;

// A source this large is read ahead far, as a file read once in order.
constexpr off_t readahead_from = 1 << 20;

// Set when the kernel has no copy_file_range at all (ENOSYS): not asked again in this run.
bool no_kernel_copy = false;

const char* whence_name(int whence) {
    switch (whence) {
    case SEEK_SET: return "SEEK_SET";
    case SEEK_CUR: return "SEEK_CUR";
    case SEEK_END: return "SEEK_END";
    case SEEK_DATA: return "SEEK_DATA";
    case SEEK_HOLE: return "SEEK_HOLE";
    default: return "?";
    }
}

enum class Method : uint8_t { kernel, readwrite };

// One copy in progress: its descriptors, its way of copying, what it moved and how it failed.
struct Copy {
    int in;
    int out;
    const Vframe* f;
    const char* to;
    Method method;
    bool wait_full;
    bool kernel_moved = false;  // the kernel has copied bytes of this file
    bool ended = false;         // the source ended before the size it had
    int tries = 0;              // blocked attempts since the last progress
    CopyData done = {0, 0, CopySide::none, {}};

    bool fail(CopySide side, int e) {
        done.side = side;
        done.err = e != 0 ? e : EIO;  // no progress and no reason is still a failure
        return false;
    }
    void moved(int64_t n) {
        done.bytes += n;
        tries = 0;
    }
    // The disk or quota is full: wait a second, saying so on all attempts but every tenth.
    void blocked(int e) {
        if (tries % 10 != 0) V_TRACE(1, f, "Blocked writing \"%s\"" VERR, to, VERRARGS(e));
        ++tries;
        d_sleep(1);
    }
};

// Writes len bytes of the buffer: a short write is progress, a full disk a wait.
bool write_all(Copy& c, int len) {
    int off = 0;
    while (len > 0) {
        errno = 0;  // a short count leaves errno alone: let it show 0, not an old error
        const int w = d_write(c.out, copybuf + off, len);
        if (w >= len) {
            c.moved(w);
            return true;
        }
        const int e = errno;
        V_TRACE(3, c.f, "Write gave %d < %d" VERR, w, len, VERRARGS(e));
        if (w > 0) {
            off += w;
            len -= w;
            c.moved(w);
            continue;
        }
        if (e == EINTR) continue;
        if ((e != ENOSPC && e != EDQUOT) || !c.wait_full) return c.fail(CopySide::write, e);
        c.blocked(e);
    }
    return true;
}

// Copies `left` bytes (all to the end when negative) from the descriptors'
// positions. False after a failure; c.ended when the source ended first.
bool copy_range(Copy& c, int64_t left) {
    while (left != 0) {
        if (c.method == Method::kernel) {
            const int64_t want = left > kernel_chunk ? kernel_chunk : left;
            const ssize_t n = d_copy_file_range(c.in, c.out, static_cast<size_t>(want));
            if (n > 0) {
                c.kernel_moved = true;
                c.moved(n);
                left -= n;
                continue;
            }
            if (n == 0 && c.kernel_moved) {  // the source is shorter now than it was
                c.ended = true;
                return true;
            }
            // Nothing at all from a file with a size: a file system that can't, the loop asks.
            const int e = n == 0 ? 0 : errno;
            if (e == EINTR) continue;
            if ((e == ENOSPC || e == EDQUOT) && !c.wait_full) return c.fail(CopySide::write, e);
            if (e == ENOSPC || e == EDQUOT) {
                V_TRACE(3, c.f, "Write gave %d < %lld" VERR, -1, static_cast<long long>(want), VERRARGS(e));
                c.blocked(e);
                continue;
            }
            // Refused (EXDEV, EINVAL, EOPNOTSUPP ...), or an error the loop will pin on
            // its side: read and write from here on, for the rest of this file.
            if (e == ENOSYS) no_kernel_copy = true;
            V_TRACE(6, c.f, "Kernel copy to \"%s\" refused" VERR, c.to, VERRARGS(e));
            c.method = Method::readwrite;
            continue;
        }
        if (copybuf == nullptr) copybuf = page_aligned(d_malloc(copybuf_size + page - 1, "copy buffer"));
        if (copybuf == nullptr) return c.fail(CopySide::read, ENOMEM);
        const int want = left < 0 || left > copybuf_size ? copybuf_size : static_cast<int>(left);
        const int r = d_read(c.in, copybuf, want);
        if (r == 0) {
            c.ended = left > 0;
            return true;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            return c.fail(CopySide::read, errno);
        }
        if (!write_all(c, r)) return false;
        if (left > 0) left -= r;
    }
    return true;
}

// A sparse source: each data extent to the same offset of the target, the holes
// left unwritten, then the target's size set to the source's.
bool copy_extents(Copy& c, off_t size) {
    off_t from = 0;
    off_t at = 0;  // the target's position and, the target being empty, its size
    for (;;) {
        off_t start, end;
        const int k = next_data(c.in, from, size, &start, &end);
        if (k < 0) return c.fail(CopySide::read, errno);
        if (k == 0) break;
        if (d_lseek(c.in, start, SEEK_SET) < 0) return c.fail(CopySide::read, errno);
        if (start != at && d_lseek(c.out, start, SEEK_SET) < 0) return c.fail(CopySide::write, errno);
        const int64_t before = c.done.bytes;
        if (!copy_range(c, end - start)) return false;
        at = start + static_cast<off_t>(c.done.bytes - before);
        if (c.ended) {  // the source shrank: the copy is as long as what was there
            size = at;
            break;
        }
        from = end;
    }
    size = copy_end(c.in, size);
    if (at != size && d_ftruncate(c.out, size) < 0) return c.fail(CopySide::write, errno);
    return true;
}

} // namespace

bool sparse_source(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<int64_t>(st.st_blocks) * 512 < st.st_size;
}

off_t copy_end(int in, off_t size) {
    struct stat now;
    return d_fstat(in, &now) == 0 && now.st_size < size ? now.st_size : size;
}

bool copy_traced() { return Vletter('s', 5) || (Vchknull && Vlvl >= 3); }

CopyData copy_data(int in, int out, const struct stat& st, const Vframe* f, const char* to, bool wait_full) {
    // A file with a size is copied up to it, one without one (pipes, devices, /proc)
    // to its end. The kernel copies within one file system; across two its copy
    // is a splice, slower than the loop's reads and writes.
    const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
    struct stat target{};
    const bool one_fs = d_fstat(out, &target) == 0 && target.st_dev == st.st_dev;
    Copy c{in, out, f, nz(to), sized && one_fs && !no_kernel_copy ? Method::kernel : Method::readwrite, wait_full};
    c.done.target = target;
    if (sized && st.st_size >= readahead_from) d_fadvise_sequential(in);  // it is read once, in order
    if (!sized) {
        copy_range(c, -1);
    } else if (sparse_source(st) && S_ISREG(target.st_mode)) {
        copy_extents(c, st.st_size);  // holes only where the target can keep them
    } else {
        copy_range(c, st.st_size);
    }
    errno = c.done.err;
    return c.done;
}

int next_data(int fd, off_t from, off_t size, off_t* start, off_t* end) {
    if (from >= size) return 0;
    const off_t data = d_lseek(fd, from, SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) return 0;  // nothing but a hole up to the end of the file
        if (errno != EINVAL && errno != ENOTSUP) return -1;
        *start = from;  // a file system that can't tell holes: all of it is data
        *end = size;
        return 1;
    }
    if (data >= size) return 0;
    off_t hole = d_lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
        if (errno != ENXIO) return -1;
        hole = size;  // the file shrank under the search: the rest counts as data
    }
    *start = data;
    *end = hole < size ? hole : size;
    return 1;
}

int d_fadvise_sequential(int fd) {
    const int r = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // gives its error, leaves errno
    V_TRACEL('s', 6, &Vf, "fadvise(%d,SEQUENTIAL)=%d", fd, r);
    return r;
}

off_t d_lseek(int fd, off_t off, int whence) {
    errno = 0;
    const off_t r = ::lseek(fd, off, whence);
    const int err = errno;
    V_TRACEL('s', 6, &Vf, "lseek(%d,%lld,%s)=%lld" VERR, fd, static_cast<long long>(off), whence_name(whence),
             static_cast<long long>(r), VERRARGS(err));
    errno = err;
    return r;
}

ssize_t d_copy_file_range(int in, int out, size_t n) {
    openfile* src = d_openfile(in);
    openfile* dst = d_openfile(out);
    if (src != nullptr) src->reads += 1;
    if (dst != nullptr) dst->writes += 1;
    errno = 0;
    const ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, n, 0);
    const int err = errno;
    V_TRACEL('s', 5, &Vf, "copy_file_range(%d,%d,%zu)=%zd" VERR, in, out, n, r, VERRARGS(err));
    if (r > 0) {
        if (src != nullptr) src->offset += static_cast<uint32_t>(r);
        if (dst != nullptr) dst->offset += static_cast<uint32_t>(r);
    }
    errno = err;
    return r;
}

} // namespace tulk
