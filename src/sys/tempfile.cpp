// A new file written without the target's name and renamed over it when complete,
// so that a failed or killed copy never leaves a partial file under that name.
#include "sys/tempfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "support/errs.h"
#include "support/options.h"
#include "sys/durable.h"
#include "sys/fd.h"
#include "sys/fdcall.h"
#include "sys/meta.h"
#include "sys/rename.h"
#include "sys/status.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// How often a hidden name is drawn again when one of that name is there already.
constexpr int name_tries = 100;

// Whether linkat may name a file by its descriptor alone (AT_EMPTY_PATH), which
// takes the right to read any directory's entries (root's): tried while it works.
// Asked once a run, not once a file; any thread may learn that it does not work.
std::atomic<bool> by_descriptor{::geteuid() == 0};

// Whether an unnamed file can be given a name later: by its descriptor, or
// through /proc/self/fd. /proc is asked for every file: a process may lose it
// (a chroot) while it runs.
bool can_name_unnamed() {
    return by_descriptor.load(std::memory_order_relaxed) || ::access("/proc/self/fd", X_OK) == 0;
}

// An unnamed file is not made there: the file system (EOPNOTSUPP) or the kernel
// (EISDIR, EINVAL) doesn't know O_TMPFILE.
bool unnamed_refused(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }

// Eight letters that no other run is likely to draw: a random start drawn once
// a thread, then a step for every name (a name that is taken is drawn again).
void draw_suffix(char out[9]) {
    thread_local uint64_t next = [] {
        uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<uint64_t>(::gettid()) * 2654435761u ^ static_cast<uint64_t>(::time(nullptr));
        return seed;
    }();
    next = next * 6364136223846793005u + 1442695040888963407u;
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t x = next;
    for (int i = 0; i < 8; ++i, x /= sizeof letters - 1) out[i] = letters[x % (sizeof letters - 1)];
    out[8] = '\0';
}

// The part of a path text up to and including its last slash ("" for a plain name).
std::string dir_text(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string() : std::string(path, static_cast<size_t>(slash - path + 1));
}

}  // namespace

void hidden_name(char (&out)[NAME_MAX + 1], const char* last) {
    char suffix[9];
    draw_suffix(suffix);
    constexpr int keep = NAME_MAX - 1 - 1 - 8;
    std::snprintf(out, sizeof out, ".%.*s.%s", keep, last, suffix);
}

