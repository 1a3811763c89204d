// The workers of --jobs: threads that take batches of a directory's entries.
#include "driver/workers.h"

#include <fcntl.h>
#include <sys/statvfs.h>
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

// The entry of a batch's name number k, its text `name` written after the
// directory's path text in `path` (plen bytes, with its "/"): where a name
// that waited in a batch becomes an entry again.
WalkEntry batch_entry(const Batch& b, std::size_t k, const char* name, std::string& path, std::size_t plen,
                      int src, int tdir, dev_t dev, dev_t tdev) {
    path.resize(plen);
    path += name;
    return {{src, path.c_str() + plen, path.c_str()}, b.types[k], b.inos[k], dev, nullptr, tdir, tdev};
}

// The full way's target record, holding `text`; null where it can't grow.
Str* target_record(Str& target, const char* text) {
    const auto n = static_cast<int>(std::strlen(text));
    str_minstr(&target, n + 1, "target");
    if (target.v == nullptr) return nullptr;
    std::memcpy(target.v, text, static_cast<std::size_t>(n) + 1);
    target.l = n;
    return &target;
}

}  // namespace

int SharedDir::held() { return dirs_held.load(); }

void SharedDir::hold() { dirs_held.fetch_add(1); }

SharedDir::~SharedDir() {
    let_go();
    // Plain calls: the duplicates were never registered.
    for (const int fd : {after_src, after_dst, up})
        if (fd >= 0) ::close(fd);
}

void SharedDir::let_go() {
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
    if (!waits_) {
        std::string().swap(path);
        std::string().swap(target);
        std::vector<uint32_t>().swap(position);
    }
    let_go_ = true;
}

void SharedDir::park() {
    const std::lock_guard hold(lock_);
    parked_ = true;
    if (pending.load() == 0 && !let_go_) let_go();
}

bool SharedDir::unpark() {
    const std::lock_guard hold(lock_);
    parked_ = false;
    return !std::exchange(let_go_, false);
}

void SharedDir::batch_done() {
    const std::lock_guard hold(lock_);
    if (parked_ && pending.load() == 0 && !let_go_) let_go();
}

bool SharedDir::keep_texts() {
    const std::lock_guard hold(lock_);
    waits_ = true;
    return let_go_;
}

Workers::Workers(int n, WalkOps& ops)
    : ops_(ops),
      held_(serial_lock()),
      n_(static_cast<std::size_t>(n)),
      levels_(Vshare()),
      limit_(static_cast<std::size_t>(2 * n)),
      slots_(static_cast<std::size_t>(n)) {}

