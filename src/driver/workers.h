// --jobs: the workers a walk hands its entries to, in batches of one
// directory's names. An entry goes the direct way on the worker, where it can,
// with no lock; the full way, and everything the walk itself does, runs under
// the one serial lock, so that the run's state (the trace, the registry, the
// status) is only ever touched by one thread at a time.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/walk.h"

namespace tulk {

class SharedTable;

// The lock of everything that is not the direct way. The walk holds it while
// it runs, and lets go only where it waits.
std::mutex& serial_lock();

// A directory whose entries went to the workers: its descriptors (duplicates,
// closed with the plain call by whichever thread lets go of them last), texts,
// and the count of its batches not yet done.
struct BatchDir {
    // The walk has gone below the directory: once its batches are done (now,
    // or as the last one ends) its descriptors and texts are let go, so that a
    // deep walk holds them for the levels that have work out, not for all.
    void park();
    // The walk hands it names again: false where what park() let go must be
    // given anew (descriptors, texts, position).
    bool unpark();
    // A worker has done one of its batches (counted down already): the last
    // one lets go of what a parked directory holds.
    void batch_done();
    ~BatchDir();

    // Directories whose descriptors are held for the workers now, in all walks;
    // hold() counts one more, once its descriptors are duplicated.
    static int held();
    void hold();

    int src = -1;        // the walked directory
    int dst = -1;        // its target directory, or -1
    dev_t dev = 0;       // the walked directory's device
    dev_t tdev = 0;      // the target directory's, 0 where not known
    std::string path;    // the walked directory's path text, with its "/"
    std::string target;  // its target directory's name, "" without a target
    bool has_target = false;
    DirState* state = nullptr;       // the operation's, where its after() waits
    std::vector<uint32_t> position;  // the directory's place in the walk's order
    std::atomic<int> pending{0};     // batches not yet done

private:
    void let_go();
    std::mutex lock_;  // parked_ and let_go_, between the walk and the last worker
    bool parked_ = false;
    bool let_go_ = false;  // the descriptors and texts are gone
};

// Names of one directory to be handed on, in the walk's order.
struct Batch {
    std::shared_ptr<BatchDir> dir;
    std::string names;  // each name and its NUL
    std::vector<unsigned char> types;
    std::vector<ino_t> inos;
    std::vector<uint32_t> index;  // each name's place in its directory's order
};

class Workers {
public:
    // Starts n threads that serve `ops`.
    Workers(int n, WalkOps& ops);
    // Waits for every batch, then ends the threads.
    ~Workers();  // out of line: SharedTable is whole there
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Hands a batch on; while too many wait already, waits. The thread that
    // made the workers holds the serial lock from then on, and lets go of it
    // only while it waits, and for a moment after each batch.
    void submit(Batch b);
    // Waits until every batch of the directory is done.
    void wait(const BatchDir& d);
    // Waits until every batch is done.
    void drain();
    // Waits until a batch is done, or none is left to be.
    void wait_any();
    // Names in a batch: enough to spread a directory over the workers, few enough to start soon.
    std::size_t batch_size(std::size_t names) const;
    std::size_t size() const { return threads_.size(); }
    // How many of them may work at once (each with a file's descriptors).
    void set_slots(std::size_t n);
    // Names handed on and not yet done.
    std::size_t outstanding() const { return names_out_.load(); }
    // No batch waits and none is being worked on.
    bool idle();

private:
    void serve();
    // Whether any of its entries went the direct way.
    bool run(Batch& b);

    WalkOps& ops_;
    std::unique_lock<std::mutex> held_;  // the serial lock, for the thread that made the workers
    std::mutex queue_lock_;
    std::condition_variable queued_;  // a batch came, or the end
    std::condition_variable taken_;   // room came in the queue, or a batch was done
    std::deque<Batch> queue_;
    std::atomic<std::size_t> in_queue_{0};   // queue_.size(), for a look without the lock
    std::atomic<std::size_t> names_out_{0};  // names of the batches not yet done
    std::size_t limit_;                      // batches that may wait at once
    std::size_t busy_ = 0;                   // batches being worked on
    std::size_t slots_;                      // batches that may be worked on at once
    std::size_t finished_ = 0;               // batches done so far
    bool stop_ = false;
    std::unique_ptr<SharedTable> table_;  // each worker opens in a table of its own, where it can
    std::vector<std::thread> threads_;
};

// The workers of the run, where --jobs asked for them and the run allows
// them; null for a walk by one thread.
Workers* run_workers();
// Starts the run's workers for the operation's walks, or says at level 2 why
// the run goes by one thread.
void start_workers(WalkOps& ops);
// Ends them, every batch done.
void stop_workers();

}  // namespace tulk