// Finds the target's directory and its last field there. 0, or -1 with errno.
int TempFile::resolve(const Entry& target) {
    InFlight::prepare();
    path_ = nz(target.path);
    const char* slash = std::strrchr(target.name, '/');
    if (slash == nullptr) {
        at_ = target.dir;
        last_ = target.name;
        return 0;
    }
    // The directory is resolved once; every later call is relative to it.
    const std::string dir(target.name, slash == target.name ? 1 : static_cast<size_t>(slash - target.name));
    const std::string text = dir_text(path_.c_str());
    dir_ = Fd(d_openat(Entry{target.dir, dir.c_str(), text.empty() ? "." : text.c_str()},
                       O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir_.ok()) return -1;
    at_ = dir_.get();
    last_ = slash + 1;
    return 0;
}

// Draws hidden names until `make` makes a file under one (it gives 0 or a
// descriptor, or -1 with errno); a name that is taken is drawn again.
template <class Make>
int TempFile::claim(Make make) {
    for (int i = 0; i < name_tries; ++i) {
        name_it();
        // Armed before the name is made: a signal comes most often as a call returns.
        flight_.arm(at_, hidden_.c_str());
        const int r = make();
        if (r >= 0) {
            flight_.made();
            return r;
        }
        flight_.disarm();
        hidden_.clear();  // not ours: never removed
        if (errno != EEXIST) break;
    }
    return -1;
}

Expected<TempFile> TempFile::make(const Entry& target, const Entry& from, const struct stat& st) {
    TempFile t;
    if (t.resolve(target) != 0 || t.claim([&] { return make_special(from, st, t.made()); }) < 0)
        return Failure{errno};
    return t;
}

Expected<TempFile> TempFile::link(const Entry& target, const Entry& from, bool symbolic) {
    TempFile t;
    const auto made = [&] { return symbolic ? d_symlinkat(from.path, t.made()) : d_linkat(from, t.made()); };
    if (t.resolve(target) != 0 || t.claim(made) < 0) return Failure{errno};
    return t;
}

Expected<TempFile> TempFile::create(const Entry& target, int mode) {
    TempFile t;
    if (t.resolve(target) != 0) return Failure{errno};
    if (can_name_unnamed()) {
        t.fd_ = Fd(d_openat(Entry{t.at_, ".", t.path_.c_str()}, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (t.fd_.ok()) return t;
        if (!unnamed_refused(errno)) return Failure{errno};
    }
    // A file system without unnamed files: a hidden name of its own from the start.
    const int fd = t.claim([&] { return d_openat(t.made(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
    if (fd < 0) return Failure{errno};
    t.fd_ = Fd(fd);
    return t;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        dir_ = std::move(other.dir_);
        at_ = std::exchange(other.at_, -1);
        last_ = std::move(other.last_);
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        hidden_ = std::move(other.hidden_);
        hidden_path_ = std::move(other.hidden_path_);
        flight_ = std::move(other.flight_);
        settle_ = other.settle_;
        synced_ = other.synced_;
        other.hidden_.clear();  // the file is this one's now: the other removes nothing
    }
    return *this;
}

int name_unnamed_file(int fd, const Entry& to) {
    int e = 0;
    int r = -1;
    if (by_descriptor.load(std::memory_order_relaxed)) {  // the descriptor itself: no path to look up
        errno = 0;
        r = ::linkat(fd, "", to.dir, to.name, AT_EMPTY_PATH);
        e = errno;
        V_TRACE(6, &Vf, "link(%d,\"%s\")=%d" VERR, fd, nz(to.path), r, VERRARGS(e));
        if (r != 0 && (e == ENOENT || e == EPERM))
            by_descriptor.store(false, std::memory_order_relaxed);  // not permitted here
    }
    if (!by_descriptor.load(std::memory_order_relaxed)) {
        char proc[48];
        std::snprintf(proc, sizeof proc, "/proc/thread-self/fd/%d",
                      fd);  // the calling thread's table: a worker's may be its own
        errno = 0;
        r = ::linkat(AT_FDCWD, proc, to.dir, to.name, AT_SYMLINK_FOLLOW);
        e = errno;
        V_TRACE(6, &Vf, "link(\"%s\",\"%s\")=%d" VERR, proc, nz(to.path), r, VERRARGS(e));
    }
    errno = e;
    return r;
}

// Draws a hidden name beside the target: "." and the target's last field (cut
// where a name would grow too long), ".", eight random letters.
void TempFile::name_it() {
    char name[NAME_MAX + 1];
    hidden_name(name, last_.c_str());
    hidden_.assign(name);
    hidden_path_ = dir_text(path_.c_str()) + hidden_;
}

// Links the unnamed file to `name` in the directory. 0, or -1 with errno (EEXIST: taken).
int TempFile::link_unnamed(const char* name) {
    const std::string shown = dir_text(path_.c_str()) + name;
    return name_unnamed_file(fd_.get(), {at_, name, shown.c_str()});
}

// Gives the unnamed file a hidden name: a name can't be put over another one.
// 0, or -1 with errno.
int TempFile::name_unnamed() {
    int e = 0;
    for (int i = 0; i < name_tries; ++i) {
        name_it();
        flight_.arm(at_, hidden_.c_str());
        if (link_unnamed(hidden_.c_str()) == 0) {
            flight_.made();
            return 0;
        }
        e = errno;
        flight_.disarm();
        hidden_.clear();
        if (e != EEXIST) break;
    }
    errno = e;
    return -1;
}

// The directory that now holds the name, on stable storage (the descriptor
// the names are relative to may be one that can't be synced). 0, or -1 with errno.
int TempFile::sync_dir() {
    if (at_ >= 0) {
        const int how = ::fcntl(at_, F_GETFL);
        if (how != -1 && (how & O_PATH) == 0) return d_fsync(at_);
    }
    const std::string text = dir_text(path_.c_str());
    Fd dir(
        d_openat(Entry{at_, ".", text.empty() ? "." : text.c_str()}, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir.ok()) return -1;
    return d_fsync(dir.get());
}

int TempFile::sync_data() {
    if (synced_ || !fd_.ok()) return 0;
    if (d_fdatasync(fd_.get()) != 0) return -1;
    synced_ = true;
    return 0;
}

int TempFile::keep() { return name_as_target(0); }

int TempFile::keep_new() { return name_as_target(RENAME_NOREPLACE); }

int TempFile::name_as_target(unsigned flags) {
    if (!fd_.ok() && hidden_.empty()) {
        errno = EBADF;
        return -1;
    }
    const bool now = settle_ == Settle::now || sync_all;
    int e = 0;
    auto fail = [&] {
        e = errno;
        discard();
        errno = e;
        return -1;
    };
    // The data on stable storage before any name leads to it (and a late write error shows here).
    if (now && sync_data() != 0) return fail();
    // A name taken before the walk's sync: the data's writeback starts first.
    if (!now) start_writeback(fd_.get());
    if (hidden_.empty()) {
        // A free name is taken in one step: no hidden name for a kill to leave behind.
        if (link_unnamed(last_.c_str()) == 0) {
            if (fd_.close() != 0) {  // a late write error: what the name holds may not be whole
                e = errno;
                d_unlinkat(Entry{at_, last_.c_str(), path_.c_str()}, 0);
                discard();
                errno = e;
                return -1;
            }
            const int synced = now ? sync_dir() : 0;
            e = errno;
            discard();
            errno = synced == 0 ? 0 : e;
            return synced;
        }
        if (errno != EEXIST || (flags & RENAME_NOREPLACE) != 0) return fail();
        if (name_unnamed() != 0) return fail();
    }
    // What the rename replaces is lost: the new data goes to stable storage first.
    if (!now && sync_data() != 0) return fail();
    if (fd_.close() != 0) return fail();  // a late write error: the data may not be whole
    errno = 0;
    const int r = ::renameat2(at_, hidden_.c_str(), at_, last_.c_str(), flags);
    e = errno;
    V_TRACE(6, &Vf, m_renamev, hidden_path_.c_str(), path_.c_str(), r, VERRARGS(e));
    if (r != 0) {
        discard();
        errno = e;
        return -1;
    }
    hidden_.clear();
    flight_.disarm();
    // The directory is synced while its descriptor is still held.
    const int synced = now ? sync_dir() : 0;
    e = errno;
    discard();
    errno = synced == 0 ? 0 : e;
    return synced;
}

void TempFile::discard() {
    const int e = errno;
    fd_.reset();
    if (!hidden_.empty()) d_unlinkat(Entry{at_, hidden_.c_str(), hidden_path_.c_str()}, 0);
    hidden_.clear();
    flight_.disarm();
    dir_.reset();
    at_ = -1;
    errno = e;
}

}  // namespace tulk