void Workers::start() {
    table_ = std::make_unique<SharedTable>([this] { Vadopt(levels_); });
    for (std::size_t i = 0; i < n_; ++i)
        threads_.emplace_back([this] {
            Vadopt(levels_);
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
        slots_ = std::clamp<std::size_t>(n, 1, n_);
    }
    queued_.notify_all();
}

std::size_t Workers::batch_size(std::size_t names) const {
    // While batches wait, a directory goes whole (up to 1,024 names), so that
    // the workers are in different directories, whose names the file system
    // makes one at a time; where none waits, the workers would idle: the
    // directory is shared among them all.
    const std::size_t share = in_queue_.load() > 0 ? names : names / n_ + 1;
    return std::min<std::size_t>(share, 1024);
}

namespace {

// Workers on one directory's batches at once: a file system makes one
// directory's names one at a time, under its lock. On tmpfs a flat directory of
// 100,000 files copied and removed in the same time by two or three workers as by
// eight or fifteen, which spent two to three times the processor time waiting.
constexpr int most_a_directory = 3;

}  // namespace

void Workers::submit(Batch b) {
    // The threads start with the first batch: a process of one thread keeps
    // the kernel's cheaper ways for its descriptors and memory, and a walk
    // with nothing to share (a chain) runs as by one thread.
    if (threads_.empty()) start();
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
    queued_.notify_all();  // the one that may take it may not be the first to wake
    // Let a worker that waits for the full way in between the walk's own steps.
    held_.unlock();
    held_.lock();
}

void Workers::wait(const SharedDir& d) {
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
    if (table_ != nullptr) table_->settle();  // the descriptors the workers let go of are closed
    held_.lock();
}

void Workers::drain() {
    held_.unlock();
    {
        std::unique_lock hold(queue_lock_);
        taken_.wait(hold, [this] { return queue_.empty() && busy_ == 0; });
    }
    if (table_ != nullptr) table_->settle();
    held_.lock();
}

void Workers::serve() {
    for (;;) {
        Batch b;
        {
            std::unique_lock hold(queue_lock_);
            // A worker beyond the slots waits: the descriptors are the others'.
            // It takes the first batch of a directory that has room for one more.
            std::size_t at = queue_.size();
            queued_.wait(hold, [this, &at] {
                if (stop_ && queue_.empty()) return true;
                if (busy_ >= slots_) return false;
                for (at = 0; at < queue_.size() && queue_[at].dir->working >= most_a_directory; ++at) {}
                return at < queue_.size();
            });
            if (queue_.empty()) return;
            b = std::move(queue_[at]);
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
            in_queue_.fetch_sub(1);
            ++b.dir->working;
            ++busy_;
        }
        taken_.notify_all();
        // A worker whose files went the direct way leaves for a table of its own
        // (where the operation allows it); one whose files all go the full way
        // stays where that runs.
        if (run(b) && ops_.own_tables()) table_->leave();
        names_out_.fetch_sub(b.types.size());
        std::shared_ptr<SharedDir> dir = std::move(b.dir);
        bool last;
        {
            const std::lock_guard hold(queue_lock_);
            last = dir->pending.fetch_sub(1) == 1;
            --dir->working;
            --busy_;
            ++finished_;
        }
        if (last) dir->batch_done();
        taken_.notify_all();
        queued_.notify_all();  // a slot is free, and room in the directory for whoever may take it
    }
}

bool Workers::run(Batch& b) {
    const SharedDir& d = *b.dir;
    std::string path = d.path;
    path += '/';
    const std::size_t plen = path.size();
    const std::size_t n = b.types.size();
    const char* name = b.names.data();
    std::size_t k = 0;
    Str target = NullStr;  // the full way's target record, grown under the serial lock
    auto next = [&] {
        name += std::strlen(name) + 1;
        ++k;
    };
    auto entry = [&](int src, int dst) {
        return batch_entry(b, k, name, path, plen, src, dst >= 0 ? dst : AT_FDCWD, d.dev, d.tdev);
    };
    auto full = [&](WalkEntry& e) {
        const std::lock_guard hold(serial_lock());
        std::vector<uint32_t> position = d.position;
        position.push_back(b.index[k]);
        Vposition = &position;
        if (d.has_target) e.tp = target_record(target, d.target.c_str());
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
            while (k < n) {
                WalkEntry e = entry(d.src, d.dst);
                if (ops_.direct(e, d.state)) {
                    done_direct();
                    direct = true;
                } else {
                    full(e);
                }
                next();
            }
        });
    if (target.m != 0) {
        const std::lock_guard hold(serial_lock());
        str_zapsm(&target, "target");
    }
    return direct;
}

