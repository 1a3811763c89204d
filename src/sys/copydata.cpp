// The data copy: the kernel copies where it will, a read and write loop with one
// kept buffer does the rest (across file systems it is as fast as a pipe and
// steadier), data extents only for a sparse source.
#include "sys/copydata.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "display/progress.h"
#include "support/errs.h"
#include "support/options.h"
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
// A thread of the lean way has a buffer of its own, got on its first loop
// copy (not at start-up: most runs never need one) and given back when it ends.
struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
};
thread_local std::unique_ptr<char, FreeBuffer> direct_buf;

char* direct_buffer() {
    if (!direct_buf) direct_buf.reset(static_cast<char*>(std::aligned_alloc(page, copybuf_size)));
    return direct_buf.get();
}

char* page_aligned(void* block) {
    if (block == nullptr) return nullptr;
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1));
}

// The most one kernel copy is asked for (the kernel moves at most about 2 GiB a call).
constexpr int64_t kernel_chunk = int64_t{1} << 30;
constexpr int64_t progress_chunk = int64_t{64} << 20;
// A target to be synced has its writeback started after each this many bytes.
constexpr int64_t write_behind_step = int64_t{8} << 20;

// A source this large is read ahead far, as a file read once in order.
constexpr off_t readahead_from = 1 << 20;

// Set when the kernel has no copy_file_range at all (ENOSYS): not asked again in this run.
std::atomic<bool> no_kernel_copy = false;

// Pairs of devices the kernel would not copy between (EXDEV), asked once by
// each thread. Two devices may still be one file system (a btrfs subvolume has
// a device number of its own), where the kernel shares the blocks.
struct DevPair {
    dev_t from, to;
};
thread_local std::vector<DevPair> refused_pairs;

bool kernel_may_copy(dev_t from, dev_t to) {
    if (no_kernel_copy || reflink == reflink_never) return false;  // never: it may share the blocks
    if (from == to) return true;
    for (const DevPair& p : refused_pairs)
        if (p.from == from && p.to == to) return false;
    return true;
}

// The calls of a copy: the traced ones, or on the lean way the plain ones.
ssize_t read_in(bool direct, int fd, char* buf, int n) {
    return direct ? ::read(fd, buf, n) : d_read(fd, buf, n);
}
ssize_t write_out(bool direct, int fd, const char* buf, int n) {
    return direct ? ::write(fd, buf, n) : d_write(fd, buf, n);
}
ssize_t kernel_copy(bool direct, int in, int out, size_t n) {
    return direct ? ::copy_file_range(in, nullptr, out, nullptr, n, 0) : d_copy_file_range(in, out, n);
}
// Starts the writeback of n bytes of the target from `off`, waiting for none.
void write_behind(bool direct, int fd, int64_t off, int64_t n) {
    if (direct) ::sync_file_range(fd, off, n, SYNC_FILE_RANGE_WRITE);
    else d_write_behind(fd, off, n);
}
off_t seek(bool direct, int fd, off_t off, int whence) {
    return direct ? ::lseek(fd, off, whence) : d_lseek(fd, off, whence);
}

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
    const CopyPolicy& policy;
    Method method;
    DevPair devs;  // the source's device and the target's
    int chunk = policy.buffer != nullptr ? policy.chunk : copybuf_size;  // the bytes each read asks for
    char* buf = nullptr;        // the loop's buffer, once it is needed
    bool kernel_moved = false;  // the kernel has copied bytes of this file
    int64_t behind = 0;         // the bytes whose writeback was started
    bool ended = false;         // the source ended before the size it had
    int tries = 0;              // blocked attempts since the last progress
    int8_t on_disk = -1;        // the target is a regular file, where space can come free (-1: not asked)
    CopyData done = {0, 0, CopySide::none, {}};

    bool fail(CopySide side, int e) {
        done.side = side;
        done.err = e != 0 ? e : EIO;  // no progress and no reason is still a failure
        return false;
    }
    void moved(int64_t n) {
        done.bytes += n;
        tries = 0;
        if (progress_on) progress_bytes(n);
        if (policy.write_behind && done.bytes - behind >= write_behind_step) {
            write_behind(policy.direct, out, behind, done.bytes - behind);
            behind = done.bytes;
        }
    }
    // Whether a write that failed with e waits for space: a full disk or quota
    // under a policy that waits, for a regular file only. A device or FIFO that
    // says it is full (/dev/full) stays full: its copy fails at once.
    bool waits(int e) {
        if ((e != ENOSPC && e != EDQUOT) || policy.full != OnFull::wait || policy.direct) return false;
        if (on_disk < 0) {
            struct stat st = done.target;  // asked before the copy where the kernel's way was open
            if (st.st_ino == 0 && d_fstat(out, &st) != 0) st.st_mode = S_IFREG;  // unknown: wait as ever
            on_disk = S_ISREG(st.st_mode) ? 1 : 0;
            errno = e;
        }
        return on_disk == 1;
    }
    // The disk or quota is full: wait a second, saying so on all attempts but every tenth.
    void blocked(int e) {
        if (tries % 10 != 0) V_TRACE(1, f, "Blocked writing \"%s\"" VERR, to, VERRARGS(e));
        ++tries;
        d_sleep(1);
    }
    // The loop's buffer: the policy's, else the engine's own, got on first use and kept.
    bool buffer() {
        if (buf != nullptr) return true;
        if (policy.buffer != nullptr) return (buf = policy.buffer) != nullptr;
        if (policy.direct) return (buf = direct_buffer()) != nullptr;
        if (copybuf == nullptr) copybuf = page_aligned(d_malloc(copybuf_size + page - 1, "copy buffer"));
        return (buf = copybuf) != nullptr;
    }
};

