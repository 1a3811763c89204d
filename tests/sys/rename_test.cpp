// The careful rename: two links of one file, missing source, across devices, and its reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/need.h"
#include "common/scratch.h"
#include "common/trace_capture.h"
#include "sys/rename.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::TraceCapture;

// POSIX rename() does nothing and reports success when both names are links to one file. d_rename
// has to notice that the source is still there and remove that name itself.
TEST(DRename, TwoLinksOfOneFileLeaveOnlyTheSecondName) {
    TraceCapture cap;
    clitest::Scratch s;
    const std::string a = s.path("a"), b = s.path("b");
    clitest::write_file(a, "content");
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);

    EXPECT_EQ(d_rename(a.c_str(), b.c_str()), 0);
    EXPECT_FALSE(clitest::exists(a));
    ASSERT_TRUE(clitest::exists(b));
    EXPECT_EQ(clitest::read_file(b), "content");
    struct stat st;
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    // A link count of 1 shows that the old name is really gone and the file kept just the other
    // one.
    EXPECT_EQ(st.st_nlink, 1u);

    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 4u) << cap.text();
    EXPECT_EQ(lines[0], "Rename:\t### rename() succeeded, but \"" + a + "\" still exists!");
    EXPECT_EQ(lines[1], "Rename:\t### rename from \"" + a + "\"");
    EXPECT_EQ(lines[2], "Rename:\t### rename  to  \"" + b + "\"");
    EXPECT_EQ(lines[3], "Rename:\t### trying brute-force rename ...");
}

// A name renamed onto itself under another spelling: rename() reports success and the
// name stays; brute force would unlink it and lose the file.
TEST(DRename, NameOntoItselfKeepsTheFile) {
    TraceCapture cap;
    clitest::Scratch s;
    const std::string dir = s.dir();
    const std::string a = dir + "/a", other = dir + "/sub/other";
    // The directory must exist for "/sub/../a" to resolve at all.
    clitest::make_dir(dir + "/sub");
    for (bool morelinks : {false, true}) {
        clitest::write_file(a, "keep");
        // The second round raises the link count to 2, so the count alone cannot tell two links
        // from one name spelled twice.
        if (morelinks) {
            ASSERT_EQ(::link(a.c_str(), other.c_str()), 0);  // nlink 2
        }
        for (const std::string& to : {dir + "/./a", dir + "/sub/../a"}) {
            EXPECT_EQ(d_rename(a.c_str(), to.c_str()), 0) << to;
            // The brute-force routine is called directly too: it must recognise the same name on
            // its own, without help from d_rename.
            EXPECT_EQ(bfrename(a.c_str(), to.c_str()), 0) << to;
            EXPECT_EQ(clitest::read_file(a), "keep") << to;
        }
    }
    EXPECT_EQ(cap.text(), "");
}

TEST(DRename, PlainRenameIsSilentAndClearsErrno) {
    TraceCapture cap;
    clitest::Scratch s;
    const std::string a = s.path("a"), b = s.path("b");
    clitest::write_file(a, "x");
    // A stale value, so that the 0 checked below proves that d_rename cleared it.
    errno = 5;
    EXPECT_EQ(d_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_FALSE(clitest::exists(a));
    EXPECT_TRUE(clitest::exists(b));
    EXPECT_EQ(cap.text(), "");
}

TEST(DRename, MissingSourceFailsWithEnoentAndTellsWhatExists) {
    TraceCapture cap;
    clitest::Scratch s;
    const std::string a = s.path("none"), b = s.path("b");
    clitest::write_file(b, "keep");
    EXPECT_EQ(d_rename(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(clitest::read_file(b), "keep");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    // rfind with position 0 tests for a prefix, which leaves out the system's error text after the
    // number.
    EXPECT_EQ(lines[0].rfind("Rename:\tsrc file \"" + a + "\" doesn't exist [Err 2=", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Rename:\tdst file \"" + b + "\" exists after failure.");
}

TEST(DRename, AcrossFileSystemsFailsWithExdevAndKeepsTheSource) {
    clitest::Scratch here;
    // The source lies on the other file system and the target in the scratch directory, so a plain
    // rename() cannot succeed.
    clitest::OtherFs far;
    SKIP_IF(far.why());
    const std::string a = far.path("a"), b = here.path("b");
    clitest::write_file(a, "data");
    errno = 0;
    EXPECT_EQ(d_rename(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, EXDEV);  // the rename's error, not that of the checks that follow
    EXPECT_EQ(clitest::read_file(a), "data");
    // No copy is attempted in place of the rename, so the target name must not appear.
    EXPECT_FALSE(clitest::exists(b));
}

TEST(DRename, FailureAtLevel6DumpsBothNamesAndEndsWithTheResultLine) {
    TraceCapture cap;
    clitest::Scratch s;
    // The working directory belongs to the whole process, so it is remembered and restored before
    // the output is checked. With a null buffer getcwd allocates the string, which is why it is
    // freed below.
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(s.dir().c_str()), 0);  // short names give one-line dumps
    Vlvl = 6;
    EXPECT_EQ(d_rename("x", "y"), -1);
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    const std::string t = cap.text();
    // Each dump covers the name and its terminating NUL: 'x' is 0x78, 'y' 0x79.
    const auto src = t.find("\nsrc      x_\n       0 70\n         80\n");
    // The dump shows each byte's high hex digit above its low one: 0x79 and the NUL give "70" over
    // "90", and the NUL appears as "_" in the text row.
    const auto dst = t.find("\ndst      y_\n       0 70\n         90\n");
    ASSERT_NE(src, std::string::npos) << t;
    ASSERT_NE(dst, std::string::npos) << t;
    EXPECT_LT(src, dst);
    const auto lines = cap.lines();
    // The result line comes last, after both dumps, and is matched only up to the error number.
    EXPECT_EQ(lines.back().rfind("Rename:\trename(\"x\",\"y\")=-1 [Err 2=", 0), 0u) << lines.back();
}

// bfrename removes the target first. ENOENT from that step means there was nothing to remove, and
// the work goes on; so callers must judge by the return value, not by errno.
TEST(Bfrename, MissingTargetStillSucceeds) {
    TraceCapture cap;
    clitest::Scratch s;
    const std::string a = s.path("a"), b = s.path("b");
    clitest::write_file(a, "x");
    EXPECT_EQ(bfrename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(errno, ENOENT);  // the first unlink's error stays after a success
    EXPECT_FALSE(clitest::exists(a));
    EXPECT_EQ(clitest::read_file(b), "x");
    EXPECT_EQ(cap.text(), "");  // the failed unlink shows at level 6 only
}

// Linux refuses to unlink a directory with EISDIR. Unlike ENOENT this ends bfrename at once,
// because dropping the source then would lose the file.
TEST(Bfrename, TargetThatCannotBeRemovedStopsBeforeTheSourceIsTouched) {
    TraceCapture cap;
    clitest::Scratch s;
    const std::string a = s.path("a"), d = s.path("d");
    clitest::write_file(a, "x");
    clitest::make_dir(d);
    EXPECT_EQ(bfrename(a.c_str(), d.c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(clitest::read_file(a), "x");
}
