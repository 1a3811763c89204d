// cp through the executable: targets, prompts, refusals, modes, traces, and the
// waits of a full disk, checked against the files left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using clitest::exists;
using clitest::file_mode;
using clitest::read_file;
using clitest::run;
using clitest::write_file;

namespace {

using clitest::errsuffix;
using clitest::pattern;

using Cp = clitest::ScratchTest;

TEST_F(Cp, CopiesToTargetFileOrIntoTargetDirectory) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> expect;  // target, source
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, {{"b", "a"}}},
        {{"a", "d"}, {{"d/a", "a"}}},
        {{"a", "c", "d"}, {{"d/a", "a"}, {"d/c", "c"}}},
        {{"sub/a", "d"}, {{"d/a", "sub/a"}}},
        {{"a", "old"}, {{"old", "a"}}},  // an existing target is overwritten
    };
    for (const auto& c : cases) {
        clitest::Scratch t;
        write_file(t.path("a"), pattern(25000, 1));
        write_file(t.path("c"), "cee\n");
        write_file(t.path("old"), std::string(40000, 'x'));
        clitest::make_dir(t.path("d"));
        clitest::make_dir(t.path("sub"));
        write_file(t.path("sub/a"), "sub a\n");
        auto r = run(t.dir(), "cp", c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.err, "");
        for (const auto& [target, source] : c.expect)
            EXPECT_EQ(read_file(t.path(target)), read_file(t.path(source))) << target;
        EXPECT_EQ(read_file(t.path("a")), pattern(25000, 1));
    }
}

TEST_F(Cp, MissingSourceIsSilentWithStatusENOENT) {
    auto r = run(s.dir(), "cp", {"missing", "x"});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(p("x")));
}

