// The walk through its two sinks: a recording operation sees the same events,
// in the same order, whether one thread does every entry at once or the
// workers take the directories with work to share; each directory's work
// after its entries comes after all of them; a chain stays on the walk's thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/scratch.h"
#include "driver/sink.h"
#include "driver/walk.h"
#include "driver/workers.h"
#include "support/str.h"
#include "trace/report.h"

namespace {

using clitest::make_dir;
using clitest::write_file;

// An operation that makes each target directory and records every event: the
// ordered ones with their place in the walk's order (where the run has one),
// the direct way's (names beginning with "q") apart, as any thread may take them.
class Recorder : public tulk::WalkOps {
public:
    explicit Recorder(bool in_order) : in_order_(in_order) {}

    struct Event {
        std::vector<uint32_t> key;
        std::string what;
    };

    bool in_order() const override { return in_order_; }
    bool passes_over_backups() const override { return false; }
    bool after_waits() const override { return true; }

    std::unique_ptr<tulk::DirState> before(const tulk::WalkDir& d) override {
        if (d.dst.name != nullptr) ::mkdirat(d.dst.dir, d.dst.name, 0755);
        add("before " + std::string(d.src.path));
        return std::make_unique<tulk::DirState>();
    }

    bool direct(const tulk::WalkEntry& e, tulk::DirState*) override {
        if (std::strncmp(e.src.name, "q", 1) != 0) return false;
        const std::lock_guard hold(lock_);
        direct_.insert(e.src.path);  // the direct way has a target directory, never a target record
        done_.insert(e.src.path);
        return true;
    }

    void entry(const tulk::WalkEntry& e, tulk::DirState* state) override {
        if (state == nullptr) add("no state for " + std::string(e.src.path));
        add(describe(e));
        const std::lock_guard hold(lock_);
        done_.insert(e.src.path);
        threads_[parent_of(e.src.path)].insert(std::this_thread::get_id());
    }

    void after(const tulk::WalkDir& d, tulk::DirState* state) override {
        std::string what = "after " + std::string(d.src.path) + (d.whole ? " whole" : " not whole");
        if (state == nullptr) what += " without its state";
        struct stat st;
        if (::fstat(d.fd, &st) != 0 || st.st_ino != d.st->st_ino) what += " on another directory";
        {
            const std::lock_guard hold(lock_);
            for (const std::string& file : files_)
                if (parent_of(file) == d.src.path && !done_.contains(file)) what += " before " + file;
        }
        add(what);
    }

    // The ordered events, sorted by their place in the walk's order where they have one.
    std::vector<std::string> ordered() const {
        std::vector<Event> events = events_;
        std::stable_sort(events.begin(), events.end(),
                         [](const Event& a, const Event& b) { return a.key < b.key; });
        std::vector<std::string> out;
        for (const Event& e : events) out.push_back(e.what);
        return out;
    }
    const std::multiset<std::string>& by_direct() const { return direct_; }
    // The threads that did the full way of a directory's entries.
    const std::set<std::thread::id>& threads_of(const std::string& dir) { return threads_[dir]; }
    void expect_files(std::vector<std::string> files) { files_ = std::move(files); }

private:
    static std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