namespace {

// A directory's entries go to the workers only where there is work to share:
// a batch of files worth handing over. The rest go at once on the walk's
// thread, so that a chain, or a tree whose directories hold a file or two,
// does not pay for the hand-over and back at every level. Fewer files a
// directory than this were slower shared out on tmpfs (a chain of 8 files a
// level: rm -r 1.6 times its time by one thread), and so was a file a
// directory beside two directories (a binary tree: cp -r 1.4 times): the
// walk goes into the directories itself, whatever their number.
constexpr std::size_t share_files_from = 16;

// A worker at work: a file's four.
constexpr long worker_needs = 4;

// What the process may open beyond what it holds as the walk starts and what
// the walk needs at least is shared out: the levels it keeps open, the
// workers' files, the directories handed to them (two descriptors each) and
// those whose work after their entries waits (three). Under a low limit the
// walk keeps fewer levels open, fewer workers work at once, or the walk goes by
// one thread; it waits for descriptors, never fails for want of one.
WorkersSink::Room descriptor_room(std::size_t workers) {
    long spare = spare_descriptors();
    WorkersSink::Room r;
    if (spare < 0) return r;
    const long most_kept = static_cast<long>(most_kept_levels);
    r.keep = static_cast<std::size_t>(std::clamp(spare / 8, 0L, most_kept));
    spare -= 2 * static_cast<long>(r.keep);
    // A worker is worth its files only with a directory or two to work in.
    r.slots =
        static_cast<std::size_t>(std::clamp(spare / (worker_needs + 4), 0L, static_cast<long>(workers)));
    spare -= worker_needs * static_cast<long>(r.slots);
    r.handed = static_cast<int>(std::clamp(spare / 3, 0L, 64L));
    r.deferred = static_cast<std::size_t>(std::clamp((spare - 2 * r.handed) / 3, 0L, 32L));
    if (r.slots == 0 || r.handed == 0) r.slots = 0;
    return r;
}

// Plain duplicates for the workers and for work that waits, never registered.
int dup_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

WorkersSink::WorkersSink(Workers& pool, WalkOps& ops)
    : pool_(&pool), ops_(ops), room_(descriptor_room(pool.size())) {
    // Short of descriptors for the workers: the walk goes on by one thread.
    if (room_.slots == 0) pool_ = nullptr;
    else pool_->set_slots(room_.slots);
}

std::size_t WorkersSink::levels_kept() const { return room_.keep; }

void WorkersSink::begin(uint32_t arg) {
    key_.assign(1, arg);
    levels_.emplace_back();
    if (pool_ != nullptr) Vposition = &key_;
}

void WorkersSink::end() {
    if (pool_ == nullptr) return;
    while (!waiting_.empty()) {
        run_ready();
        if (!waiting_.empty()) pool_->wait_any();
    }
    pool_->drain();
    Vposition = nullptr;
}

void WorkersSink::listed(std::size_t dirs, std::size_t files) {
    Level& l = levels_.back();
    l.names = dirs + files;
    l.shared = pool_ != nullptr && files >= share_files_from;
}

void WorkersSink::at(uint32_t index) {
    key_.resize(levels_.size() + 1);
    key_.back() = index;
}

void WorkersSink::down() {
    // What the workers are to have of this level goes to them now, where the
    // order allows (else the names wait in the level's batch, to go whole as
    // the walk leaves it); once they are done with it, the walk holds no
    // descriptors or texts for it below.
    Level& l = levels_.back();
    if (!ops_.in_order() && !l.open.types.empty()) submit(l);
    if (l.dir != nullptr) {
        l.dir->park();
        l.ready = false;
    }
    levels_.emplace_back();
}

void WorkersSink::up() {
    levels_.pop_back();
    key_.resize(levels_.size() + 1);
}

void WorkersSink::entry(const WalkEntry& e, DirState* state) {
    Level& l = levels_.back();
    if (!l.shared) {
        if (!ops_.direct(e, state)) ops_.entry(e, state);
        else done_direct();
        return;
    }
    // The entry's path text is its directory's, a "/", and its name.
    const auto dir_len = static_cast<std::size_t>(e.src.name - e.src.path) - 1;
    const Here h{e.src.dir, e.tdir, e.dev, e.tdev, e.src.path, dir_len, e.tp != nullptr ? e.tp->v : nullptr,
                 state};
    prepare(l, h);
    l.open.names.append(e.src.name, std::strlen(e.src.name) + 1);
    l.open.types.push_back(e.type);
    l.open.inos.push_back(e.ino);
    l.open.index.push_back(key_.back());
    if (l.dir->src < 0) return run_here(l, h);
    if (!ops_.in_order() && l.open.types.size() >= pool_->batch_size(l.names)) submit(l);
}

// Gives the level's directory, as the workers see it, its descriptors and
// texts: the first time, or anew where they were let go while the walk was
// below it. Its descriptor stays -1 where none is free.
void WorkersSink::prepare(Level& l, const Here& h) {
    if (l.ready) return;
    l.ready = true;
    if (l.dir == nullptr) l.dir = std::make_shared<SharedDir>();
    SharedDir& d = *l.dir;
    if (d.unpark()) return;
    // While as many directories as there is room for hold descriptors, the
    // workers' progress gives them back (a parked one once its batches are done).
    while (SharedDir::held() >= room_.handed) {
        run_ready();
        pool_->wait_any();
        if (pool_->idle()) break;
    }
    // Duplicates of the level's own descriptors, which the walk may close before the workers are done.
    d.src = dup_fd(h.src);
    d.dst = h.tdir >= 0 ? dup_fd(h.tdir) : -1;
    if (d.src >= 0 && d.dst < 0 && h.tdir >= 0) {  // half of it is no use to them
        ::close(d.src);
        d.src = -1;
    }
    if (d.src >= 0) d.hold();
    d.dev = h.dev;
    d.tdev = h.tdev;
    d.path.assign(h.path, h.path_len);
    d.has_target = h.target != nullptr;
    if (d.has_target) d.target.assign(h.target);
    d.state = h.state;
    d.position.assign(key_.begin(), key_.begin() + static_cast<std::ptrdiff_t>(levels_.size()));
}

// No descriptor is free to hand the level's waiting names on: the walk does
// them itself, in their order, each at its place in the walk's order.
void WorkersSink::run_here(Level& l, const Here& h) {
    std::vector<uint32_t> position(key_.begin(), key_.begin() + static_cast<std::ptrdiff_t>(levels_.size()));
    position.push_back(0);
    const std::vector<uint32_t>* const was = Vposition;
    Vposition = &position;
    std::string path(h.path, h.path_len);
    path += '/';
    const std::size_t plen = path.size();
    Str target = NullStr;  // the full way's target record
    const char* name = l.open.names.data();
    for (std::size_t k = 0; k < l.open.types.size(); name += std::strlen(name) + 1, ++k) {
        position.back() = l.open.index[k];
        WalkEntry w = batch_entry(l.open, k, name, path, plen, h.src, h.tdir, h.dev, h.tdev);
        if (h.target != nullptr && (w.tp = target_record(target, h.target)) == nullptr) break;
        ops_.entry(w, h.state);
    }
    if (target.m != 0) str_zapsm(&target, "target");
    Vposition = was;
    l.open = Batch{};
}

// Hands the level's waiting names to the workers; the level holds what they need.
void WorkersSink::submit(Level& l) {
    l.open.dir = l.dir;
    pool_->submit(std::move(l.open));
    l.open = Batch{};
    if (!waiting_.empty()) run_ready();
}

// Hands the level's waiting names to the workers, or does them here where no
// descriptor is free for them.
void WorkersSink::flush(Level& l, const Here& h) {
    if (l.open.types.empty()) return;
    prepare(l, h);
    if (l.dir->src < 0) return run_here(l, h);
    submit(l);
}

void WorkersSink::finished(const WalkDir& d, std::unique_ptr<DirState> state) {
    Level& l = levels_.back();
    if (l.dir != nullptr) {
        const Here h{d.fd,
                     d.dst_fd >= 0 ? d.dst_fd : AT_FDCWD,
                     d.st->st_dev,
                     l.dir->tdev,
                     d.src.path,
                     std::strlen(d.src.path),
                     d.dst.name != nullptr ? d.dst.path : nullptr,
                     ops_.after_waits() ? state.get() : nullptr};
        flush(l, h);
        l.dir->park();  // its descriptors go once its batches are done, not with its work after them
        l.ready = false;
    }
    key_.resize(levels_.size() + 1);
    key_.back() = UINT32_MAX;  // after all of the directory's entries
    if (!defer(d, state)) ops_.after(d, state.get());
    key_.resize(levels_.size());
}

// With workers, a directory whose work after its entries must wait for them
// is left to be done once they are (run_ready); while too many wait, the walk
// waits here for this one. False when the work can be done now.
bool WorkersSink::defer(const WalkDir& d, std::unique_ptr<DirState>& state) {
    if (pool_ == nullptr || !ops_.after_waits()) return false;
    Level& l = levels_.back();
    auto ready = [&l] { return l.dir == nullptr || l.dir->ready(); };
    if (ready()) return false;
    auto wait = [&] {
        while (!ready()) {
            run_ready();
            if (!ready()) pool_->wait_any();
        }
        return false;
    };
    if (waiting_.size() >= room_.deferred) return wait();
    // Duplicates of what its work needs, which the walk closes as it goes on;
    // where none is free, the walk waits for this one as where no room is left.
    const bool top = d.src.dir == AT_FDCWD;
    const int src = dup_fd(d.fd);
    const int dst = d.dst_fd >= 0 ? dup_fd(d.dst_fd) : -1;
    const int up = top ? AT_FDCWD : dup_fd(d.src.dir);
    if (src < 0 || (dst < 0 && d.dst_fd >= 0) || (up < 0 && !top && d.src.dir >= 0)) {
        for (const int fd : {src, dst, up})
            if (fd >= 0) ::close(fd);
        return wait();
    }
    SharedDir& r = *l.dir;
    if (levels_.size() > 1) {
        std::shared_ptr<SharedDir>& above = levels_[levels_.size() - 2].dir;
        if (above == nullptr) above = std::make_shared<SharedDir>();
        r.parent = above;
        ++above->children;
    }
    r.owned = std::move(state);
    r.after_src = src;
    r.after_dst = dst;
    r.up = up;
    if (r.keep_texts()) {
        r.path.assign(d.src.path);
        r.has_target = d.dst.name != nullptr;
        if (r.has_target) r.target.assign(d.dst.path);
        r.position.assign(key_.begin(), key_.end() - 1);
    }
    r.name_at = static_cast<std::size_t>(d.src.name - d.src.path);
    r.st = *d.st;
    r.whole = d.whole && (top || up >= 0);
    waiting_.push_back(l.dir);
    return true;
}

// The work after its entries of a directory that waited for them.
void WorkersSink::after(SharedDir& d) {
    const Entry src{d.up, d.path.c_str() + d.name_at, d.path.c_str()};
    const Entry dst{AT_FDCWD, d.has_target ? d.target.c_str() : nullptr, d.target.c_str()};
    std::vector<uint32_t> position = d.position;
    position.push_back(UINT32_MAX);
    Vposition = &position;
    ops_.after({&Vf, src, d.after_src, &d.st, dst, d.after_dst, d.whole}, d.owned.get());
    Vposition = &key_;
    if (d.parent) --d.parent->children;
    // What it held goes now, as it would with the directory in a walk by one thread.
    d.owned.reset();
    d.parent.reset();
    for (int* fd : {&d.after_src, &d.after_dst, &d.up}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Does the work after their entries of the directories that waited and whose
// entries are all done now, children before their parents.
void WorkersSink::run_ready() {
    for (bool ran = true; ran;) {
        ran = false;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (!(*it)->ready()) continue;
            const std::shared_ptr<SharedDir> d = std::move(*it);
            waiting_.erase(it);
            after(*d);
            ran = true;
            break;
        }
    }
}

// A target short of inodes takes the directory only once the workers are
// done with what went before it, as one thread would make it: else it could
// take an inode that one of their files would have had, and the failures (and
// the status) would not be those of a walk by one thread.
void WorkersSink::making(int dir) {
    if (pool_ == nullptr || pool_->outstanding() == 0) return;
    struct statvfs fs;
    const std::size_t wanted = pool_->outstanding() + 4 * pool_->size() + 16;
    if (::fstatvfs(dir, &fs) == 0 && fs.f_files != 0 && fs.f_favail < wanted) {
        pool_->drain();
        run_ready();
    }
}

bool WorkersSink::give_back() {
    if (pool_ == nullptr) return false;
    pool_->drain();
    run_ready();
    return true;
}

namespace {

std::unique_ptr<Workers> workers;

}  // namespace

Workers* run_workers() { return workers.get(); }

void start_workers(WalkOps& ops) { workers = std::make_unique<Workers>(jobs, ops); }

void stop_workers() { workers.reset(); }

}  // namespace tulk
