// Workers' own descriptor tables: leaving the process's one, taking its
// descriptors over, and running work in it for threads that left.
#include "driver/ownfds.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tulk {

namespace {

#ifndef PIDFD_THREAD
constexpr unsigned PIDFD_THREAD = 00000200;  // O_EXCL: the pidfd of a thread, not of its process
#endif

thread_local bool own_table = false;
SharedTable* run_table = nullptr;

// A handle on the table of thread tid, in the calling thread's table; -1 with errno.
int open_handle(pid_t tid) {
    int h = static_cast<int>(::syscall(SYS_pidfd_open, tid, PIDFD_THREAD));
    // A kernel without thread pidfds: the process's, which names its first thread's table.
    if (h < 0 && tid == ::getpid()) h = static_cast<int>(::syscall(SYS_pidfd_open, tid, 0U));
    return h;
}

thread_local int own_handle = -1;  // a thread that left: its handle on the shared table

}  // namespace

SharedTable::SharedTable() : tid_(::gettid()) {
    // A kernel (or a filter of calls) that does not hand descriptors over: no use.
    const int h = open_handle(tid_);
    if (h < 0) return;
    const int probe = static_cast<int>(::syscall(SYS_pidfd_getfd, h, h, 0U));
    if (probe >= 0) ::close(probe);
    ::close(h);
    usable_ = probe >= 0;
    if (usable_) run_table = this;
}

SharedTable::~SharedTable() {
    {
        const std::lock_guard hold(lock_);
        stop_ = true;
    }
    queued_.notify_all();
    if (server_.joinable()) server_.join();
    if (run_table == this) run_table = nullptr;
}

bool SharedTable::leave() {
    if (!usable() || own_table) return own_table;
    // The copy holds the standard three only: no other thread's file stays open by this table.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) != 0) return false;
    own_table = true;
    own_handle = open_handle(tid_);  // where it fails, take() does and the work goes by call()
    return true;
}

bool SharedTable::left() { return own_table; }

SharedTable* SharedTable::of_run() { return run_table; }

int SharedTable::take(int fd) const {
    if (own_handle >= 0) return static_cast<int>(::syscall(SYS_pidfd_getfd, own_handle, fd, 0U));
    const int h = open_handle(tid_);
    if (h < 0) return -1;
    const int got = static_cast<int>(::syscall(SYS_pidfd_getfd, h, fd, 0U));
    const int e = errno;
    ::close(h);
    errno = e;
    return got;
}

void SharedTable::queue(Job* job) {
    const std::lock_guard hold(lock_);
    ++posted_;
    jobs_.push_back(job);
    queued_.notify_one();
}

void SharedTable::run(Job& job) {
    std::unique_lock hold(lock_);
    jobs_.push_back(&job);
    queued_.notify_one();
    done_.wait(hold, [&job] { return job.done; });
}

void SharedTable::settle() {
    std::unique_lock hold(lock_);
    done_.wait(hold, [this] { return posted_ == 0; });
}

void SharedTable::serve() {
    std::unique_lock hold(lock_);
    for (;;) {
        queued_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        Job* job = jobs_.front();
        jobs_.pop_front();
        hold.unlock();
        job->run(job->fn);
        if (job->drop != nullptr) {
            job->drop(job->fn);
            delete job;
            hold.lock();
            if (--posted_ == 0) done_.notify_all();
            continue;
        }
        hold.lock();
        job->done = true;
        done_.notify_all();
    }
}

TakenDirs::TakenDirs(const SharedTable* table, int src, int dst) : src_(src), dst_(dst) {
    if (table == nullptr || !SharedTable::left()) return;
    owned_ = true;
    src_ = src >= 0 ? table->take(src) : -1;
    dst_ = dst >= 0 ? table->take(dst) : -1;
    ok_ = (src < 0 || src_ >= 0) && (dst < 0 || dst_ >= 0);
}

TakenDirs::~TakenDirs() {
    if (!owned_) return;
    if (src_ >= 0) ::close(src_);
    if (dst_ >= 0) ::close(dst_);
}

}  // namespace tulk
