// The workers of --jobs: threads that take batches of a directory's entries.
#include "driver/workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/direct.h"
#include "driver/ownfds.h"
#include "support/options.h"
#include "support/str.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

std::mutex& serial_lock() {
    static std::mutex lock;
    return lock;
}

namespace {
std::atomic<int> dirs_held{0};
}  // namespace

int BatchDir::held() { return dirs_held.load(); }

void BatchDir::hold() { dirs_held.fetch_add(1); }

BatchDir::~BatchDir() { let_go(); }

void BatchDir::let_go() {
    // Plain calls: the duplicates were never registered, and any thread may be
    // last; one in a table of its own has them closed in the process's.
    auto shut = [src = src, dst = dst] {
        if (src >= 0) {
            ::close(src);
            dirs_held.fetch_sub(1);
        }
        if (dst >= 0) ::close(dst);
    };
    if (SharedTable* table = SharedTable::of_run(); table != nullptr) table->post(shut);
    else shut();
    src = dst = -1;
    std::string().swap(path);
    std::string().swap(target);
    std::vector<uint32_t>().swap(position);
    let_go_ = true;
}

void BatchDir::park() {
    const std::lock_guard hold(lock_);
    parked_ = true;
    if (pending.load() == 0 && !let_go_) let_go();
}

bool BatchDir::unpark() {
    const std::lock_guard hold(lock_);
    parked_ = false;
    return !std::exchange(let_go_, false);
}

void BatchDir::batch_done() {
    const std::lock_guard hold(lock_);
    if (parked_ && pending.load() == 0 && !let_go_) let_go();
}

Workers::Workers(int n, WalkOps& ops)
    : ops_(ops),
      held_(serial_lock()),
      limit_(static_cast<std::size_t>(2 * n)),
      slots_(static_cast<std::size_t>(n)) {
    const Vlevels levels = Vshare();
    table_ = std::make_unique<SharedTable>([levels] { Vadopt(levels); });
    for (int i = 0; i < n; ++i)
        threads_.emplace_back([this, levels] {
            Vadopt(levels);
            serve();
        });
}

