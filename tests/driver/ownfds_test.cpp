// Workers' own descriptor tables: a thread that left the process's table
// holds none of its files but the standard three, takes a directory over as the
// same open file, and has work that needs the run's descriptors done in the
// process's table; the walks of workers that left it come to the same result.
#include "driver/ownfds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

using tulk::SharedTable;
using tulk::TakenDirs;

bool valid(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Runs fn on a new thread and waits for it.
template <class F>
void on_thread(F fn) {
    std::thread t(fn);
    t.join();
}

// The descriptors of the process's table: /proc/self names the first thread's.
int process_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
}

TEST(OwnFds, ALeftThreadHoldsOnlyTheStandardThreeAndWhatItTakes) {
    Scratch here;
    write_file(here.path("f"), "0123456789");
    write_file(here.path("g"), "other");
    const int before = ::open(here.path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 3);
    // Neither the table nor the threads that leave it hold a descriptor of the process's.
    const int held = process_descriptors();
    SharedTable table([] {});
    SKIP_IF(table.usable() ? "" : "the kernel hands no descriptor over (pidfd_getfd)");
    EXPECT_EQ(process_descriptors(), held);
    std::atomic<int> step{0};
    std::thread t([&] {
        EXPECT_TRUE(table.leave());
        EXPECT_TRUE(SharedTable::left());
        EXPECT_TRUE(valid(0) == (::fcntl(0, F_GETFD) >= 0) && valid(2));
        EXPECT_FALSE(valid(before)) << "the table of its own holds the process's file";
        const int taken = table.take(before);
        EXPECT_GE(taken, 0);
        // The same open file: a position set through one is seen through the other.
        EXPECT_EQ(::lseek(taken, 4, SEEK_SET), 4);
        EXPECT_NE(::fcntl(taken, F_GETFD) & FD_CLOEXEC, 0);
        ::close(taken);
        std::vector<int> mine;
        for (int i = 0; i < 20; ++i) mine.push_back(::open(here.path("g").c_str(), O_RDONLY | O_CLOEXEC));
        step.store(1);
        while (step.load() != 2) std::this_thread::yield();
        for (int fd : mine) ::close(fd);
    });
    while (step.load() != 1) std::this_thread::yield();
    // The twenty files the thread holds open are not in the process's table.
    EXPECT_EQ(process_descriptors(), held);
    EXPECT_EQ(::lseek(before, 0, SEEK_CUR), 4) << "the duplicate's position is the file's";
    step.store(2);
    t.join();
    EXPECT_FALSE(SharedTable::left());
    EXPECT_EQ(::lseek(before, 0, SEEK_CUR), 4) << "closing the duplicate closed nothing of the process's";
    ::close(before);
}

TEST(OwnFds, TakingWhatTheProcessDoesNotHoldFails) {
    SharedTable table([] {});
    SKIP_IF(table.usable() ? "" : "the kernel hands no descriptor over (pidfd_getfd)");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    on_thread([&] {
        ASSERT_TRUE(table.leave());
        errno = 0;
        EXPECT_EQ(table.take(fds[0]), -1);
        EXPECT_EQ(errno, EBADF);
        // A batch whose directory can't be taken goes by call(), in the process's table.
        const TakenDirs dirs(&table, fds[0], -1);
        EXPECT_FALSE(dirs.ok());
    });
}