    // The entry, its target text, and whether both descriptors lead where the texts do.
    static std::string describe(const tulk::WalkEntry& e) {
        std::string s = "entry " + std::string(e.src.path);
        struct stat by_fd, by_path;
        if (::fstatat(e.src.dir, e.src.name, &by_fd, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::lstat(e.src.path, &by_path) != 0 || by_fd.st_ino != by_path.st_ino || by_fd.st_ino != e.ino)
            s += " (source out of place)";
        if (e.tp == nullptr) return s + " without a target";
        s += " into " + std::string(e.tp->v);
        if (::fstat(e.tdir, &by_fd) != 0 || ::stat(e.tp->v, &by_path) != 0 || by_fd.st_ino != by_path.st_ino)
            s += " (target out of place)";
        return s;
    }

    void add(std::string what) {
        const std::lock_guard hold(lock_);
        Event e;
        if (tulk::Vposition != nullptr) e.key = *tulk::Vposition;
        e.what = std::move(what);
        events_.push_back(std::move(e));
    }

    bool in_order_;
    std::mutex lock_;
    std::vector<Event> events_;
    std::multiset<std::string> direct_;
    std::set<std::string> done_;
    std::vector<std::string> files_;
    std::map<std::string, std::set<std::thread::id>> threads_;
};

// A tree with directories of every kind the workers' sink tells apart: many
// files, few files, two directories below, a chain of one file and one
// directory a level.
class WalkSink : public clitest::ScratchTest {
protected:
    void SetUp() override {
        auto file = [this](const std::string& rel) {
            write_file(p(rel), rel);
            files_.push_back(p(rel));
        };
        make_dir(p("t"));
        make_dir(p("out"));
        file("t/f");
        file("t/qf");
        make_dir(p("t/wide"));
        for (int i = 0; i < 40; ++i) file("t/wide/" + std::string(i % 3 ? "f" : "q") + std::to_string(i));
        make_dir(p("t/wide/a"));
        file("t/wide/a/g");
        make_dir(p("t/two"));
        for (const char* d : {"t/two/x", "t/two/y"}) {
            make_dir(p(d));
            file(std::string(d) + "/h");
            file(std::string(d) + "/qh");
        }
        std::string chain = "t/chain";
        for (int level = 0; level < 6; ++level) {
            make_dir(p(chain));
            file(chain + "/c");
            chain += "/d";
        }
    }

    // Walks t into out through one sink or the other.
    void walk(Recorder& ops, bool workers) {
        ops.expect_files(files_);
        const std::string out = p("out");
        tulk::Str tp = tulk::NullStr;
        ASSERT_NE(tulk::str_minstr(&tp, static_cast<int>(out.size()) + 1, "tp"), nullptr);
        std::memcpy(tp.v, out.c_str(), out.size() + 1);
        tp.l = static_cast<int>(out.size());
        if (workers) {
            tulk::Workers pool(4, ops);
            tulk::WorkersSink sink(pool, ops);
            tulk::walk_tree(p("t").c_str(), &tp, ops, sink, 1);
        } else {
            tulk::SerialSink sink(ops);
            tulk::walk_tree(p("t").c_str(), &tp, ops, sink, 1);
        }
        tulk::str_zapsm(&tp, "tp");
        tulk::Vposition = nullptr;
    }

    std::vector<std::string> files_;
};

TEST_F(WalkSink, BothSinksGiveTheSameEventsInTheSameOrder) {
    for (const bool in_order : {false, true}) {
        Recorder serial(in_order), shared(in_order);
        walk(serial, false);
        ASSERT_EQ(::system(("rm -rf " + p("out") + "/t").c_str()), 0);
        walk(shared, true);
        const std::vector<std::string> want = serial.ordered();
        EXPECT_EQ(shared.ordered(), want) << (in_order ? "in order" : "in any order");
        EXPECT_EQ(shared.by_direct(), serial.by_direct());
        // Every directory whole, after all of its entries, with its state, and every entry where it lies.
        const std::string all = ::testing::PrintToString(want);
        for (const char* fault : {"not whole", " before ", "without", "out of place", "another", "no state"})
            EXPECT_EQ(all.find(fault), std::string::npos) << fault << " in " << all;
        EXPECT_EQ(serial.by_direct().size(), 17u);
        EXPECT_EQ(std::count_if(want.begin(), want.end(),
                                [](const std::string& s) { return s.starts_with("entry"); }),
                  files_.size() - 17);
        // A chain's entries and those of the directories of a file or two stay
        // on the walk's thread; those of a wide directory go to the workers.
        const std::set<std::thread::id> here{std::this_thread::get_id()};
        for (const char* dir : {"t/chain/d/d", "t/wide/a", "t/two/x", "t"})
            EXPECT_EQ(shared.threads_of(p(dir)), here) << dir;
        EXPECT_FALSE(shared.threads_of(p("t/wide")).contains(std::this_thread::get_id()));
        ASSERT_EQ(::system(("rm -rf " + p("out") + "/t").c_str()), 0);
    }
}

}  // namespace