TEST_F(Cp, PromptAsksOnStdoutAndObeysTheAnswer) {
    struct Case {
        std::string input;
        bool overwritten;
    };
    for (const auto& c : std::vector<Case>{{"n\n", false}, {"y\n", true}, {"", false}, {"Oui\n", true}}) {
        write_file(p("a"), "new\n");
        write_file(p("b"), "old\n");
        clitest::Options o;
        o.input = c.input;
        auto r = run(s.dir(), "cp", {"-i", "a", "b"}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Overwrite b? ") << c.input;
        EXPECT_EQ(read_file(p("b")), c.overwritten ? "new\n" : "old\n") << c.input;
        EXPECT_EQ(read_file(p("a")), "new\n");
    }
}

TEST_F(Cp, PromptNamesTheFullTargetInADirectoryAndSkipsNewTargets) {
    clitest::make_dir(p("d"));
    write_file(p("a"), "new\n");
    write_file(p("c"), "cee\n");
    write_file(p("d/a"), "old\n");
    clitest::Options o;
    o.input = "n\n";
    auto r = run(s.dir(), "cp", {"-i", "a", "c", "d"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Overwrite d/a? ");  // d/c did not exist: no question
    EXPECT_EQ(read_file(p("d/a")), "old\n");
    EXPECT_EQ(read_file(p("d/c")), "cee\n");
}

TEST_F(Cp, SameFileUnderTwoNamesIsNotCopied) {
    struct Case {
        const char* how;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"hard link", {"a", "h"}},      {"symlink target", {"a", "l"}},
        {"symlink source", {"l", "a"}}, {"itself in the current directory", {"a", "."}},
        {"itself", {"a", "a"}},
    };
    for (const auto& c : cases) {
        clitest::Scratch t;
        write_file(t.path("a"), "only copy\n");
        ASSERT_EQ(::link(t.path("a").c_str(), t.path("h").c_str()), 0);
        ASSERT_EQ(::symlink("a", t.path("l").c_str()), 0);
        auto quiet = run(t.dir(), "cp", c.args);
        EXPECT_EQ(quiet.status, 0) << c.how;
        EXPECT_EQ(quiet.err, "") << c.how;
        auto loud = run(t.dir(), "cp", {"%V2", c.args[0], c.args[1]});
        EXPECT_EQ(loud.status, 0) << c.how;
        EXPECT_NE(loud.err.find("cp: \"" + c.args[0] + "\" and "), std::string::npos) << c.how << loud.err;
        EXPECT_NE(loud.err.find(" identical (not copied)"), std::string::npos) << c.how;
        EXPECT_EQ(read_file(t.path("a")), "only copy\n") << c.how;
        EXPECT_TRUE(clitest::is_symlink(t.path("l")));
    }
}

TEST_F(Cp, EmptySourceGivesEmptyTarget) {
    write_file(p("e"), "");
    write_file(p("b"), "had content\n");
    auto r = run(s.dir(), "cp", {"e", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(p("b")));
    EXPECT_EQ(read_file(p("b")), "");
}

TEST_F(Cp, NewTargetTakesSourceBitsUnderUmaskAndExistingTargetKeepsItsMode) {
    write_file(p("a"), "x\n", 0777);
    write_file(p("g"), "g\n", 02775);
    write_file(p("kept"), "old\n", 0600);
    mode_t old = ::umask(022);
    auto r1 = run(s.dir(), "cp", {"a", "new"});
    auto r2 = run(s.dir(), "cp", {"a", "kept"});
    auto r3 = run(s.dir(), "cp", {"g", "gnew"});
    ::umask(027);
    auto r4 = run(s.dir(), "cp", {"a", "tight"});
    ::umask(old);
    EXPECT_EQ(r1.status + r2.status + r3.status + r4.status, 0);
    EXPECT_EQ(file_mode(p("new")), 0755);
    EXPECT_EQ(file_mode(p("kept")), 0600);
    EXPECT_EQ(read_file(p("kept")), "x\n");
    EXPECT_EQ(file_mode(p("gnew")) & 0777, 0755);
    EXPECT_EQ(file_mode(p("tight")), 0750);
}

TEST_F(Cp, PreserveKeepsModeTimesAndOwner) {
    write_file(p("a"), "x\n", 0751);
    const struct timespec times[2] = {{978307200, 123456789}, {978307201, 987654321}};  // 2001
    ASSERT_EQ(::utimensat(AT_FDCWD, p("a").c_str(), times, 0), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(p("a").c_str(), 65534, 65534), 0);
    }
    auto r = run(s.dir(), "cp", {"%V5", "-p", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Don't know how"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Kept mode 0751 times"), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(p("b").c_str(), &st), 0);  // before anything reads b
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 978307201);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 978307200);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
    }
    EXPECT_EQ(read_file(p("b")), "x\n");
    // Without -p the copy is a new file of its own.
    r = run(s.dir(), "cp", {"a", "c"});
    ASSERT_EQ(::stat(p("c").c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 978307201);
}

TEST_F(Cp, DirectorySourceIsRefusedBeforeTheTargetIsTouched) {
    clitest::make_dir(p("d"));
    write_file(p("d/inside"), "in\n");
    write_file(p("f"), "file stays\n");
    struct Case {
        std::vector<std::string> args;
        const char* target;
        bool target_existed;
    };
    for (const auto& c : std::vector<Case>{
             {{"d", "x"}, "x", false}, {{"d", "f"}, "f", true}, {{"-i", "d", "f"}, "f", true}}) {
        auto r = run(s.dir(), "cp", c.args);
        EXPECT_EQ(r.status, EISDIR);
        EXPECT_EQ(r.err, "cp: Can't read \"d\"" + errsuffix(EISDIR) + "\n");
        EXPECT_EQ(r.out, "");  // no prompt either
        EXPECT_EQ(exists(p(c.target)), c.target_existed);
    }
    EXPECT_EQ(read_file(p("f")), "file stays\n");
    EXPECT_EQ(read_file(p("d/inside")), "in\n");
    auto forced = run(s.dir(), "cp", {"-f", "d", "y"});
    EXPECT_EQ(forced.status, EISDIR);
    EXPECT_EQ(forced.err, "");
    EXPECT_FALSE(exists(p("y")));
}

TEST_F(Cp, UnprivilegedUserMeetsUnreadableSourceAndUnwritableDirectory) {
    SKIP_IF(clitest::why_not_unprivileged());
    ::chmod(s.dir().c_str(), 0777);
    write_file(p("secret"), "no peeking\n", 0600);
    ::chmod(p("secret").c_str(), 0);  // unreadable for its owner too, unless root
    write_file(p("a"), "open\n", 0644);
    clitest::make_dir(p("ro"), 0555);
    clitest::Options o;
    o.unprivileged = true;
    struct Case {
        std::vector<std::string> args;
        std::string err;
        const char* absent;
    };
    const std::vector<Case> cases = {
        {{"secret", "copy"}, "cp: Can't read \"secret\"" + errsuffix(EACCES) + "\n", "copy"},
        {{"a", "ro"}, "cp: Can't write \"ro/a\"" + errsuffix(EACCES) + "\n", "ro/a"},
    };
    for (const auto& c : cases) {
        auto r = run(s.dir(), "cp", c.args, o);
        EXPECT_EQ(r.status, EACCES);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists(p(c.absent)));
    }
    ::chmod(p("secret").c_str(), 0600);
    EXPECT_EQ(read_file(p("secret")), "no peeking\n");
    EXPECT_EQ(read_file(p("a")), "open\n");
}

TEST_F(Cp, ReadFailureStoresItsErrno) {
    // Reading the process's own memory at offset 0 fails with EIO.
    auto r = run(s.dir(), "cp", {"/proc/self/mem", "m"});
    EXPECT_EQ(r.status, EIO);
    EXPECT_NE(r.err.find("cp:\tRead \"/proc/self/mem\" failed" + errsuffix(EIO) + "\n"), std::string::npos)
        << r.err;
}

TEST_F(Cp, ShortWriteIsProgressAndTheErrorAfterItFailsTheCopy) {
    write_file(p("big"), pattern(300000, 2));
    // A file-size limit gives a short write, then EFBIG for the rest of the block:
    // in the kernel's copy, and in the loop of 10,000-byte reads that shows them.
    for (const char* level : {"%V3", "%D5s,3"}) {
        ::unlink(p("t").c_str());
        auto r = clitest::sh(s.dir(),
                             std::string("trap '' XFSZ; ulimit -f 2; exec \"$B/cp\" ") + level + " big t");
        EXPECT_EQ(r.status, EFBIG) << level << ": " << r.err;
        const std::string part = read_file(p("t"));
        ASSERT_EQ(part.size(), 1024u) << level;  // what the limit allows
        EXPECT_EQ(part, pattern(300000, 2).substr(0, part.size())) << level;
        EXPECT_NE(r.err.find("cp:\tWrite gave -1 < "), std::string::npos) << level << ": " << r.err;
        EXPECT_NE(r.err.find("cp: Write to \"t\" failed" + errsuffix(EFBIG) + "\n"), std::string::npos)
            << r.err;
    }
    auto r = clitest::sh(s.dir(), "trap '' XFSZ; ulimit -f 2; exec \"$B/cp\" %D5s,3 big t");
    EXPECT_NE(r.err.find("cp:\tWrite gave 1024 < 10000 [Err 0="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cp:\tWrite gave -1 < 8976" + errsuffix(EFBIG)), std::string::npos) << r.err;
    EXPECT_EQ(read_file(p("big")), pattern(300000, 2));
}

TEST_F(Cp, TargetWhoseCloseFailsFailsTheCopy) {
    write_file(p("a"), pattern(25000, 4));
    clitest::Options o;
    o.close_fails = p("t");
    auto r = run(s.dir(), "cp", {"a", "t"}, o);
    EXPECT_EQ(r.status, EIO);
    EXPECT_EQ(r.err, "cp: Write to \"t\" failed" + errsuffix(EIO) + "\n");
    EXPECT_EQ(read_file(p("a")), pattern(25000, 4));
    // Only that one close fails: a copy to another name goes through.
    auto other = run(s.dir(), "cp", {"a", "u"}, o);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(read_file(p("u")), pattern(25000, 4));
}

// Named on the command line, a device or a FIFO is read to its end into a
// regular file, not made anew.
TEST_F(Cp, ADeviceOrAFifoNamedIsReadIntoAFile) {
    ASSERT_TRUE(clitest::make_fifo(p("fifo")));
    struct Case {
        const char* script;  // the copy, with a writer for the FIFO
        const char* target;
        const char* data;
    };
    // A copy that does not open the FIFO leaves its writer waiting: it is killed.
    const Case cases[] = {
        {R"("$B/cp" /dev/null f; echo "status=$?")", "f", ""},
        {R"(printf 'through the fifo\n' > fifo & w=$!; "$B/cp" fifo g; echo "status=$?"; kill $w 2>/dev/null)",
         "g", "through the fifo\n"},
    };
    for (const Case& c : cases) {
        clitest::Options o;
        o.timeout_sec = 20;
        auto r = clitest::sh(s.dir(), c.script, o);
        EXPECT_EQ(r.out, "status=0\n") << c.target << ": " << r.err;
        struct stat st;
        ASSERT_EQ(::lstat(p(c.target).c_str(), &st), 0) << c.target;
        // Read only when it is a regular file: a FIFO made there would wait for a writer.
        ASSERT_TRUE(S_ISREG(st.st_mode)) << c.target << std::oct << ": mode " << st.st_mode;
        EXPECT_EQ(read_file(p(c.target)), c.data) << c.target;
    }
}

// The copy ends at the size the source had when cp looked at it, before its
// question: what was appended while the question waited is not copied, by the
// kernel or by the traced loop of 10,000-byte reads.
TEST_F(Cp, WhatASourceGainsWhileThePromptWaitsIsNotCopied) {
    const std::string start = pattern(25000, 5);
    for (const char* level : {"%V1", "%D5s,"}) {
        write_file(p("src"), start);
        write_file(p("t"), "old\n");
        clitest::Options o;
        o.answer = [&](const std::string&) {
            const std::string more = pattern(1 << 20, 6);
            const int fd = ::open(p("src").c_str(), O_WRONLY | O_APPEND);
            EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            ::close(fd);
            return std::string("y\n");
        };
        auto r = run(s.dir(), "cp", {level, "-i", "src", "t"}, o);
        EXPECT_EQ(r.status, 0) << level << ": " << r.err.substr(0, 300);
        EXPECT_EQ(r.out, "Overwrite t? ") << level;
        EXPECT_EQ(read_file(p("src")).size(), start.size() + (1 << 20)) << level;
        const std::string copy = read_file(p("t"));
        EXPECT_TRUE(copy == start) << level << ": " << copy.size() << " bytes";
    }
}

// A target that another user's copy may write but whose status it may not set
// (root's file, open to all for writing) gets the data, and the status it could
// not keep shows as a failure.
TEST_F(Cp, PreserveOntoAFileItMayNotChangeFails) {
    SKIP_IF(clitest::why_no_other_user());
    write_file(p("a"), "data\n", 0644);
    write_file(p("t"), "old\n");
    ASSERT_EQ(::chmod(p("t").c_str(), 0666), 0);
    clitest::Options o;
    o.unprivileged = true;
    auto r = run(s.dir(), "cp", {"-p", "a", "t"}, o);
    EXPECT_EQ(r.status, EPERM) << r.err;
    EXPECT_EQ(r.err, "cp: Can't keep the status of \"t\"" + errsuffix(EPERM) + "\n");
    EXPECT_EQ(read_file(p("t")), "data\n");
    EXPECT_EQ(file_mode(p("t")), 0666);
}

TEST_F(Cp, FullDiskWaitsAndFinishesOnceSpaceIsFree) {
    SKIP_IF(clitest::why_no_user_namespace());
    write_file(p("src"), pattern(300000, 3));
    clitest::make_dir(p("m"));
    // A small tmpfs of its own, in a private mount namespace, filled to the last
    // byte or to all but 8 KiB, where the first write is short and the rest of
    // it waits; the engine's copy (across file systems its loop of large
    // blocks), then the loop that shows its reads. Space comes free after 2 s.
    struct Case {
        const char* level;
        const char* fill;  // dd's count of 4 KiB blocks
        bool short_write;
    };
    const Case cases[] = {
        {"%V1", "", false},
        {"%D5s,1", "", false},
        {"%V3", "count=254", true},
        {"%D5s,3", "count=254", true},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.level) + (c.short_write ? " with 8 KiB free" : "");
        auto r = clitest::sh(s.dir(), std::string(R"(unshare -rm sh -c '
            mount -t tmpfs -o size=1m none m || exit 99
            dd if=/dev/zero of=m/fill bs=4096 )") +
                                          c.fill + R"( 2>/dev/null
            (sleep 2; rm -f m/fill) &
            "$B/cp" )" + c.level + R"( src m/t; echo "status=$?"
            cmp src m/t && echo same
            wait')");
        EXPECT_EQ(r.out, "status=0\nsame\n") << what << ": " << r.err;
        EXPECT_NE(r.err.find("cp:\tBlocked writing \"m/t\"" + errsuffix(ENOSPC) + "\n"), std::string::npos)
            << what << ": " << r.err;
        if (c.short_write) {
            EXPECT_NE(r.err.find("cp:\tWrite gave 8192 < "), std::string::npos) << what << ": " << r.err;
        }
        ::unlink(p("m/t").c_str());
    }
    EXPECT_EQ(read_file(p("src")), pattern(300000, 3));
}

TEST_F(Cp, BlockedWritesToAFullDiskReportAllButEveryTenthAttempt) {
    SKIP_IF(clitest::why_no_user_namespace());
    write_file(p("a"), "waits forever\n");
    clitest::make_dir(p("m"));
    // The sleep lines (letter S at 5) mark each attempt; the tool is killed after
    // 13 s. The engine's copy and the traced loop (letter s at 5) run side by side
    // into a small tmpfs of their own filled to the last byte.
    auto r = clitest::sh(s.dir(), R"(unshare -rm sh -c '
        mount -t tmpfs -o size=64k none m || exit 99
        dd if=/dev/zero of=m/fill bs=4096 2>/dev/null
        (timeout -s KILL 13 "$B/cp" %V5S,1 a m/engine 2>engine; echo "engine $?") &
        timeout -s KILL 13 "$B/cp" %D5s,5S,1 a m/traced 2>traced; echo "traced $?"; wait')");
    for (const char* run : {"engine", "traced"}) {
        EXPECT_NE(r.out.find(std::string(run) + " 137\n"), std::string::npos) << r.out;
        const std::string blocked =
            "cp:\tBlocked writing \"m/" + std::string(run) + "\"" + errsuffix(ENOSPC) + "\n";
        const std::string err = read_file(p(run));
        std::string events;
        size_t pos = 0;
        for (size_t nl; (nl = err.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            const std::string line = err.substr(pos, nl + 1 - pos);
            if (line == blocked) events += 'B';
            else if (line.find("sleep(1) at ") != std::string::npos) events += 'S';
        }
        // Attempt 1 silent, 2-10 reported, 11 silent, 12 reported.
        const std::string expect = "S" + std::string("BSBSBSBSBSBSBSBSBS") + "S" + "B";
        EXPECT_EQ(events.substr(0, expect.size()), expect) << run << ": " << err.substr(0, 2000);
    }
    // The traced run is the loop of 10,000-byte reads that shows them.
    EXPECT_EQ(read_file(p("engine")).find("read("), std::string::npos);
    EXPECT_NE(read_file(p("traced")).find(",10000)=14 (1 reads)"), std::string::npos);
    EXPECT_EQ(read_file(p("a")), "waits forever\n");
}

// Only a file system frees space: a device that says it is full (as /dev/full
// always does) fails the copy at once, by every way the data may go.
TEST_F(Cp, AFullDeviceFailsAtOnce) {
    const bool root = clitest::why_no_device_nodes().empty();
    // As root a node of our own in the scratch directory, which a wrong tool can't
    // harm; else the system's, which such a user can't replace.
    const std::string full = root ? "full" : "/dev/full";
    if (root) ASSERT_EQ(::mknod(p("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    else if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to write";
    write_file(p("small"), "small\n");
    write_file(p("large"), pattern(3 << 20, 5));  // large enough for the pipe
    struct Case {
        const char* src;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"small", {}},
        {"large", {}},
        {"small", {"%D5s,1"}},
        {"large", {"%V3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src) + (c.trace.empty() ? "" : " " + c.trace[0]));
        std::vector<std::string> args = c.trace;
        args.insert(args.end(), {c.src, full});
        clitest::Options o;
        o.timeout_sec = 20;
        auto r = run(s.dir(), "cp", args, o);
        EXPECT_EQ(r.status, ENOSPC) << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find("cp: Write to \"" + full + "\" failed" + errsuffix(ENOSPC) + "\n"),
                  std::string::npos)
            << r.err.substr(0, 2000);
        EXPECT_EQ(r.err.find("Blocked writing"), std::string::npos) << r.err.substr(0, 2000);
    }
    if (root) {
        struct stat st;
        ASSERT_EQ(::lstat(p("full").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_EQ(read_file(p("small")), "small\n");
}

TEST_F(Cp, SystemCallTracesShowReadsWritesAndTheBytes) {
    write_file(p("a"), "hello\n");
    clitest::Options o;
    o.env = {{"HEX_FMT", "1"}};
    auto at5 = run(s.dir(), "cp", {"%V5s,1", "a", "b"}, o);
    EXPECT_EQ(at5.status, 0);
    EXPECT_NE(at5.err.find("cp:\tread("), std::string::npos) << at5.err;
    EXPECT_NE(at5.err.find(",10000)=6 (1 reads)"), std::string::npos) << at5.err;
    EXPECT_NE(at5.err.find(",10000)=0 (2 reads)"), std::string::npos) << at5.err;
    EXPECT_EQ(at5.err.find("write("), std::string::npos) << at5.err;
    auto at7 = run(s.dir(), "cp", {"%V7s,1", "a", "c"}, o);
    EXPECT_EQ(at7.status, 0);
    EXPECT_NE(at7.err.find("open(\"a\","), std::string::npos) << at7.err;
    EXPECT_NE(at7.err.find(",6)=6 [Err 0="), std::string::npos) << at7.err;  // the write of 6 bytes
    EXPECT_NE(at7.err.find("read     68656C6C 6F0A"), std::string::npos) << at7.err;
    EXPECT_NE(at7.err.find("write    68656C6C 6F0A"), std::string::npos) << at7.err;
    EXPECT_NE(at7.err.find("|hello_"), std::string::npos) << at7.err;
    EXPECT_EQ(read_file(p("c")), "hello\n");
}

TEST_F(Cp, GeneralTraceLevelsShowTheSteps) {
    write_file(p("a"), "abc\n");
    clitest::make_dir(p("d"));
    auto r = run(s.dir(), "cp", {"%V6", "a", "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("cp:\tCopy \"a\" to \"d\"\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cp:\tCalled for \"a\" tp="), std::string::npos);
    EXPECT_NE(r.err.find("cp:\tdf=1 intodir=1.\n"), std::string::npos);
    EXPECT_NE(r.err.find("cp:\ttarget: \"d/a\"\n"), std::string::npos);
    EXPECT_NE(r.err.find("cp:\tCopied 4 bytes.\n"), std::string::npos);
    // The target record's address is not cut to 32 bits (a heap address needs more digits).
    const size_t tp = r.err.find("tp=", r.err.find("cp:\tCalled for \"a\" tp=")) + 3;
    EXPECT_GT(r.err.find('=', tp) - tp, 8u) << r.err.substr(tp, 40);
}

// Backups on (the upper-case name).

TEST_F(Cp, BackupMovesTheOldTargetAsideFirst) {
    write_file(p("a"), "new\n");
    write_file(p("b"), "old\n");
    ASSERT_EQ(::link(p("a").c_str(), p("h").c_str()), 0);
    auto r = run(s.dir(), "CP", {"a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "new\n");
    EXPECT_EQ(read_file(p("b-")), "old\n");
    // A hard link of the source is another entry: it is backed up and copied over.
    auto h = run(s.dir(), "CP", {"a", "h"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(read_file(p("h")), "new\n");
    EXPECT_EQ(read_file(p("h-")), "new\n");
    EXPECT_EQ(read_file(p("a")), "new\n");
}

TEST_F(Cp, BackupNeverTakesTheSourceAwayFromItself) {
    clitest::make_dir(p("d"));
    write_file(p("a"), "precious\n");
    write_file(p("d/x"), "in d\n");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"a", "a"}, {"a", "."}, {"./a", "a"}, {"d/x", "d"}}) {
        auto r = run(s.dir(), "CP", args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(read_file(p("a")), "precious\n");
    EXPECT_EQ(read_file(p("d/x")), "in d\n");
    EXPECT_FALSE(exists(p("a-")));
    EXPECT_FALSE(exists(p("d/x-")));
}

TEST_F(Cp, FailedBackupLeavesTheTargetAndGoesOn) {
    SKIP_IF(clitest::why_not_unprivileged());
    ::chmod(s.dir().c_str(), 0777);
    clitest::make_dir(p("ro"), 0755);
    write_file(p("ro/a"), "old target\n");
    write_file(p("a"), "source\n");
    write_file(p("c"), "second\n");
    ::chmod(p("ro").c_str(), 0555);
    // ro/a is world-writable, so only the backup (a rename in ro) stands in the way.
    ::chmod(p("ro/a").c_str(), 0666);
    clitest::Options o;
    o.unprivileged = true;
    auto r = run(s.dir(), "CP", {"a", "c", "ro"}, o);
    EXPECT_EQ(r.status, EACCES);
    // The careful rename says which names exist; then the two failures, in order.
    const size_t backup = r.err.find("CP: Can't backup \"ro/a\"" + errsuffix(EACCES) + "\n");
    const size_t write = r.err.find("CP: Can't write \"ro/c\"" + errsuffix(EACCES) + "\n");
    EXPECT_NE(backup, std::string::npos) << r.err;
    EXPECT_NE(write, std::string::npos) << r.err;
    EXPECT_LT(backup, write);
    EXPECT_EQ(read_file(p("ro/a")), "old target\n");
    EXPECT_EQ(read_file(p("a")), "source\n");
}

}  // namespace
