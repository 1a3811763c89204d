// In-flight hidden names for the signals that end a run, and the syncs of
// whole file systems.
#include "sys/durable.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sys/fd.h"
#include "sys/fdcall.h"

namespace tulk {

namespace {

// A hidden name the handler may remove: free, being filled in, being made by
// its thread, or made.
enum : int { slot_free, slot_filling, slot_making, slot_made };
struct Slot {
    std::atomic<int> state{slot_free};
    std::atomic<pid_t> thread{0};
    int dir = -1;
    char name[NAME_MAX + 1] = {};
};
// One for each thread that may hold a new file at once, and more.
constexpr int slot_count = 16;
Slot slots[slot_count];
// Set by the handler: no new hidden name is made from then on.
std::atomic<bool> stopping{false};

// Removes every hidden name in flight, then ends the process as the signal
// would have: the disposition went back to the default on entry. A name that
// another thread is making is waited for (a second at most), for its call may
// finish after the removal.
void on_stop(int sig) {
    stopping.store(true);
    const pid_t self = ::gettid();
    for (Slot& s : slots) {
        for (int waited = 0; waited < 1000 && s.thread.load() != self; ++waited) {
            const int st = s.state.load();
            if (st != slot_filling && st != slot_making) break;
            const struct timespec ms { 0, 1000000 };
            ::nanosleep(&ms, nullptr);
        }
        const int st = s.state.load();
        if (st == slot_making || st == slot_made) ::unlinkat(s.dir, s.name, 0);
    }
    ::raise(sig);
}

// The handler for SIGINT and SIGTERM, installed with the first hidden name; a
// signal the process was started ignoring stays ignored.
void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int sig : {SIGINT, SIGTERM}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
            struct sigaction act {};
            act.sa_handler = on_stop;
            ::sigemptyset(&act.sa_mask);
            act.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(sig, &act, nullptr);
        }
    });
}

}  // namespace

InFlight& InFlight::operator=(InFlight&& other) noexcept {
    if (this != &other) {
        disarm();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void InFlight::prepare() { install(); }

void InFlight::arm(int dir, const char* name) {
    disarm();
    const std::size_t n = std::strlen(name);
    if (n > NAME_MAX) return;
    install();
    for (int i = 0; i < slot_count; ++i) {
        int expect = slot_free;
        if (!slots[i].state.compare_exchange_strong(expect, slot_filling)) continue;
        slots[i].dir = dir;
        std::memcpy(slots[i].name, name, n + 1);
        // Asked once a thread, not once a file: the tool never forks, so it stays true.
        thread_local const pid_t self = ::gettid();
        slots[i].thread.store(self);
        slots[i].state.store(slot_making);
        slot_ = i;
        // The run is being stopped: no name is made that the handler would not see.
        if (stopping.load()) {
            disarm();
            for (;;) ::pause();
        }
        return;
    }
}

void InFlight::made() {
    if (slot_ >= 0) slots[slot_].state.store(slot_made);
}

void InFlight::disarm() {
    if (slot_ < 0) return;
    slots[slot_].state.store(slot_free);
    slot_ = -1;
}

int start_writeback(int fd, bool wait) {
    const int e = errno;
    d_start_writeback(fd, wait);
    errno = e;
    return 0;
}

int settle_fs(int fd) { return d_syncfs(fd); }

int settle_paths(const char* const* paths, int count) {
    int failed = 0;
    std::vector<dev_t> done;
    auto settle = [&](const std::string& dir) {
        Fd fd(d_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        struct stat st;
        if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return;
        for (const dev_t d : done)
            if (d == st.st_dev) return;
        done.push_back(st.st_dev);
        if (d_syncfs(fd.get()) != 0) failed = errno;
    };
    for (int i = 0; i < count; ++i) {
        const char* p = paths[i];
        if (p == nullptr || *p == '\0') continue;
        const char* slash = std::strrchr(p, '/');
        settle(slash == nullptr ? std::string(".")
               : slash == p     ? std::string("/")
                                : std::string(p, slash - p));
        settle(p);  // a directory: its own file system, where something may be mounted
    }
    return failed;
}

}  // namespace tulk
