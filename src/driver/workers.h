// --jobs: the workers a walk hands its entries to, in batches of one
// directory's names, and the walk's sink that hands them over. An entry goes the direct way on the worker,
// where it can, with no lock; the full way, and everything the walk itself does, runs under the one serial
// lock, so that the run's state (the trace, the registry, the status) is only ever touched by one thread at a
// time.
#pragma once
#include <sys/stat.h>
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

// A directory whose work is shared out: its entries went to the workers, or
// its work after its entries waits for theirs (or for that of a directory
// below it). The workers read the first part; the rest is the walk's thread's.
struct SharedDir {
    // The walk has gone below the directory, or left it: once its batches are
    // done (now, or as the last one ends) the workers' descriptors are let
    // go, and its texts where no work after its entries waits for them, so
    // that a deep walk holds them for the levels that have work out, not for all.
    void park();
    // The walk hands it names again: false where what the workers need must be
    // given anew (descriptors, texts, position), as for a new one.
    bool unpark();
    // A worker has done one of its batches (counted down already): the last
    // one lets go of what a parked directory holds.
    void batch_done();
    // Its work after its entries is to wait: its texts stay; true where they
    // were let go and must be given anew.
    bool keep_texts();
    ~SharedDir();

    // Directories whose descriptors are held for the workers now, in all walks;
    // hold() counts one more, once its descriptors are duplicated.
    static int held();
    void hold();

    // For the workers: duplicates of its descriptors, closed with the plain
    // call by whichever thread lets go of them last, and its texts.
    int src = -1;        // the walked directory
    int dst = -1;        // its target directory, or -1
    dev_t dev = 0;       // the walked directory's device
    dev_t tdev = 0;      // the target directory's, 0 where not known
    std::string path;    // the walked directory's path text, without the "/" its entries follow
    std::string target;  // its target directory's name, "" without a target
    bool has_target = false;
    DirState* state = nullptr;       // the operation's, where its after() waits
    std::vector<uint32_t> position;  // the directory's place in the walk's order
    std::atomic<int> pending{0};     // batches not yet done
    int working = 0;                 // its batches being worked on (under the queue's lock)

    // Its work after its entries, once the walk has left it and that waits.
    std::shared_ptr<SharedDir> parent;  // told when this one's is done
    int children = 0;                   // its directories below whose work after their entries waits
    std::unique_ptr<DirState> owned;    // what the operation keeps of it
    int after_src = -1, after_dst = -1, up = -1;  // itself, its target, its parent (AT_FDCWD at the top)
    std::size_t name_at = 0;                      // its name in the path text
    struct stat st {};
    bool whole = false;
    bool ready() const { return children == 0 && pending.load() == 0; }

private:
    void let_go();
    std::mutex lock_;  // what follows, between the walk and the last worker
    bool parked_ = false;
    bool let_go_ = true;  // the workers' descriptors and texts are gone (or were never given)
    bool waits_ = false;  // its work after its entries waits for its texts
};

// Names of one directory to be handed on, in the walk's order.
struct Batch {
    std::shared_ptr<SharedDir> dir;
    std::string names;  // each name and its NUL
    std::vector<unsigned char> types;
    std::vector<ino_t> inos;
    std::vector<uint32_t> index;  // each name's place in its directory's order
};

class Workers {
public:
    // n threads that serve `ops`, started with the first batch.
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
    void wait(const SharedDir& d);
    // Waits until every batch is done.
    void drain();
    // Waits until a batch is done, or none is left to be.
    void wait_any();
    // Names in a batch: enough to spread a directory over the workers, few enough to start soon.
    std::size_t batch_size(std::size_t names) const;
    std::size_t size() const { return n_; }
    // How many of them may work at once (each with a file's descriptors).
    void set_slots(std::size_t n);
    // Names handed on and not yet done.
    std::size_t outstanding() const { return names_out_.load(); }
    // No batch waits and none is being worked on.
    bool idle();

private:
    void start();
    void serve();
    // Whether any of its entries went the direct way.
    bool run(Batch& b);

    WalkOps& ops_;
    std::unique_lock<std::mutex> held_;  // the serial lock, for the thread that made the workers
    std::size_t n_;                      // threads, once started
    Vlevels levels_;                     // the trace levels they start with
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

// A walk by the workers: the entries of a directory with work to share go to
// them in batches, those of any other at once on the walk's thread, each
// failure with its place in the walk's order; a directory's work after its
// entries waits, where the operation's must, for all of theirs. Short of
// descriptors for the workers, everything goes as in a walk by one thread.
class WorkersSink : public WalkSink {
public:
    WorkersSink(Workers& pool, WalkOps& ops);
    std::size_t levels_kept() const override;
    void begin(uint32_t arg) override;
    void end() override;
    void listed(std::size_t dirs, std::size_t files) override;
    void at(uint32_t index) override;
    void down() override;
    void up() override;
    void entry(const WalkEntry& e, DirState* state) override;
    void finished(const WalkDir& d, std::unique_ptr<DirState> state) override;
    void making(int dir) override;
    bool give_back() override;

    // What the process may open beyond what it holds as the walk starts, shared
    // out (workers.cpp).
    struct Room {
        std::size_t keep = most_kept_levels;  // levels kept open above the one being walked
        std::size_t slots = 64;               // workers that may work at once; 0: the walk goes by one thread
        int handed = 64;                      // directories with descriptors held for the workers
        std::size_t deferred = 32;            // directories whose work after their entries waits
    };

private:
    // One level of the walk, as the workers see it.
    struct Level {
        bool shared = false;             // its entries go to the workers
        std::size_t names = 0;           // in its listing
        std::shared_ptr<SharedDir> dir;  // once some of its work is shared out
        bool ready = false;              // dir holds what the workers need, and the walk is in it
        Batch open;                      // the names that wait to go to them
    };
    // The directory the walk is in, as it is now.
    struct Here {
        int src;
        int tdir;  // AT_FDCWD where it has no target directory open
        dev_t dev, tdev;
        const char* path;      // its path text ...
        std::size_t path_len;  // ... up to its own name's end
        const char* target;    // its target text, null without a target
        DirState* state;
    };
    void prepare(Level& l, const Here& h);
    void run_here(Level& l, const Here& h);
    void submit(Level& l);
    void flush(Level& l, const Here& h);
    bool defer(const WalkDir& d, std::unique_ptr<DirState>& state);
    void after(SharedDir& d);
    void run_ready();

    Workers* pool_;  // null where the walk goes by one thread
    WalkOps& ops_;
    Room room_;
    std::vector<Level> levels_;
    std::vector<uint32_t> key_;                        // the place in the walk's order of the work at hand
    std::vector<std::shared_ptr<SharedDir>> waiting_;  // directories whose work after their entries waits
};

// The workers of the run, where --jobs asked for them and the run allows
// them; null for a walk by one thread.
Workers* run_workers();
// Starts the run's workers for the operation's walks (the run has decided it may).
void start_workers(WalkOps& ops);
// Ends them, every batch done.
void stop_workers();

}  // namespace tulk
