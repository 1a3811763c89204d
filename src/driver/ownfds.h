// Descriptor tables of the workers' own. The process's one table takes a lock
// on every open and close of every thread: threads that open and close a file
// each in turn wait there for each other. A worker that leaves it opens and
// closes in a table of its own; what it needs of the process's table (a
// batch's directories) it takes over by pidfd_getfd, which hands over the same
// open file, no name looked up again; and what must run in the process's table
// (anything that uses the run's descriptors) it has run there by another thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tulk {

class SharedTable {
public:
    // A handle on the calling thread's table, and a thread in it that serves
    // call(); `setup` runs first on that thread. Not usable() where the kernel
    // has no handle to give (then every thread stays in the one table).
    template <class F>
    explicit SharedTable(F setup) : SharedTable() {
        if (usable())
            server_ = std::thread([this, setup] {
                setup();
                serve();
            });
    }
    ~SharedTable();
    SharedTable(const SharedTable&) = delete;
    SharedTable& operator=(const SharedTable&) = delete;

    bool usable() const { return usable_; }

    // Gives the calling thread a table of its own that holds only the standard
    // three and its handle on the shared one (opened there, so that the shared
    // table holds no handle). False, and the thread is where it was, where the
    // kernel refuses or the table is not usable.
    bool leave();
    // Whether the calling thread left the table by leave().
    static bool left();

    // A descriptor in the calling thread's table for `fd` of the shared one: a
    // duplicate with its own close-on-exec, or -1 with errno (also in a thread
    // that has not left).
    int take(int fd) const;

    // Runs fn() in the shared table and returns once it has run: at once where
    // the calling thread is in it, else on the serving thread.
    template <class F>
    void call(F&& fn) {
        if (!left()) {
            fn();
            return;
        }
        Job job{[](void* f) { (*static_cast<F*>(f))(); }, &fn, nullptr};
        run(job);
    }

    // Has fn() run in the shared table without waiting for it: at once where
    // the calling thread is in it, else soon on the serving thread.
    template <class F>
    void post(F fn) {
        if (!left()) {
            fn();
            return;
        }
        queue(new Job{[](void* f) { (*static_cast<F*>(f))(); }, new F(std::move(fn)),
                      [](void* f) { delete static_cast<F*>(f); }});
    }
    // Waits until all that was posted has run.
    void settle();
    // The table of the run's workers, while there is one: null outside.
    static SharedTable* of_run();

private:
    SharedTable();
    struct Job {
        void (*run)(void*);
        void* fn;
        void (*drop)(void*);  // a posted job's: deletes fn, once it has run
        bool done = false;
    };
    void run(Job& job);
    void queue(Job* job);
    void serve();

    pid_t tid_;            // the thread that made the table, whose table it is
    bool usable_ = false;  // the kernel hands its descriptors over
    std::mutex lock_;
    std::condition_variable queued_, done_;
    std::deque<Job*> jobs_;
    std::size_t posted_ = 0;  // posted jobs not yet run
    bool stop_ = false;
    std::thread server_;
};

// A batch's directories as the calling thread sees them: the shared table's
// own descriptors where it is in it, else duplicates taken over for the
// batch and closed at its end. ok() is false where one could not be taken:
// the batch's work then goes by call().
class TakenDirs {
public:
    TakenDirs(const SharedTable* table, int src, int dst);
    ~TakenDirs();
    TakenDirs(const TakenDirs&) = delete;
    TakenDirs& operator=(const TakenDirs&) = delete;

    bool ok() const { return ok_; }
    int src() const { return src_; }
    int dst() const { return dst_; }

private:
    int src_, dst_;
    bool owned_ = false;  // src_ and dst_ are this thread's duplicates
    bool ok_ = true;
};

}  // namespace tulk
