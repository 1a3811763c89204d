// ln and lc through the command line: hard and symbolic links, the directory
// refusal, the prompt, backups, and lc's fallback copy across file systems.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

// These tests tell a hard link from a copy by inode number and a symbolic link by its stored text.
// The fixture gives each test a new directory with a file a and a directory d that isn't empty,
// and run_in starts a command there, so relative arguments and s.path() name the same files. Tests
// that need a link to fail with EXDEV take a second file system from OtherFs and are skipped where
// there is none. LN and LC are the forms that make backups, under the target's name with "-"
// added.
ino_t inode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// The buffer gets no terminating zero from readlink, so the length comes from its result. A
// failure gives an empty string, which matches none of the texts expected here.
std::string link_text(const std::string& p) {
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// Bytes of every value, longer than one copy buffer, so a copy must loop.
std::string binary_data() {
    std::string s;
    // As 7 is odd, i * 7 runs through all 256 byte values in every 256 steps, and i / 256 shifts
    // each such block by one more: i = 0 gives 0, i = 256 gives 1793, which is 1 as a byte. No two
    // blocks are alike, so one that is lost, repeated or swapped shows.
    for (int i = 0; i < 25000; ++i) s.push_back(static_cast<char>(i * 7 + i / 256));
    return s;
}

class Ln : public ::testing::Test {
protected:
    Scratch s;
    // The file inside d lets a test look through a link to the directory.
    void SetUp() override {
        write_file(s.path("a"), "alpha\n");
        make_dir(s.path("d"));
        write_file(s.path("d/inner"), "inner\n");
    }
    Result run_in(const std::string& name, const std::vector<std::string>& args, const Options& opt = {}) {
        return run(s.dir(), name, args, opt);
    }
};

TEST_F(Ln, HardLinkGivesTheSourceASecondName) {
    Result r = run_in("ln", {"a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inode(s.path("b")), inode(s.path("a")));
    // Needed beside the inode check: stat follows links, so a symbolic link to a would show a's
    // inode too.
    EXPECT_FALSE(is_symlink(s.path("b")));
}

TEST_F(Ln, LinkIntoADirectoryKeepsTheLastName) {
    make_dir(s.path("dir"));
    make_dir(s.path("sub"));
    write_file(s.path("sub/c"), "c\n");
    // Only the last part of a source's name is kept: sub/c becomes dir/c, not dir/sub/c.
    Result r = run_in("ln", {"a", "sub/c", "dir"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inode(s.path("dir/a")), inode(s.path("a")));
    EXPECT_EQ(inode(s.path("dir/c")), inode(s.path("sub/c")));
}

TEST_F(Ln, ExistingTargetFailsWithEexistAndStaysEvenAfterYes) {
    write_file(s.path("b"), "keep\n");
    Result r = run_in("ln", {"%V2", "a", "b"});
    EXPECT_EQ(r.status, 17);
    EXPECT_NE(r.err.find("ln: link \"a\" to \"b\" failed [Err 17=EEXIST="), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.path("b")), "keep\n");

    Options yes;
    yes.input = "y\n";
    // The yes only gets past the prompt. Nothing removes b first, so the link still fails with
    // EEXIST, which is 17.
    r = run_in("ln", {"-i", "a", "b"}, yes);
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.out, "Overwrite b? ");
    EXPECT_EQ(read_file(s.path("b")), "keep\n");
}

TEST_F(Ln, AnswerNoAtThePromptLeavesTheTargetAndStatus) {
    write_file(s.path("b"), "keep\n");
    Options no;
    no.input = "n\n";
    Result r = run_in("ln", {"-i", "a", "b"}, no);
    // A no is the user's choice and not a failure, so the status is 0, where a yes gives 17.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Overwrite b? ");
    EXPECT_EQ(read_file(s.path("b")), "keep\n");
}

TEST_F(Ln, DirectorySourceIsRefusedUnlessForced) {
    Result r = run_in("ln", {"d", "e"});
    EXPECT_EQ(r.status, EISDIR);
    // The refusal shows in the status alone; its message needs trace level 2, as the next run
    // checks.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(s.path("e")));

    r = run_in("ln", {"%V2", "d", "e"});
    EXPECT_NE(r.err.find("ln: Can't link directories \"d\" to \"e\""), std::string::npos) << r.err;
    EXPECT_FALSE(exists(s.path("e")));

    // With F the link is tried and the system refuses a hard link to a directory.
    r = run_in("ln", {"-F", "d", "e"});
    // Status 1 instead of EISDIR shows that ln's own check was passed and the link really tried.
    EXPECT_EQ(r.status, 1);  // EPERM
    EXPECT_FALSE(exists(s.path("e")));
}

TEST_F(Ln, SymbolicLinkTextIsExactlyTheSourceArgument) {
    make_dir(s.path("sub"));
    // The text must not be tidied or checked: the double slash stays, and the name need not exist.
    struct Case {
        std::vector<std::string> args;
        std::string link, text;
    } cases[] = {
        {{"-s", "a", "b"}, "b", "a"},
        {{"-s", "../a", "sub/up"}, "sub/up", "../a"},
        {{"-s", "d", "dl"}, "dl", "d"},  // a directory source is allowed
        {{"-s", "no/such//name", "dang"}, "dang", "no/such//name"},
    };
    for (const Case& c : cases) {
        Result r = run_in("ln", c.args);
        EXPECT_EQ(r.status, 0) << c.link << ": " << r.err;
        EXPECT_TRUE(is_symlink(s.path(c.link))) << c.link;
        EXPECT_EQ(link_text(s.path(c.link)), c.text) << c.link;
    }
    // A relative text counts from the link's own directory: ../a in sub leads to a, though no ../a
    // exists beside a itself.
    EXPECT_EQ(read_file(s.path("sub/up")), "alpha\n");
    EXPECT_EQ(read_file(s.path("dl/inner")), "inner\n");
}

TEST_F(Ln, BackupMovesAnExistingTargetAsideBeforeLinking) {
    write_file(s.path("b"), "old b\n");
    Result r = run_in("LN", {"a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inode(s.path("b")), inode(s.path("a")));
    EXPECT_EQ(read_file(s.path("b-")), "old b\n");
}

// With backups on, a link that can't be made (nor lc's copy) leaves the old
// target under its name, with no backup; a symbolic link replaces the target.
TEST_F(Ln, BackupIsMadeOnlyForALinkThatIsMade) {
    OtherFs far;
    SKIP_IF(far.why());
    write_file(far.path("f"), "far\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // The status tells which step refused: EXDEV, ENOENT and EPERM come from the link itself,
    // while LC on a directory ends with EISDIR.
    const std::vector<Case> cases = {
        {"LN", {far.path("f"), "b"}, EXDEV}, {"LN", {"missing", "b"}, ENOENT}, {"LN", {"d", "b"}, EPERM},
        {"LC", {"missing", "b"}, ENOENT},    {"LC", {"d", "b"}, EISDIR},
    };
    for (const Case& c : cases) {
        write_file(s.path("b"), "old b\n");
        Result r = run_in(c.name, c.args);
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.args[0] << "\n" << r.err;
        EXPECT_EQ(read_file(s.path("b")), "old b\n") << c.name << " " << c.args[0];
        EXPECT_FALSE(exists(s.path("b-"))) << c.name << " " << c.args[0];
    }
    // No generations kept: the name stays taken, and the link fails on it.
    Options none;
    none.env["BACKUP"] = "0-";
    // This run relies on the b that the loop's last round left in place.
    Result r = run_in("LN", {"a", "b"}, none);
    EXPECT_EQ(r.status, EEXIST) << r.err;
    EXPECT_EQ(read_file(s.path("b")), "old b\n");

    // Without the BACKUP setting generations are kept again, so b moves to b- and its name is free
    // for the link.
    r = run_in("LN", {"-s", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(link_text(s.path("b")), "a");
    EXPECT_EQ(read_file(s.path("b-")), "old b\n");
}

TEST_F(Ln, BackupNeverTakesTheSourceAwayFromItself) {
    for (const char* name : {"LN", "LC"}) {
        // Into "." the target is ./a, the source itself. Moving it aside first would leave a- and
        // no source to link.
        Result r = run_in(name, {"a", "."});
        EXPECT_EQ(read_file(s.path("a")), "alpha\n") << name;
        EXPECT_FALSE(exists(s.path("a-"))) << name;
        // The second letter picks the status: LN fails with 17 because the name is taken, while LC
        // ends with 0 and leaves a as it was.
        EXPECT_EQ(r.status, name[1] == 'N' ? 17 : 0) << name << ": " << r.err;
    }
}

TEST_F(Ln, LcOnOneFileSystemMakesAHardLink) {
    Result r = run_in("lc", {"a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inode(s.path("b")), inode(s.path("a")));
}

TEST_F(Ln, LcAcrossFileSystemsCopiesAndKeepsTheSource) {
    OtherFs far;
    SKIP_IF(far.why());
    const std::string data = binary_data();
    write_file(far.path("src"), data, 0640);
    Result r = run_in("lc", {"%V2", far.path("src"), "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The trace shows that the hard link was tried first and that its EXDEV led to the copy.
    EXPECT_NE(r.err.find("failed [Err 18=EXDEV="), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.path("b")), data);
    EXPECT_EQ(read_file(far.path("src")), data);
    EXPECT_NE(inode(s.path("b")), inode(far.path("src")));
    EXPECT_EQ(file_mode(s.path("b")), 0640);

    // Into a directory, and over an existing target: the copy replaces it.
    make_dir(s.path("dir"));
    write_file(s.path("dir/src"), "old\n");
    r = run_in("lc", {far.path("src"), "dir"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Unlike a link, which fails on a taken name, the fallback copy replaces what is there.
    EXPECT_EQ(read_file(s.path("dir/src")), data);
}

TEST_F(Ln, LcFallbackCopyFailureStoresTheCopyErrno) {
    OtherFs far;
    SKIP_IF(far.why());
    write_file(far.path("src"), "x\n");
    Result r = run_in("lc", {far.path("src"), "nodir/b"});
    EXPECT_EQ(r.status, 2);  // ENOENT from opening nodir/b
    EXPECT_FALSE(exists(s.path("nodir")));
}

TEST_F(Ln, LcGivesEisdirForADirectoryAndEnoentForAMissingSource) {
    write_file(s.path("b"), "keep\n");
    // A missing source: the link and the copy fail with ENOENT, b stays.
    for (const char* target : {"b", "newb"}) {
        Result r = run_in("lc", {"missing", target});
        EXPECT_EQ(r.status, ENOENT) << target;
    }
    EXPECT_EQ(read_file(s.path("b")), "keep\n");
    EXPECT_FALSE(exists(s.path("newb")));
    Result r = run_in("ln", {"missing", "newb"});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_FALSE(exists(s.path("newb")));

    // A directory: refused without F, with F the link fails and nothing is copied.
    r = run_in("lc", {"d", "e"});
    EXPECT_EQ(r.status, EISDIR);
    EXPECT_FALSE(exists(s.path("e")));
    r = run_in("lc", {"%V2", "-F", "d", "e"});
    // This is EISDIR, whereas ln -F on the same directory ends with 1.
    EXPECT_EQ(r.status, 21);
    EXPECT_NE(r.err.find("lc: Can't link directory \"d\" to \"e\""), std::string::npos) << r.err;
    EXPECT_FALSE(exists(s.path("e")));
}

TEST_F(Ln, LcSymbolicOverAnExistingTargetCopiesInstead) {
    write_file(s.path("b"), "old\n");
    Result r = run_in("lc", {"-s", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Reading b would give a's data through a symbolic link as well, so only this check shows that
    // a copy was made.
    EXPECT_FALSE(is_symlink(s.path("b")));
    EXPECT_EQ(read_file(s.path("b")), "alpha\n");
}

}  // namespace
