// The few calls a walk's entry makes on the lean way, in one table: the traced
// form (the d_ calls, their trace lines and the registry) or the plain one,
// which any thread may make. An operation is written once against the table;
// the run picks the form (run_calls), so the calls made are the same either way.
#pragma once
#include <sys/stat.h>

#include "sys/entry.h"

namespace tulk {

struct Calls {
    int (*openat)(const Entry& e, int flags, int mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    // fstatat: flags 0 follows a symbolic link, AT_SYMLINK_NOFOLLOW asks the link itself.
    int (*statat)(const Entry& e, struct stat* st, int flags);
    int (*link)(const Entry& from, const Entry& to);
    int (*symlink)(const char* text, const Entry& to);
    // renameat2 onto a free name only (RENAME_NOREPLACE): EEXIST where one is there.
    int (*rename_new)(const Entry& from, const Entry& to);
    int (*unlink)(const Entry& e, int flags);
    bool traced;
};

extern const Calls plain_calls;
extern const Calls traced_calls;

// A descriptor of the lean way, closed by the form that opened it.
class CallFd {
public:
    CallFd(const Calls& c, int fd) : c_(c), fd_(fd) {}
    ~CallFd() {
        if (fd_ >= 0) c_.close(fd_);
    }
    CallFd(const CallFd&) = delete;
    CallFd& operator=(const CallFd&) = delete;
    bool ok() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes it now: the result of a target's close tells whether all that was written is there.
    int close() {
        const int r = fd_ >= 0 ? c_.close(fd_) : 0;
        fd_ = -1;
        return r;
    }

private:
    const Calls& c_;
    int fd_;
};

// The plain form where the trace shows nothing of the run's calls, else the traced.
const Calls& run_calls();
// Picks the form for the run from its trace levels, once, before any worker starts.
void settle_calls(bool quiet);

}  // namespace tulk