TEST(OwnFds, CallRunsInTheProcesssTableOneAtATime) {
    Scratch here;
    write_file(here.path("f"), "data");
    std::atomic<int> setups{0};
    SharedTable table([&] { setups.fetch_add(1); });
    SKIP_IF(table.usable() ? "" : "the kernel hands no descriptor over (pidfd_getfd)");
    std::atomic<int> ready{0};
    int late = -1;  // opened by the process's table after every thread left
    std::atomic<bool> opened{false};
    int count = 0;                               // touched only in call(): one at a time
    std::atomic<int> seen_late{0}, own_late{0};  // seen in call(), seen in the thread's own table
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            ASSERT_TRUE(table.leave());
            ready.fetch_add(1);
            while (!opened.load()) std::this_thread::yield();
            if (valid(late)) own_late.fetch_add(1);
            for (int i = 0; i < 200; ++i)
                table.call([&] {
                    EXPECT_FALSE(SharedTable::left());
                    if (valid(late)) seen_late.fetch_add(1);
                    ++count;
                });
        });
    while (ready.load() < 8) std::this_thread::yield();
    late = ::open(here.path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(late, 0);
    opened.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(count, 8 * 200);
    EXPECT_EQ(seen_late.load(), 8 * 200);
    EXPECT_EQ(setups.load(), 1);
    ::close(late);
    // A thread in the process's table runs the work itself.
    std::thread::id ran;
    table.call([&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_EQ(own_late.load(), 0);
}

// A descriptor a left thread lets go of without waiting is closed in the
// process's table, in the order posted, and all before the table goes.
TEST(OwnFds, PostedWorkRunsInTheProcesssTableBeforeTheTableGoes) {
    EXPECT_EQ(SharedTable::of_run(), nullptr);
    Scratch here;
    write_file(here.path("f"), "data");
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) fds.push_back(::open(here.path("f").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<int> order;  // touched only by posted work, which runs one at a time
    {
        SharedTable table([] {});
        SKIP_IF(table.usable() ? "" : "the kernel hands no descriptor over (pidfd_getfd)");
        EXPECT_EQ(SharedTable::of_run(), &table);
        on_thread([&] {
            ASSERT_TRUE(table.leave());
            for (int i = 0; i < 50; ++i)
                table.post([&, i, fd = fds[static_cast<std::size_t>(i)]] {
                    EXPECT_FALSE(SharedTable::left());
                    EXPECT_EQ(::close(fd), 0) << fd;
                    order.push_back(i);
                });
        });
        table.settle();
        EXPECT_EQ(order.size(), 50u) << "settle() returned before the posted work ran";
    }
    EXPECT_EQ(SharedTable::of_run(), nullptr);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    for (int fd : fds) EXPECT_FALSE(valid(fd)) << fd;
}

TEST(OwnFds, TakenDirsAreTheThreadsOwnAndGoWithTheBatch) {
    Scratch here;
    make_dir(here.path("s"));
    make_dir(here.path("t"));
    const int s = ::open(here.path("s").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int t = ::open(here.path("t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(s, 0);
    ASSERT_GE(t, 0);
    {
        // No table, or a thread still in the process's: its own descriptors.
        const TakenDirs plain(nullptr, s, t);
        EXPECT_TRUE(plain.ok());
        EXPECT_EQ(plain.src(), s);
        EXPECT_EQ(plain.dst(), t);
    }
    EXPECT_TRUE(valid(s) && valid(t));
    SharedTable table([] {});
    SKIP_IF(table.usable() ? "" : "the kernel hands no descriptor over (pidfd_getfd)");
    on_thread([&] {
        ASSERT_TRUE(table.leave());
        int src = -1, dst = -1;
        {
            const TakenDirs dirs(&table, s, t);
            ASSERT_TRUE(dirs.ok());
            src = dirs.src();
            dst = dirs.dst();
            // The directory reached by the duplicate is the walked one.
            struct stat a, b;
            ASSERT_EQ(::fstatat(src, ".", &a, 0), 0);
            ASSERT_EQ(::stat(here.path("s").c_str(), &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino);
            EXPECT_EQ(::mkdirat(dst, "made", 0755), 0);
            const TakenDirs no_target(&table, s, -1);
            EXPECT_TRUE(no_target.ok());
            EXPECT_EQ(no_target.dst(), -1);
        }
        EXPECT_FALSE(valid(src));
        EXPECT_FALSE(valid(dst));
    });
    EXPECT_TRUE(exists(here.path("t/made")));
    ::close(s);
    ::close(t);
}

// The workers' direct ways run in tables of their own: copies, moves across
// file systems (each file made unnamed, then named through its descriptor or,
// without root's overrides, through /proc), removals; as root and without.
TEST(OwnFds, WalksOfWorkersInTablesOfTheirOwnComeToTheWholeResult) {
    OtherFs far;
    SKIP_IF(far.why());
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "unprivileged" : "as the tests run");
        if (unprivileged && !why_not_unprivileged().empty()) continue;
        Scratch here;
        Options o;
        o.unprivileged = unprivileged;
        o.writable = {here.dir(), far.dir()};
        make_dir(here.path("src"));
        for (int d = 0; d < 6; ++d) {
            make_dir(here.path("src/d" + std::to_string(d)));
            for (int f = 0; f < 300; ++f)
                write_file(here.path("src/d" + std::to_string(d) + "/f" + std::to_string(f)),
                           "file " + std::to_string(d) + "/" + std::to_string(f) + "\n");
        }
        if (unprivileged && ::geteuid() == 0) {
            ::chown(here.dir().c_str(), 65534, 65534);
            for (const char* sub : {"src"}) {
                const std::string top = here.path(sub);
                ::chown(top.c_str(), 65534, 65534);
                for (const auto& e : std::filesystem::recursive_directory_iterator(top))
                    ::chown(e.path().c_str(), 65534, 65534);
            }
        }
        const std::string target = make_unique_dir(far.dir(), "moved");
        if (unprivileged && ::geteuid() == 0) ::chown(target.c_str(), 65534, 65534);
        make_dir(here.path("dst"));
        if (unprivileged && ::geteuid() == 0) ::chown(here.path("dst").c_str(), 65534, 65534);
        const Result cp = run(here.dir(), "cp", {"-r", "--jobs=4", "src", "dst"}, o);
        ASSERT_EQ(cp.status, 0) << cp.err;
        // Every file named once, at the first try: a worker's link through /proc
        // names its own descriptor, not the one of that number in the process's table.
        Scratch logs;
        ::chmod(logs.dir().c_str(), 0777);  // the log is written as the run's user
        Options logged = o;
        logged.env["LD_PRELOAD"] = TULK_SYNC_LOG;
        logged.env["TULK_SYNC_LOG"] = logs.path("calls");
#if defined(__SANITIZE_ADDRESS__)
        logged.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
        const Result mv = run(here.dir(), "mv", {"-r", "--jobs=4", "dst/src", target}, logged);
        ASSERT_EQ(mv.status, 0) << mv.err;
        std::istringstream calls(read_file(logs.path("calls")));
        int links = 0, failed = 0;
        for (std::string line; std::getline(calls, line);)
            if (line.starts_with("link ")) {
                ++links;
                if (line.ends_with(" err")) ++failed;
            }
        EXPECT_EQ(failed, 0) << "of " << links << " links";
        EXPECT_EQ(links, 6 * 300);
        EXPECT_FALSE(exists(here.path("dst/src")));
        for (int d = 0; d < 6; ++d)
            for (int f = 0; f < 300; f += 7) {
                const std::string rel = "/d" + std::to_string(d) + "/f" + std::to_string(f);
                EXPECT_EQ(read_file(target + "/src" + rel), read_file(here.path("src" + rel))) << rel;
            }
        EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(target + "/src"),
                                std::filesystem::recursive_directory_iterator()),
                  6 + 6 * 300);
        const Result rm = run(here.dir(), "rm", {"-r", "--jobs=4", "src", target + "/src"}, o);
        EXPECT_EQ(rm.status, 0) << rm.err;
        EXPECT_FALSE(exists(here.path("src")));
        EXPECT_FALSE(exists(target + "/src"));
    }
}

}  // namespace
