// An owned descriptor: closed through d_close on every way out, errno kept.
#pragma once
#include <unistd.h>

#include <cerrno>

#include "sys/fdcall.h"

namespace tulk {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now: d_close's result, with errno telling why it failed. A
    // target's close is where a late write error shows.
    int close() { return fd_ >= 0 ? d_close(release()) : 0; }
    // Closes without a word: errno stays what the failure before it made it.
    void reset() {
        if (fd_ < 0) return;
        const int e = errno;
        d_close(release());
        errno = e;
    }

private:
    int fd_ = -1;
};

// An owned descriptor closed with the plain call, untraced: for the lean ways
// of a walk, which any thread may take.
class PlainFd {
public:
    explicit PlainFd(int fd = -1) : fd_(fd) {}
    ~PlainFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    PlainFd(const PlainFd&) = delete;
    PlainFd& operator=(const PlainFd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; the result of a written file's close tells whether all of it is there.
    int close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

}  // namespace tulk