// Writes len bytes of the buffer: a short write is progress, a full disk a wait.
bool write_all(Copy& c, int len) {
    int off = 0;
    while (len > 0) {
        errno = 0;  // a short count leaves errno alone: let it show 0, not an old error
        const int w = static_cast<int>(write_out(c.policy.direct, c.out, c.buf + off, len));
        if (w >= len) {
            c.moved(w);
            return true;
        }
        const int e = errno;
        if (!c.policy.direct) V_TRACE(3, c.f, "Write gave %d < %d" VERR, w, len, VERRARGS(e));
        if (w > 0) {
            off += w;
            len -= w;
            c.moved(w);
            continue;
        }
        if (e == EINTR) continue;
        if (!c.waits(e)) return c.fail(CopySide::write, e);
        c.blocked(e);
    }
    return true;
}

// One kernel copy of at most `left` bytes. False after a failure or when the
// kernel won't (the loop goes on then); c.ended when the source ended first.
bool kernel_step(Copy& c, int64_t& left) {
    // With the progress shown, the kernel is asked for less at a time, so that the count moves.
    const int64_t chunk = progress_on ? progress_chunk : kernel_chunk;
    const int64_t want = left > chunk ? chunk : left;
    const ssize_t n = kernel_copy(c.policy.direct, c.in, c.out, static_cast<size_t>(want));
    if (n > 0) {
        c.kernel_moved = true;
        c.moved(n);
        left -= n;
        return true;
    }
    if (n == 0 && c.kernel_moved) {  // the source is shorter now than it was
        c.ended = true;
        return true;
    }
    // Nothing at all from a file with a size: a file system that can't, the loop asks.
    const int e = n == 0 ? 0 : errno;
    if (e == EINTR) return true;
    if ((e == ENOSPC || e == EDQUOT) && !c.waits(e)) return c.fail(CopySide::write, e);
    if (e == ENOSPC || e == EDQUOT) {
        V_TRACE(3, c.f, "Write gave %d < %lld" VERR, -1, static_cast<long long>(want), VERRARGS(e));
        c.blocked(e);
        return true;
    }
    // Refused (EXDEV, EINVAL, EOPNOTSUPP ...), or an error the loop will pin on
    // its side: read and write from here on, for the rest of this file.
    if (e == ENOSYS) no_kernel_copy = true;
    if (e == EXDEV && c.devs.from != c.devs.to) refused_pairs.push_back(c.devs);
    if (!c.policy.direct) V_TRACE(6, c.f, "Kernel copy to \"%s\" refused" VERR, c.to, VERRARGS(e));
    c.method = Method::readwrite;
    return true;
}

// Copies `left` bytes (all to the end when negative) from the descriptors'
// positions. With `exact` no read asks past them (an extent, or the kernel's
// way); else reads go on to the end of the file and what lies beyond the count
// is not written, so the trace of an unchanged file is that of reading it to
// its end. False after a failure; c.ended when the source ended first.
bool copy_range(Copy& c, int64_t left, bool exact) {
    for (;;) {
        if (left == 0 && (exact || c.method == Method::kernel)) return true;
        if (c.method == Method::kernel) {
            if (!kernel_step(c, left)) return false;
            if (c.ended) return true;
            continue;
        }
        if (!c.buffer()) return c.fail(CopySide::read, ENOMEM);
        const int want = exact && left >= 0 && left < c.chunk ? static_cast<int>(left) : c.chunk;
        const int r = static_cast<int>(read_in(c.policy.direct, c.in, c.buf, want));
        if (r == 0) {
            c.ended = left > 0;
            return true;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            return c.fail(CopySide::read, errno);
        }
        if (c.policy.say_reads) V_TRACE(6, c.f, "Got %d bytes.", r);  // never on the lean way
        const int put = left >= 0 && r > left ? static_cast<int>(left) : r;
        if (put == 0) return true;  // grown meanwhile: what it held is all in
        if (!write_all(c, put)) return false;
        if (left > 0) left -= put;
    }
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
        if (seek(c.policy.direct, c.in, start, SEEK_SET) < 0) return c.fail(CopySide::read, errno);
        if (start != at && seek(c.policy.direct, c.out, start, SEEK_SET) < 0)
            return c.fail(CopySide::write, errno);
        const int64_t before = c.done.bytes;
        if (!copy_range(c, end - start, true)) return false;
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

}  // namespace

