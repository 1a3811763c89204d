// Trace lines of the system-call wrappers at system-call levels 5 to 7, and the hex dumps.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/scratch.h"
#include "common/trace_capture.h"
#include "sys/fdcall.h"
#include "sys/registry.h"
#include "sys/status.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::TraceCapture;

namespace {

// An address as the trace lines print it.
std::string hexaddr(const void* p) {
    char buf[32];
    // Formatting goes through VPTR and Vaddr, so an expected address has the layout those two give
    // and the tests hard-code no pointer format.
    std::snprintf(buf, sizeof buf, VPTR, Vaddr(p));
    return buf;
}

// Both ends are closed by the destructor, so a test that returns early from a failed ASSERT leaks
// no descriptors. The constructor uses EXPECT because the fatal ASSERT macros cannot be used in a
// constructor; if pipe() fails, the test goes on with both ends at -1.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

}  // namespace

TEST(TraceLines, ReadAtLevel5IsOneLineWithoutDump) {
    TraceCapture cap;
    Pipe p;
    // Registration comes before the level is raised, and the pipe is filled with the plain
    // ::write, so d_read is the only wrapper called at level 5 and the single line counted below
    // is its own.
    ASSERT_NE(d_newfile(F_REGISTERED, p.fd[0], "in", nullptr), nullptr);
    testsup::set_letter('s', 5);
    ASSERT_EQ(::write(p.fd[1], "Hi!", 3), 3);
    char buf[8];
    ASSERT_EQ(d_read(p.fd[0], buf, 8), 3);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << cap.text();
    // rfind with position 0 is a starts-with test: it looks for the text at the start of the line
    // only. What follows "[Err 0=" is left unchecked.
    EXPECT_EQ(
        lines[0].rfind(
            "???:\tread(" + std::to_string(p.fd[0]) + "," + hexaddr(buf) + ",8)=3 (1 reads) [Err 0=", 0),
        0u)
        << lines[0];
}

TEST(TraceLines, ReadAndWriteAtLevel7AreDumpedInThreeLines) {
    TraceCapture cap;
    Pipe p;
    ASSERT_NE(d_newfile(F_REGISTERED, p.fd[0], "in", nullptr), nullptr);
    testsup::set_letter('s', 7);
    ASSERT_EQ(d_write(p.fd[1], "Hi!", 3), 3);
    char buf[8];
    ASSERT_EQ(d_read(p.fd[0], buf, 8), 3);
    const std::string t = cap.text();
    const std::string writeline = "???:\twrite(" + std::to_string(p.fd[1]) + ",";
    // The dump puts the characters on the first line and their hex digits below, high digit above
    // low digit. "Hi!" is 48 69 21, which read downwards gives 462 over 891.
    const std::string writedump = "write    Hi!\n       0 462\n         891\n";
    const std::string readdump = "read     Hi!\n       0 462\n         891\n";
    const auto w = t.find(writeline);
    const auto wd = t.find(writedump);
    const auto r = t.find("???:\tread(" + std::to_string(p.fd[0]) + ",");
    const auto rd = t.find(readdump);
    ASSERT_NE(w, std::string::npos) << t;
    ASSERT_NE(wd, std::string::npos) << t;
    ASSERT_NE(r, std::string::npos) << t;
    ASSERT_NE(rd, std::string::npos) << t;
    // The four positions must rise, so each dump follows its own call's line and the write is
    // complete in the trace before the read begins.
    EXPECT_LT(w, wd);
    EXPECT_LT(wd, r);
    EXPECT_LT(r, rd);
    EXPECT_NE(t.find("(1 reads)"), std::string::npos) << t;
}

TEST(TraceLines, WriteLowersVlvlSoItsRegistryLookupSkipsTheChecks) {
    TraceCapture cap;
    Pipe p;
    Vlvl = 6;
    testsup::set_letter('s', 6);
    ASSERT_EQ(d_write(p.fd[1], "x", 1), 1);
    // The lowered level has to be put back before d_write returns; otherwise the read below would
    // skip the checks as well. That read also shows that level 6 is high enough for the missing
    // text after the write to mean something.
    EXPECT_EQ(Vlvl, 6);
    EXPECT_EQ(cap.text().find("--- openfile list contains"), std::string::npos) << cap.text();
    char c;
    ASSERT_EQ(d_read(p.fd[0], &c, 1), 1);  // a read runs them at the caller's level
    EXPECT_NE(cap.text().find("--- openfile list contains"), std::string::npos) << cap.text();
}

