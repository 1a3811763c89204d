// The temporary target: its data takes the target's name only when complete,
// over a file or a symbolic link alike, and a failure or a kill leaves the
// target as it was with nothing partial beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "child.h"
#include "common/cli.h"
#include "common/need.h"
#include "places.h"
#include "sys/durable.h"
#include "sys/tempfile.h"

using namespace tulk;
using systest::ChildRun;
using systest::say;
using systest::Shm;

namespace {

// The names in a directory, "." and ".." left out.
std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(d);
    return out;
}

bool write_all(int fd, const std::string& data) {
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// A whole new file of generation g: a header with its length, then the body.
std::string generation(int g, size_t n) {
    std::string body(n, static_cast<char>('a' + g % 26));
    return "gen " + std::to_string(g) + " len " + std::to_string(n) + "\n" + body;
}
bool whole(const std::string& data) {
    int g;
    size_t n;
    char nl;
    if (std::sscanf(data.c_str(), "gen %d len %zu%c", &g, &n, &nl) != 3) return false;
    return data == generation(g, n);
}

class Temp : public ::testing::TestWithParam<bool> {
protected:
    clitest::Scratch s;
    Shm shm;
    void SetUp() override { SKIP_IF(shm.fs.why()); }
    std::string dir() const { return GetParam() ? shm.dir : s.dir(); }
    std::string p(const std::string& rel) const { return dir() + "/" + rel; }
};

}  // namespace

TEST_P(Temp, TheNameArrivesWithTheWholeFileOverAFileOrALink) {
    clitest::Scratch other;
    clitest::write_file(other.path("outside"), "outside\n");
    clitest::write_file(p("old"), "old\n");
    ASSERT_EQ(::symlink(other.path("outside").c_str(), p("link").c_str()), 0);
    for (const char* name : {"new", "old", "link"}) {
        SCOPED_TRACE(name);
        const std::string target = p(name);
        Expected<TempFile> t = TempFile::create(cwd_entry(target.c_str()), 0640);
        ASSERT_TRUE(t) << std::strerror(t.error());
        ASSERT_TRUE(write_all(t->fd(), "whole\n"));
        if (std::string(name) != "new") {
            EXPECT_NE(clitest::read_file(target), "whole\n");  // not yet
        }
        ASSERT_EQ(t->keep(), 0) << std::strerror(errno);
        EXPECT_FALSE(clitest::is_symlink(target));
        EXPECT_EQ(clitest::read_file(target), "whole\n");
        EXPECT_EQ(clitest::file_mode(target), 0640 & ~0022);
    }
    EXPECT_EQ(clitest::read_file(other.path("outside")), "outside\n");  // never written through the link
    EXPECT_EQ(names(dir()), (std::set<std::string>{"new", "old", "link"}));
}