bool sparse_source(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<int64_t>(st.st_blocks) * 512 < st.st_size;
}

namespace {

// The lean way's copy of a source that is no sparse file (its caller sees to
// that): the kernel's copy where it will, else the loop, no more than its size,
// no call beyond those that move the data.
CopyData copy_direct(int in, int out, const struct stat& st, const CopyPolicy& policy, bool sized) {
    const bool kernel = sized && kernel_may_copy(st.st_dev, policy.target_dev);
    const Method first = kernel ? Method::kernel : Method::readwrite;
    Copy c{in, out, nullptr, "", policy, first, {st.st_dev, policy.target_dev}};
    if (sized && st.st_size >= readahead_from) ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (progress_on && sized) progress_known(st.st_size);
    copy_range(c, sized ? st.st_size : -1, true);
    errno = c.done.err;
    return c.done;
}

// --reflink=always: the whole target shares the source's blocks in one call, or
// the copy fails with the kernel's reason (EOPNOTSUPP where the file system
// can't, EXDEV between two, EINVAL for what is no regular file).
CopyData share_whole(int in, int out, const struct stat& st, const CopyPolicy& policy, struct stat target) {
    const int r = policy.direct ? ::ioctl(out, FICLONE, in) : d_clone(in, out);
    const int e = r == 0 ? 0 : errno != 0 ? errno : EIO;
    const int64_t bytes = r == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    if (progress_on && bytes > 0) {
        progress_known(bytes);
        progress_bytes(bytes);
    }
    errno = e;
    return {bytes, e, e == 0 ? CopySide::none : CopySide::share, target};
}

}  // namespace

off_t copy_end(int in, off_t size) {
    struct stat now;
    return d_fstat(in, &now) == 0 && now.st_size < size ? now.st_size : size;
}

bool copy_traced() { return Vletter('s', 5) || (Vchknull && Vlvl >= 3); }

CopyData copy_data(int in, int out, const struct stat& st, const Vframe* f, const char* to,
                   const CopyPolicy& policy) {
    // A file with a size is copied up to it, one without one (pipes, devices, /proc)
    // to its end. The kernel copies where it will (within one file system, which
    // may span devices), else the loop does. The traced loop asks for the
    // target's status only where holes may be kept.
    const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
    if (reflink == reflink_always) {
        struct stat target {};
        if (!policy.direct && policy.kernel && d_fstat(out, &target) != 0) target = {};
        return share_whole(in, out, st, policy, target);
    }
    if (policy.direct) return copy_direct(in, out, st, policy, sized);
    const bool sparse = sparse_source(st);
    struct stat target {};
    const bool known = (policy.kernel || sparse) && d_fstat(out, &target) == 0;
    const bool kernel = policy.kernel && sized && known && kernel_may_copy(st.st_dev, target.st_dev);
    const Method first = kernel ? Method::kernel : Method::readwrite;
    Copy c{in, out, f, nz(to), policy, first, {st.st_dev, target.st_dev}};
    if (policy.kernel) c.done.target = target;
    if (policy.kernel && sized && st.st_size >= readahead_from)
        d_fadvise_sequential(in);  // read once, in order
    if (progress_on && sized) progress_known(st.st_size);
    if (!sized) {
        copy_range(c, -1, false);
    } else if (sparse && known && S_ISREG(target.st_mode)) {
        copy_extents(c, st.st_size);  // holes only where the target can keep them
    } else {
        copy_range(c, st.st_size, policy.kernel);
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

int d_clone(int in, int out) {
    openfile* src = d_openfile(in);
    openfile* dst = d_openfile(out);
    if (src != nullptr) src->reads += 1;
    if (dst != nullptr) dst->writes += 1;
    errno = 0;
    const int r = ::ioctl(out, FICLONE, in);
    const int err = errno;
    V_TRACEL('s', 5, &Vf, "ioctl(%d,FICLONE,%d)=%d" VERR, out, in, r, VERRARGS(err));
    errno = err;
    return r;
}

}  // namespace tulk
