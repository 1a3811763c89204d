// The command line as users meet it: program names, options, "=" restarts,
// the target decision, the usage text, dispatch and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/bpopt.h"
#include "common/cli.h"
#include "common/need.h"
#include "driver/driver.h"
#include "trace/progname.h"

using clitest::exists;
using clitest::read_file;
using clitest::run;
using clitest::write_file;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string copy_usage(const std::string& name) {
    return "Usage: " + name + " [options] file1 file2\n   or: " + name +
           " [options] file... dir\n";
}

class Cmdline : public clitest::ScratchTest {
protected:
    clitest::Result tool(const std::string& name, const std::vector<std::string>& args,
                         const clitest::Options& opt = {}) {
        return run(s.dir(), name, args, opt);
    }
};

// ---- the operation from the program name ----

struct NameCase {
    const char* name;
    const char* opcode_line;  // the level-3 line of pn
    const char* flag_line;    // its backup-flag line, or null when the flag is left alone
};

TEST_F(Cmdline, NameSelectsOperationAndUpperCaseTurnsBackupsOn) {
    const char* on = "Backup flag on";
    const char* off = "Backup flag off";
    const NameCase cases[] = {
        {"cp", "opcode=1=COPY", off},      {"copy", "opcode=1=COPY", off},
        {"CP", "opcode=1=COPY", on},       {"Copy", "opcode=1=COPY", on},
        {"cO", "opcode=1=COPY", off},      {"ln", "opcode=2=LINK", off},
        {"lc", "opcode=3=LNCP", off},      {"mv", "opcode=4=MOVE", off},
        {"move", "opcode=4=MOVE", off},    {"Mv", "opcode=4=MOVE", on},
        {"rm", "opcode=5=REMV", off},      {"bl", "opcode=6=BLNK", off},
        {"bp", "opcode=7=BKUP", off},      {"rs", "opcode=8=REST", off},
        {"RS", "opcode=8=REST", on},       {"tulk", "opcode=0=unknown", off},
        {"Xy", "opcode=0=unknown", on},    {"cat", "opcode=0=unknown", nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tool(c.name, {"%V3"});
        EXPECT_TRUE(has(r.err, std::string(c.opcode_line) + " from \"" + c.name + "\"")) << r.err;
        if (c.flag_line) EXPECT_TRUE(has(r.err, c.flag_line)) << r.err;
        else EXPECT_FALSE(has(r.err, "Backup flag")) << r.err;
    }
}

TEST_F(Cmdline, CopyAndMoveNamesDoTheirJob) {
    for (const char* name : {"cp", "copy", "CP", "Copy"}) {
        SCOPED_TRACE(name);
        write_file(p("a"), std::string("data of ") + name);
        auto r = tool(name, {"a", "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(p("b")), std::string("data of ") + name);
        EXPECT_TRUE(exists(p("a")));
        ::unlink(p("b").c_str());
        ::unlink(p("b-").c_str());
    }
    for (const char* name : {"mv", "move"}) {
        SCOPED_TRACE(name);
        write_file(p("a"), name);
        auto r = tool(name, {"a", "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(p("b")), name);
        EXPECT_FALSE(exists(p("a")));
        ::unlink(p("b").c_str());
    }
}

TEST_F(Cmdline, UnknownNameReportsAndExits255) {
    write_file(p("a"), "a");
    for (const char* name : {"cat", "tulk", "x"}) {
        SCOPED_TRACE(name);
        auto r = tool(name, {"a", "b"});
        EXPECT_EQ(r.status, 255);
        const std::string line = std::string("can't determine operation from pname=\"") + name + "\"";
        EXPECT_TRUE(has(r.err, line)) << r.err;
        EXPECT_FALSE(exists(p("b")));
    }
}

TEST_F(Cmdline, UpperCaseNameBacksUpAndMinusBTurnsItOff) {
    write_file(p("a"), "new");
    write_file(p("b"), "old");
    auto r = tool("CP", {"a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "new");
    EXPECT_EQ(read_file(p("b-")), "old");

    write_file(p("c"), "old c");
    r = tool("CP", {"-b", "a", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("c")), "new");
    EXPECT_FALSE(exists(p("c-")));
}

// ---- "=" restarts the command line under a new name ----

TEST_F(Cmdline, EqualsArgumentRestartsUnderTheNewName) {
    write_file(p("a"), "A");
    auto r = tool("tulk", {"=cp", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "A");

    // Messages carry the new name.
    r = tool("tulk", {"=cp", "a", "nodir/b"});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err.rfind("cp: Can't write", 0), 0u) << r.err;
}

TEST_F(Cmdline, FlagsSurviveTheRestartAndFilesBeforeItAreDropped) {
    write_file(p("a"), "A");
    write_file(p("early"), "E");
    // -f before the restart keeps messages off for the move.
    auto r = tool("cp", {"-f", "early", "=mv", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "A");
    EXPECT_FALSE(exists(p("a")));
    EXPECT_TRUE(exists(p("early")));

    write_file(p("a2"), "A2");
    r = tool("cp", {"-f", "=mv", "a2", "nodir/x"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(p("a2")), "A2");
}

TEST_F(Cmdline, RestartsChainAndANameOutsideTheTableKeepsTheOperation) {
    write_file(p("a"), "A");
    auto r = tool("tulk", {"=rm", "=cp", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "A");
    EXPECT_TRUE(exists(p("a")));

    // xyz selects nothing, so the move of the name mv stays; messages say xyz.
    r = tool("mv", {"=xyz", "a", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("c")), "A");
    EXPECT_FALSE(exists(p("a")));

    // cx matches no row: the code of cp and the backups of CP stay.
    write_file(p("d"), "D");
    write_file(p("e"), "old e");
    r = tool("CP", {"=cx", "d", "e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("e")), "D");
    EXPECT_EQ(read_file(p("e-")), "old e");
}

TEST_F(Cmdline, EqualsAfterTheOptionsIsAFile) {
    write_file(p("=mv"), "eq");
    auto r = tool("cp", {"--", "=mv", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "eq");
    EXPECT_TRUE(exists(p("=mv")));
}

// ---- options ----

TEST_F(Cmdline, DoubleDashMakesLaterOptionsFiles) {
    write_file(p("-f"), "dash f");
    auto r = tool("cp", {"--", "-f", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("x")), "dash f");
}

TEST_F(Cmdline, LoneDashOrPlusIsDropped) {
    write_file(p("a"), "A");
    auto r = tool("cp", {"-", "a", "+", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "A");
    EXPECT_EQ(r.err, "");
}

TEST_F(Cmdline, OptionsAfterFilesAndPlusPrefixTurnOnThePrompt) {
    write_file(p("a"), "new");
    for (const char* opt : {"-i", "+i", "-I"}) {
        SCOPED_TRACE(opt);
        write_file(p("b"), "old");
        clitest::Options o;
        o.input = "n\n";
        auto r = tool("cp", {"a", "b", opt}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Overwrite b? ");
        EXPECT_EQ(read_file(p("b")), "old");

        o.input = "y\n";
        r = tool("cp", {"a", "b", opt}, o);
        EXPECT_EQ(r.out, "Overwrite b? ");
        EXPECT_EQ(read_file(p("b")), "new");
    }
}

TEST_F(Cmdline, PlusBHandsItsStringToTheBackupSettings) {
    write_file(p("a"), "new");
    write_file(p("b"), "old");
    auto r = tool("cp", {"+B3#", "a", "b", "%V5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.err, "Unknown option")) << r.err;
    EXPECT_TRUE(has(r.err, "Making backups.")) << r.err;
    EXPECT_TRUE(has(r.err, "There's a backup option \"3#\"")) << r.err;
    EXPECT_TRUE(has(r.err, "Backups enabled.")) << r.err;
    EXPECT_EQ(read_file(p("b")), "new");
    EXPECT_EQ(read_file(p("#b")), "old");
}

TEST_F(Cmdline, UnknownLetterIsReportedWithTheWholeArgument) {
    write_file(p("a"), "A");
    auto r = tool("cp", {"-x", "-fq", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Unknown option \"-x\" ignored.")) << r.err;
    EXPECT_TRUE(has(r.err, "Unknown option \"-fq\" ignored.")) << r.err;
    EXPECT_EQ(read_file(p("b")), "A");
}

TEST_F(Cmdline, ForcedSilencesFailuresButKeepsTheStatus) {
    write_file(p("a"), "A");
    auto loud = tool("cp", {"a", "nodir/b"});
    EXPECT_EQ(loud.status, ENOENT);
    EXPECT_TRUE(has(loud.err, "cp: Can't write")) << loud.err;
    for (const char* opt : {"-f", "-F"}) {
        auto quiet = tool("cp", {opt, "a", "nodir/b"});
        EXPECT_EQ(quiet.status, ENOENT);
        EXPECT_EQ(quiet.err, "");
    }
}

TEST_F(Cmdline, OptionPassWritesItsTraceLines) {
    write_file(p("a"), "A");
    auto r = tool("cp", {"%V5", "-ir", "a", "+p", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {
             "Get operation from pname=\"cp\"",
             "Arg  1: \"-ir\"",
             "Arg  4: \"b\"",
             "Run thru args 1-4 to get options ...",
             "Opt  1: \"-ir\"",
             "Interact.",
             "Recursive.",
             "Preserve times.",
             "File arg \"a\" ignored in option pass.",
             "There are 2 args left.",
             "Operation: 1=cp=COPY.",
             "Is the final arg 2 \"b\" a directory?",
             "Only two args (intodir=0)",
             "The intodir flag is off.",
             "Run thru args 1-1 to get files ...",
             "[target] \"b\"",
             "arg  1: \"a\"",
             "arg  1: \"a\" done.",
             "Exit with status 0.",
         }) {
        EXPECT_TRUE(has(r.err, line)) << line << "\n" << r.err;
    }
}

// ---- the target decision ----

TEST_F(Cmdline, MissingLastOfThreeGivesUsageAnd255) {
    write_file(p("a"), "A");
    write_file(p("b"), "B");
    for (const char* name : {"cp", "ln", "lc", "mv"}) {
        SCOPED_TRACE(name);
        auto r = tool(name, {"a", "b", "c"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, copy_usage(name));
        EXPECT_FALSE(exists(p("c")));
        EXPECT_TRUE(exists(p("a")));
    }
    auto r = tool("cp", {"%V2", "a", "b", "c"});
    EXPECT_TRUE(has(r.err, "cp: Wrong number of args 3; \"c\" doesn't exist.")) << r.err;
    EXPECT_TRUE(has(r.err, copy_usage("cp"))) << r.err;
}

TEST_F(Cmdline, ExistingLastFileSendsAllIntoCurrentDirectory) {
    clitest::make_dir(p("sub"));
    write_file(p("sub/a"), "A");
    write_file(p("sub/b"), "B");
    write_file(p("c"), "C");
    auto r = tool("cp", {"sub/a", "sub/b", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("a")), "A");
    EXPECT_EQ(read_file(p("b")), "B");
    EXPECT_EQ(read_file(p("c")), "C");

    r = tool("cp", {"%V2", "sub/a", "sub/b", "c"});
    EXPECT_TRUE(has(r.err, "cp: Wrong number of args 3; adding \".\".")) << r.err;

    // One existing file: it is its own target in ".", nothing happens.
    r = tool("cp", {"c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("c")), "C");
}

TEST_F(Cmdline, TwoArgumentsMakeATargetFile) {
    write_file(p("a"), "A");
    auto r = tool("cp", {"a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "A");
}

TEST_F(Cmdline, TargetDirectoryIsCutBackForEveryFile) {
    clitest::make_dir(p("x"));
    clitest::make_dir(p("y"));
    clitest::make_dir(p("dir"));
    write_file(p("x/a"), "A");
    write_file(p("y/b"), "B");
    write_file(p("c"), "C");
    auto r = tool("cp", {"x/a", "y/b", "c", "dir"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("dir/a")), "A");
    EXPECT_EQ(read_file(p("dir/b")), "B");
    EXPECT_EQ(read_file(p("dir/c")), "C");

    r = tool("cp", {"%V3", "c", "dir"});
    EXPECT_TRUE(has(r.err, "Target directory: \"dir\"")) << r.err;
}

TEST_F(Cmdline, NoFileArgumentsExamineTheProgramName) {
    auto r = tool("cp", {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, copy_usage("cp"));

    write_file(p("cp"), "me");
    r = tool("cp", {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// ---- operations without a target ----

TEST_F(Cmdline, RemoveWithoutArgumentsDoesNothing) {
    auto r = tool("rm", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST_F(Cmdline, BlankOperationOnlySaysNotImplemented) {
    write_file(p("x"), "X");
    auto r = tool("bl", {"x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "### Not implemented yet ***")) << r.err;
    EXPECT_EQ(read_file(p("x")), "X");
}

TEST_F(Cmdline, FailedBackupShowsInTheStatus) {
    SKIP_IF(clitest::why_not_unprivileged());
    clitest::make_dir(p("ro"), 0755);
    write_file(p("ro/f"), "F");
    ::chmod(p("ro").c_str(), 0555);  // no rename in it for the unprivileged run
    clitest::Options o;
    o.unprivileged = true;
    auto r = tool("bp", {"ro/f"}, o);
    EXPECT_EQ(r.status, EACCES) << r.err;
    EXPECT_TRUE(has(r.err, "bp: Can't backup \"ro/f\" [Err 13=EACCES=")) << r.err;
    EXPECT_EQ(read_file(p("ro/f")), "F");

    // A file that isn't there needs no backup.
    r = tool("bp", {"missing"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---- symbolic links under -r ----

class LinkedDir : public Cmdline {
protected:
    void SetUp() override {
        clitest::make_dir(p("real"));
        write_file(p("real/f"), "F");
        ASSERT_EQ(::symlink("real", p("link").c_str()), 0);
        clitest::make_dir(p("dst"));
    }
};

TEST_F(LinkedDir, RemoveTakesTheLinkNotTheDirectory) {
    auto r = tool("rm", {"-r", "link"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(p("link")));
    EXPECT_EQ(read_file(p("real/f")), "F");
}

TEST_F(LinkedDir, MoveTakesTheLinkNotTheDirectory) {
    auto r = tool("mv", {"-r", "link", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(p("link")));
    EXPECT_TRUE(clitest::is_symlink(p("dst/link")));
    EXPECT_EQ(read_file(p("real/f")), "F");
}

TEST_F(LinkedDir, BackupTakesTheLinkNotTheDirectory) {
    auto r = tool("bp", {"-r", "link"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(clitest::is_symlink(p("link-")));
    EXPECT_TRUE(exists(p("real/f")));
    EXPECT_FALSE(exists(p("real/f-")));
}

TEST_F(LinkedDir, CopyStillWalksThroughTheLink) {
    auto r = tool("cp", {"-r", "link", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("dst/link/f")), "F");
    EXPECT_TRUE(exists(p("real/f")));
}

// ---- in-process: the usage texts that the target decision never reaches ----

TEST(Usage, TextForEachKindOfOperation) {
    struct Case {
        int code;
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {tulk::OP_COPY, "cp", copy_usage("cp")},
        {tulk::OP_MOVE, "MV", copy_usage("MV")},
        {tulk::OP_REMV, "rm", "Usage: rm [options] file...\n"},
        {tulk::OP_BLNK, "bl", "bl: Known names are cp ln lc mv rm bl bp rs or in upper case.\n"},
        {tulk::OP_UNKNOWN, "cat",
         "cat: Known names are cp ln lc mv rm bl bp rs or in upper case.\n"},
    };
    for (const Case& c : cases) {
        tulk::opcode = c.code;
        tulk::pname = c.name;
        testing::internal::CaptureStderr();
        tulk::usage();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << c.name;
    }
}

TEST(Pn, FirstLetterOutsideTheTableSetsOnlyTheBackupFlag) {
    tulk::opcode = tulk::OP_MOVE;
    tulk::backupfl = 0;
    tulk::pn("Xyz");
    EXPECT_EQ(tulk::opcode, tulk::OP_MOVE);
    EXPECT_EQ(tulk::backupfl, 1);
    tulk::pn("");
    EXPECT_EQ(tulk::opcode, tulk::OP_MOVE);
    EXPECT_EQ(tulk::backupfl, 0);
    // A known first letter with an unknown second one changes nothing.
    tulk::backupfl = 1;
    tulk::pn("cz");
    EXPECT_EQ(tulk::opcode, tulk::OP_MOVE);
    EXPECT_EQ(tulk::backupfl, 1);
    tulk::pn("Tulk");
    EXPECT_EQ(tulk::opcode, tulk::OP_UNKNOWN);
    EXPECT_EQ(tulk::backupfl, 1);
}

} // namespace
