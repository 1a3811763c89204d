// The runner of the command tests holds what it runs: as root the tool writes
// nowhere but the test's scratch directories, and a run that times out or ends
// leaves no process of its own behind.
#include <gtest/gtest-spi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

using Runner = ScratchTest;

// Whether process pid has ended (gone, or a zombie for its new parent to reap), within five seconds.
bool ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const size_t close = line.rfind(')');
        if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(Runner, ARunAsRootWritesNowhereButItsScratch) {
    SKIP_IF(why_not_confined());
    OtherFs far;
    write_file(p("f"), "data\n");
    // Beside the scratch directory (the same file system), at the top, and in /dev/shm.
    for (const std::string& parent : {scratch_root(), std::string(), std::string("/dev/shm")}) {
        // A name there that no one has, and a directory of that name here for cp -r to copy there.
        const std::string name = "tulk-outside-" + std::to_string(::getpid());
        const std::string there = parent + "/" + name;
        ASSERT_FALSE(exists(there)) << there;
        make_dir(p(name));
        write_file(p(name + "/g"), "more\n");
        struct Case {
            const char* name;
            std::vector<std::string> args;
        };
        const Case cases[] = {
            {"cp", {"f", there}}, {"cp", {"-r", name, parent + "/"}},
            {"mv", {"f", there}}, {"ln", {"-s", "f", there}},
            {"lc", {"f", there}},
        };
        for (const Case& c : cases) {
            // EROFS is the status, or, in a walk that goes on below what it could not make, a line says it.
            const Result r = run(s.dir(), c.name, c.args);
            EXPECT_TRUE(r.status == EROFS ||
                        (r.status != 0 && r.err.find(errsuffix(EROFS)) != std::string::npos))
                << c.name << " " << there << ": status " << r.status << "\n"
                << r.err;
            EXPECT_FALSE(exists(there)) << c.name << " " << there << " was made";
            remove_tree(there);  // not there before the run: only what a wrong run made
            EXPECT_EQ(read_file(p("f")), "data\n");
        }
        // A script around the tool is held the same way.
        const Result r = sh(s.dir(), "mkdir '" + there + "' 2>/dev/null; \"$B/cp\" f '" + there + "'");
        EXPECT_EQ(r.status, EROFS) << there << "\n" << r.err;
        EXPECT_FALSE(exists(there)) << there << " was made by a script";
        remove_tree(there);
        remove_tree(p(name));
    }
    // Where the test works, it writes: the scratch, another file system's scratch,
    // and a file system that a script mounts there.
    EXPECT_EQ(run(s.dir(), "cp", {"f", "g"}).status, 0);
    EXPECT_EQ(read_file(p("g")), "data\n");
    if (far.why().empty()) {
        EXPECT_EQ(run(s.dir(), "cp", {"f", far.path("g")}).status, 0);
        EXPECT_EQ(read_file(far.path("g")), "data\n");
    }
    if (why_no_user_namespace().empty()) {
        make_dir(p("m"));
        const Result r = sh(s.dir(),
                            "unshare -rm sh -c 'mount -t tmpfs -o size=64k none m && \"$B/cp\" f m/g && "
                            "cat m/g'");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "data\n");
    }
}

TEST_F(Runner, ARunEndsEveryProcessItStarted) {
    // Timed out: the script and the helper it left in the background.
    Options quick;
    quick.timeout_sec = 1;
    Result r;
    EXPECT_NONFATAL_FAILURE(r = sh(s.dir(), "sleep 300 & echo $! > helper; exec sleep 300", quick),
                            "timed out");
    EXPECT_EQ(r.status, 128 + SIGKILL);
    const pid_t timed_out = std::atoi(read_file(p("helper")).c_str());
    EXPECT_TRUE(ended(timed_out)) << "helper " << timed_out << " of a run that timed out still runs";
    if (!ended(timed_out)) ::kill(timed_out, SIGKILL);
    // Ended on its own, with a helper that holds none of its output open.
    r = sh(s.dir(), "sleep 300 </dev/null >/dev/null 2>&1 & echo $! > helper");
    EXPECT_EQ(r.status, 0) << r.err;
    const pid_t left = std::atoi(read_file(p("helper")).c_str());
    EXPECT_TRUE(ended(left)) << "helper " << left << " of a finished run still runs";
    if (!ended(left)) ::kill(left, SIGKILL);
}

// On the sanitizer build, the runtime's own false report of an invalid vptr
// that it could not read (no descriptor free, under a low ulimit -n) is taken
// out of what the run wrote; a report that shows the object's bytes is kept.
TEST_F(Runner, TheSanitizersFalseVptrReportIsNoneOfTheTools) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only the sanitizer build's runtime makes such reports";
#endif
    const std::string report =
        "walk.cpp:10:5: runtime error: member call on address 0x602000000010 which does not point to an "
        "object of type 'WalkOps'\n0x602000000010: note: object has invalid vptr\n";
    write_file(p("false"), "before\n" + report + "<memory cannot be printed>\nafter\n");
    write_file(p("real"), report + " 00 00 00 00  be be be be\n              ^~~~~~~~~~~\n");
    EXPECT_EQ(sh(s.dir(), "cat false >&2").err, "before\nafter\n");
    EXPECT_EQ(sh(s.dir(), "cat real >&2").err, read_file(p("real")));
}

}  // namespace