TEST_P(Temp, TargetsRelativeToADirectoryDescriptorOrAPath) {
    clitest::make_dir(p("sub"));
    const int d = ::open(dir().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(d, 0);
    const std::string text = p("sub/t");
    for (const Entry& e : {Entry{d, "sub/t", text.c_str()}, cwd_entry(text.c_str())}) {
        Expected<TempFile> t = TempFile::create(e, 0644);
        ASSERT_TRUE(t);
        ASSERT_TRUE(write_all(t->fd(), e.dir == d ? "by descriptor\n" : "by path\n"));
        ASSERT_EQ(t->keep(), 0);
    }
    ::close(d);
    EXPECT_EQ(clitest::read_file(text), "by path\n");
    EXPECT_EQ(names(p("sub")), std::set<std::string>{"t"});
}

TEST_P(Temp, WhatIsNotCommittedLeavesNothing) {
    clitest::write_file(p("t"), "old\n");
    {
        Expected<TempFile> t = TempFile::create(cwd_entry(p("t").c_str()), 0644);
        ASSERT_TRUE(t);
        ASSERT_TRUE(write_all(t->fd(), "partial"));
    }
    EXPECT_EQ(clitest::read_file(p("t")), "old\n");
    EXPECT_EQ(names(dir()), std::set<std::string>{"t"});

    // A rename that fails (the name is a directory's) leaves the directory and nothing beside it.
    clitest::make_dir(p("d"));
    clitest::write_file(p("d/inside"), "in\n");
    Expected<TempFile> t = TempFile::create(cwd_entry(p("d").c_str()), 0644);
    ASSERT_TRUE(t);
    ASSERT_TRUE(write_all(t->fd(), "data"));
    errno = 0;
    EXPECT_EQ(t->keep(), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(names(dir()), (std::set<std::string>{"t", "d"}));
    EXPECT_EQ(names(p("d")), std::set<std::string>{"inside"});
}

TEST_P(Temp, ALongestNameStillGetsItsFile) {
    const std::string name(255, 'n');
    Expected<TempFile> t = TempFile::create(cwd_entry(p(name).c_str()), 0644);
    ASSERT_TRUE(t) << std::strerror(t.error());
    ASSERT_TRUE(write_all(t->fd(), "long\n"));
    ASSERT_EQ(t->keep(), 0) << std::strerror(errno);
    EXPECT_EQ(clitest::read_file(p(name)), "long\n");
    EXPECT_EQ(names(dir()), std::set<std::string>{name});
}

// A second process writes one new generation after another and is killed at a
// random moment: the target is always the old file or one whole generation,
// and no name in the directory ever holds a part of one.
TEST_P(Temp, AKillAtAnyMomentLeavesNothingPartial) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        clitest::write_file(p("t"), generation(0, 10));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            bool told = false;
            for (int g = 1; g < 1000; ++g) {
                const std::string target = p("t");
                Expected<TempFile> t = TempFile::create(cwd_entry(target.c_str()), 0644);
                if (!t) ::_exit(2);
                const std::string data = generation(g, 1 << 20);
                for (size_t off = 0; off < data.size(); off += 65536)  // in pieces, to be caught half way
                    if (::write(t->fd(), data.data() + off, std::min<size_t>(65536, data.size() - off)) < 0)
                        ::_exit(3);
                if (!told) {
                    told = write_all(ready[1], "r");
                }
                if (t->keep() != 0) ::_exit(4);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(rng));
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended before it was killed: " << st;
        EXPECT_TRUE(whole(clitest::read_file(p("t"))));
        for (const std::string& n : names(dir())) EXPECT_TRUE(whole(clitest::read_file(p(n)))) << n;
        for (const std::string& n : names(dir())) ::unlink(p(n).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(BuildTreeAndShm, Temp, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "shm" : "build_tree"); });

// Without /proc an unnamed file can be named later only by its descriptor (root):
// else it has a hidden name beside the target from the start, and loses it
// again unless committed.
TEST(TempWithoutProc, AHiddenNameBesideTheTarget) {
    clitest::Scratch s;
    const std::string target = s.path("d/target");
    clitest::make_dir(s.path("d"));
    const ChildRun run = systest::in_private_mount("/proc", "tmpfs", "size=64k", [&](int report) {
        {
            Expected<TempFile> t = TempFile::create(cwd_entry(target.c_str()), 0644);
            if (!t) return 2;
            const std::set<std::string> during = names(s.path("d"));
            say(report, std::to_string(during.size()) + " ");
            if (during.size() == 1) {
                const std::string hidden = *during.begin();
                say(report,
                    hidden.rfind(".target.", 0) == 0 && hidden.size() == 16 ? "hidden " : hidden + " ");
            }
        }
        say(report, std::to_string(names(s.path("d")).size()) + " ");
        Expected<TempFile> t = TempFile::create(cwd_entry(target.c_str()), 0644);
        if (!t || !write_all(t->fd(), "done\n") || t->keep() != 0) return 3;
        return 0;
    });
    if (run.skipped) GTEST_SKIP() << "no private mount: " << run.report;
    EXPECT_EQ(run.status, 0);
    // Root names the unnamed file by its descriptor and needs no /proc for it;
    // anybody else writes under a hidden name from the start.
    EXPECT_EQ(run.report, ::geteuid() == 0 ? "0 0 " : "1 hidden 0 ");
    EXPECT_EQ(names(s.path("d")), std::set<std::string>{"target"});
    EXPECT_EQ(clitest::read_file(target), "done\n");
}

// SIGINT and SIGTERM end the process with the signal, the hidden name in
// flight removed first; a name no longer in flight stays, and a signal the
// process was started ignoring stays ignored.
TEST(InFlightName, ASignalRemovesItBeforeTheProcessEnds) {
    clitest::Scratch s;
    struct Case {
        int sig;
        bool ignored, still_armed;
        int status;  // of the child: 128 + the signal, or 0 where it went on
        bool stays;  // the hidden name is there afterwards
    };
    const Case cases[] = {
        {SIGTERM, false, true, 128 + SIGTERM, false},
        {SIGINT, false, true, 128 + SIGINT, false},
        {SIGTERM, false, false, 128 + SIGTERM, true},
        {SIGTERM, true, true, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = ".f.case" + std::to_string(n++) + "x";
        const ChildRun run = systest::in_child([&](int) {
            if (c.ignored) ::signal(c.sig, SIG_IGN);
            const int dir = ::open(s.dir().c_str(), O_RDONLY | O_DIRECTORY);
            InFlight f;
            InFlight::prepare();
            f.arm(dir, name.c_str());
            ::close(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
            f.made();
            if (!c.still_armed) f.disarm();
            ::raise(c.sig);
            return 0;
        });
        EXPECT_EQ(run.status, c.status) << name;
        EXPECT_EQ(clitest::exists(s.path(name)), c.stays) << name;
    }
}