Workers::~Workers() {
    drain();
    {
        const std::lock_guard hold(queue_lock_);
        stop_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void Workers::set_slots(std::size_t n) {
    {
        const std::lock_guard hold(queue_lock_);
        slots_ = std::clamp<std::size_t>(n, 1, threads_.size());
    }
    queued_.notify_all();
}

std::size_t Workers::batch_size(std::size_t names) const {
    // While batches wait, a directory goes whole (up to 1,024 names), so that
    // the workers are in different directories, whose names the file system
    // makes one at a time; where none waits, the workers would idle: the
    // directory is shared among them all.
    const std::size_t share = in_queue_.load() > 0 ? names : names / threads_.size() + 1;
    return std::min<std::size_t>(share, 1024);
}

void Workers::submit(Batch b) {
    b.dir->pending.fetch_add(1);
    names_out_.fetch_add(b.types.size());
    std::unique_lock hold(queue_lock_);
    if (queue_.size() >= limit_) {
        held_.unlock();  // the workers may need the serial lock to empty the queue
        taken_.wait(hold, [this] { return queue_.size() < limit_; });
        hold.unlock();
        held_.lock();
        hold.lock();
    }
    queue_.push_back(std::move(b));
    in_queue_.fetch_add(1);
    hold.unlock();
    queued_.notify_one();
    // Let a worker that waits for the full way in between the walk's own steps.
    held_.unlock();
    held_.lock();
}

void Workers::wait(const BatchDir& d) {
    if (d.pending.load() == 0) return;
    held_.unlock();
    {
        std::unique_lock hold(queue_lock_);
        taken_.wait(hold, [&d] { return d.pending.load() == 0; });
    }
    held_.lock();
}

bool Workers::idle() {
    const std::lock_guard hold(queue_lock_);
    return queue_.empty() && busy_ == 0;
}

void Workers::wait_any() {
    held_.unlock();
    {
        std::unique_lock hold(queue_lock_);
        const std::size_t seen = finished_;
        taken_.wait(hold, [this, seen] { return finished_ != seen || (queue_.empty() && busy_ == 0); });
    }
    table_->settle();  // the descriptors the workers let go of are closed
    held_.lock();
}

void Workers::drain() {
    held_.unlock();
    {
        std::unique_lock hold(queue_lock_);
        taken_.wait(hold, [this] { return queue_.empty() && busy_ == 0; });
    }
    held_.lock();
}

void Workers::serve() {
    for (;;) {
        Batch b;
        {
            std::unique_lock hold(queue_lock_);
            // A worker beyond the slots waits: the descriptors are the others'.
            queued_.wait(hold, [this] { return stop_ || (!queue_.empty() && busy_ < slots_); });
            if (queue_.empty()) return;
            b = std::move(queue_.front());
            queue_.pop_front();
            in_queue_.fetch_sub(1);
            ++busy_;
        }
        taken_.notify_all();
        // A worker whose files went the direct way leaves for a table of its own;
        // one whose files all go the full way stays where that runs.
        if (run(b)) table_->leave();
        names_out_.fetch_sub(b.types.size());
        std::shared_ptr<BatchDir> dir = std::move(b.dir);
        bool last;
        {
            const std::lock_guard hold(queue_lock_);
            last = dir->pending.fetch_sub(1) == 1;
            --busy_;
            ++finished_;
        }
        if (last) dir->batch_done();
        taken_.notify_all();
        queued_.notify_one();  // a slot is free
    }
}

bool Workers::run(Batch& b) {
    const BatchDir& d = *b.dir;
    std::string path = d.path;
    const std::size_t plen = path.size();
    const std::size_t n = b.types.size();
    const char* name = b.names.data();
    std::size_t k = 0;
    Str target = NullStr;  // the full way's target record, grown under the serial lock
    auto next = [&] {
        name += std::strlen(name) + 1;
        ++k;
    };
    // Entry k, reached from the directories src and dst (-1: none).
    auto entry = [&](int src, int dst) {
        path.resize(plen);
        path += name;
        return WalkEntry{{src, path.c_str() + plen, path.c_str()},
                         b.types[k],
                         b.inos[k],
                         d.dev,
                         nullptr,
                         dst >= 0 ? dst : AT_FDCWD,
                         d.tdev};
    };
    auto full = [&](WalkEntry& e) {
        const std::lock_guard hold(serial_lock());
        std::vector<uint32_t> position = d.position;
        position.push_back(b.index[k]);
        Vposition = &position;
        if (d.has_target) {
            str_minstr(&target, static_cast<int>(d.target.size()) + 1, "target");
            if (target.v != nullptr) {
                std::memcpy(target.v, d.target.c_str(), d.target.size() + 1);
                target.l = static_cast<int>(d.target.size());
                e.tp = &target;
            }
        }
        ops_.entry(e, d.state);
        Vposition = nullptr;
    };
    // The direct way opens and closes in this thread's table, by its own
    // descriptors of the directories; the full way runs in the process's.
    const TakenDirs own(table_.get(), d.src, d.dst);
    int missed = 0;  // entries in a row that went the full way
    bool direct = false;
    for (; k < n && own.ok() && missed < 2; next()) {
        WalkEntry e = entry(own.src(), own.dst());
        if (ops_.direct(e, d.state)) {
            done_direct();
            missed = 0;
            direct = true;
            continue;
        }
        ++missed;
        e = entry(d.src, d.dst);
        table_->call([&] { full(e); });
    }
    // The rest in the process's table, each by the direct way or the full: where
    // the full way takes them, one hand-over for them all.
    if (k < n)
        table_->call([&] {
            for (; k < n; next()) {
                WalkEntry e = entry(d.src, d.dst);
                if (ops_.direct(e, d.state)) {
                    done_direct();
                    direct = true;
                } else {
                    full(e);
                }
            }
        });
    if (target.m != 0) {
        const std::lock_guard hold(serial_lock());
        str_zapsm(&target, "target");
    }
    return direct;
}

namespace {

std::unique_ptr<Workers> workers;

}  // namespace

Workers* run_workers() { return workers.get(); }

void start_workers(WalkOps& ops) {
    if (jobs <= 1 || !recurse) return;
    // What a line of its own or an answer must follow in order goes by one thread.
    const char* why = !direct_on ? "the trace, a log file or --verbose" : interact ? "the prompt" : nullptr;
    if (why != nullptr) {
        V_TRACE(2, &Vf, "One thread for %s, in spite of --jobs.", why);
        return;
    }
    workers = std::make_unique<Workers>(jobs, ops);
}

void stop_workers() { workers.reset(); }

}  // namespace tulk
