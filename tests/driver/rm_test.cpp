// rm through the executable: removal, its reported failures, the prompt, and
// backups as the whole removal.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using clitest::errsuffix;
using clitest::exists;
using clitest::read_file;
using clitest::run;
using clitest::write_file;

namespace {

using Rm = clitest::ScratchTest;

TEST_F(Rm, RemovesEveryFileNamed) {
    write_file(p("a"), "a\n");
    write_file(p("b"), "b\n");
    // The link points at a, which is named before it, so by the time rm reaches l in argument
    // order the link dangles and must still be removed.
    ASSERT_EQ(::symlink("a", p("l").c_str()), 0);
    auto r = run(s.dir(), "rm", {"a", "l", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(p("a")));
    EXPECT_FALSE(exists(p("b")));
    EXPECT_FALSE(exists(p("l")));
}

TEST_F(Rm, FailuresAreReportedWithTheirStatus) {
    clitest::make_dir(p("d"));
    write_file(p("d/in"), "in\n");
    struct Case {
        std::string name;
        int err;
    };
    // The exit status is the errno of the failed unlink itself: 2 for a missing name, 21 for a
    // directory, which rm without -r doesn't remove.
    for (const auto& c : std::vector<Case>{{"missing", ENOENT}, {"d", EISDIR}}) {
        auto r = run(s.dir(), "rm", {c.name});
        EXPECT_EQ(r.status, c.err);
        EXPECT_EQ(r.err, "rm: unlink \"" + c.name + "\" failed" + errsuffix(c.err) + "\n");
        // -f silences both; a missing file is then the success it asked for.
        auto quiet = run(s.dir(), "rm", {"-f", c.name});
        // With -f the missing name ends in status 0, while the directory still ends in 21, only
        // without a message.
        EXPECT_EQ(quiet.status, c.err == ENOENT ? 0 : c.err);
        EXPECT_EQ(quiet.err, "");
    }
    EXPECT_EQ(read_file(p("d/in")), "in\n");
}

TEST_F(Rm, PromptDecidesForEachFile) {
    write_file(p("a"), "a\n");
    write_file(p("b"), "b\n");
    clitest::Options o;
    // Two answers serve three names: a is kept, b goes, and missing fails with ENOENT without a
    // question, which the expected output below confirms.
    o.input = "n\ny\n";
    auto r = run(s.dir(), "rm", {"-i", "a", "b", "missing"}, o);
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.out, "Overwrite a? Overwrite b? ");
    EXPECT_EQ(read_file(p("a")), "a\n");
    EXPECT_FALSE(exists(p("b")));
}

TEST_F(Rm, RemovalIsAnnouncedAtLevel3) {
    write_file(p("a"), "a\n");
    auto r = run(s.dir(), "rm", {"%V3", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("rm: Remove \"a\"\n"), std::string::npos) << r.err;
}

TEST_F(Rm, BackupIsTheWholeRemoval) {
    write_file(p("a"), "first\n");
    auto r = run(s.dir(), "RM", {"a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(p("a")));
    EXPECT_EQ(read_file(p("a-")), "first\n");
    // A file that isn't there is no removal, as with rm: only -f asks for that.
    write_file(p("a"), "second\n");
    // The earlier backup must not be lost: "first" shifts from a- to a-- and "second" takes a-.
    // The failure on missing sets the status but doesn't undo the backup of a.
    auto again = run(s.dir(), "RM", {"a", "missing"});
    EXPECT_EQ(again.status, ENOENT) << again.err;
    EXPECT_EQ(again.err, "RM: Can't backup \"missing\"" + errsuffix(ENOENT) + "\n");
    EXPECT_EQ(read_file(p("a-")), "second\n");
    EXPECT_EQ(read_file(p("a--")), "first\n");
    auto quiet = run(s.dir(), "RM", {"-f", "missing"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Rm, FailedBackupIsReportedWithItsErrno) {
    SKIP_IF(clitest::why_not_unprivileged());
    // A backup gives the file a new name in its own directory, so mode 0555 on ro is enough to
    // make it fail with EACCES, whatever the mode of the file.
    clitest::make_dir(p("ro"));
    write_file(p("ro/a"), "stays\n");
    ::chmod(p("ro").c_str(), 0555);
    clitest::Options o;
    // Root would bypass the directory's permission bits and the backup would succeed.
    o.unprivileged = true;
    auto r = run(s.dir(), "RM", {"ro/a"}, o);
    EXPECT_EQ(r.status, EACCES);
    EXPECT_NE(r.err.find("RM: Can't backup \"ro/a\"" + errsuffix(EACCES) + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(p("ro/a")), "stays\n");
}

}  // namespace