TEST(TraceLines, OpenAndCloseAtLevel6) {
    TraceCapture cap;
    clitest::Scratch s;
    testsup::set_letter('s', 6);
    const std::string path = s.path("f");
    // The file has to exist beforehand, because O_RDONLY without O_CREAT does not create it.
    clitest::write_file(path, "");
    const int fd = d_open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(d_close(fd), 0);
    ASSERT_EQ(d_close(-1), -1);
    const std::string t = cap.text();
    EXPECT_NE(t.find("???:\topen(\"" + path + "\",00000000,00)=" + std::to_string(fd) + " [Err 0="),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("???:\tclose(" + std::to_string(fd) + ")=0 [Err 0="), std::string::npos) << t;
    EXPECT_NE(t.find("???:\tclose(-1)=-1 [Err 9="), std::string::npos) << t;
}

TEST(TraceLines, StatAtLevel5ShowsPathRecordErrorAndTime) {
    TraceCapture cap;
    clitest::Scratch s;
    testsup::set_letter('s', 5);
    struct stat st;
    const std::string path = s.path("none");
    ASSERT_EQ(d_stat(path.c_str(), &st), -1);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << cap.text();
    // regex_match has to cover the whole line, so the brackets and question marks are escaped, and
    // the time is matched loosely up to a closing full stop. The path goes in unescaped, so a dot
    // in it matches any character. Err 2 is ENOENT.
    const std::regex want("\\?\\?\\?:\tstat\\(\"" + path + "\"," + hexaddr(&st) +
                          "\\)=-1 \\[Err 2=[^=]+=[^\\]]+\\] at .*\\.");
    EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

TEST(TraceLines, LstatWritesItsNoteAndBothLines) {
    TraceCapture cap;
    clitest::Scratch s;
    testsup::set_letter('s', 6);
    struct stat st;
    ASSERT_EQ(d_lstat(s.dir().c_str(), &st), 0);
    const auto lines = cap.lines();
    // d_lstat passes the work on to stat, so the stat line comes between the note and the lstat
    // line, which is written once the result is known.
    ASSERT_EQ(lines.size(), 3u) << cap.text();
    EXPECT_EQ(lines[0], "???:\tThis system doesn't have lstat(), using stat()");
    EXPECT_EQ(lines[1].rfind("???:\tstat(", 0), 0u);
    EXPECT_EQ(lines[2].rfind("???:\tlstat(", 0), 0u);
}

TEST(TraceLines, FstatOfAnUnknownDescriptorShowsThePlaceholder) {
    TraceCapture cap;
    testsup::set_letter('s', 6);
    struct stat st;
    // The test relies on descriptor 150 being neither open nor registered. The call then fails
    // with EBADF, which is 9, and the result is checked through the traced "=-1".
    d_fstat(150, &st);
    EXPECT_NE(cap.text().find("???:\tfstat(150=\"[unknown]\"," + hexaddr(&st) + ")=-1 [Err 9="),
              std::string::npos)
        << cap.text();
}

TEST(TraceLines, LinkAndUnlinkFollowTheGeneralLevel) {
    TraceCapture cap;
    clitest::Scratch s;
    const std::string a = s.path("a"), b = s.path("b");
    clitest::write_file(a, "");
    // With the letter at 9, the silence of d_link can only come from Vlvl. The capture is
    // therefore still empty when d_unlink runs, and its line must be the very first text.
    testsup::set_letter('s', 9);
    ASSERT_EQ(d_link(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(cap.text(), "");  // Vlvl is 1
    Vlvl = 6;
    ASSERT_EQ(d_unlink(b.c_str()), 0);
    EXPECT_EQ(cap.text().rfind("???:\tunlink(\"" + b + "\")=0 [Err 0=", 0), 0u) << cap.text();
}

TEST(TraceLines, FopenAndFcloseAtLevel3) {
    TraceCapture cap;
    clitest::Scratch s;
    testsup::set_letter('s', 3);
    const std::string path = s.path("log");
    FILE* f = d_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Descriptor and address are taken while the stream is open, since f must not be used after
    // d_fclose. Both trace lines have to show the same pair.
    const int fd = fileno(f);
    const std::string addr = hexaddr(f);
    ASSERT_EQ(d_fclose(f), 0);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_EQ(lines[0].rfind("d_fopen:\t==fopen(\"" + path + "\",\"w\")=" + addr + " file " +
                                 std::to_string(fd) + " [Err 0=",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(
                  "???:\t==fclose(" + addr + "->" + std::to_string(fd) + "=\"" + path + "\")=0 [Err 0=", 0),
              0u)
        << lines[1];
}

TEST(TraceLines, FopenLevel6LineFollowsTheStackCheckedExit) {
    TraceCapture cap;
    testsup::set_letter('s', 6);
    EXPECT_EQ(d_fopen("/nonexistent-dir/x", "r"), nullptr);
    const auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, so the lines before it may change without failing the test.
    // The open fails, so the address shown is that of a null pointer.
    EXPECT_EQ(lines.back(), "d_fopen:\tfopen(\"/nonexistent-dir/x\",\"r\")=" + hexaddr(nullptr));
}
