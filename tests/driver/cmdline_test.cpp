// The command line as users meet it: program names, options, "=" restarts,
// the target decision, the usage text, dispatch and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backup/bpopt.h"
#include "common/cli.h"
#include "common/need.h"
#include "driver/driver.h"
#include "driver/options.h"
#include "trace/progname.h"
#include "tulk_version.h"

using clitest::exists;
using clitest::read_file;
using clitest::run;
using clitest::write_file;

namespace {

// Tells whether part occurs in text, byte for byte and with case counted. An empty part is found
// in any text, so an expectation built on it says something only when part holds real text.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of a usage text that names the options of the operation.
std::string usage_options(std::string name) {
    // name is a copy, so lowering it leaves the caller's spelling alone: "CP" and "cp" both find
    // the row "cp". The cast to unsigned char is needed because tolower is undefined for a
    // negative char, which a byte above 0x7f can be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The expected option lists are written out by hand, in the order in which the usage line
    // shows them. Callers compare whole texts with EXPECT_EQ, so an option added to a command, or
    // moved in its line, needs the same change here.
    const std::map<std::string, std::string> own = {
        {"cp", "-f --force -i -n -u -r -t -T -a -d -x -p --no-preserve=LIST --reflink[=WHEN] --parents"},
        {"ln", "-f --force -F -i --no-clobber -n -r -t -T -x -s"},
        {"lc",
         "-f --force -F -i --no-clobber -n -u -r -t -T -a -x -s -p --no-preserve=LIST --reflink[=WHEN]"},
        {"mv", "-f --force -i -n -u -r -t -T -x"},
        {"rm", "-f --force -i -r -d -x"},
        {"bl", "-f -r -x"},
        {"bp", "-f -r -x"},
        {"rs", "-f -r -x -p"},
    };
    // A name without a row, such as "tulk" or "cat", gets the long list, which is also what an
    // unknown operation prints. Asking the iterator keeps the map const, where operator[] would
    // insert an empty row and lose the difference between an unknown name and one without options.
    const auto it = own.find(name);
    const std::string letters =
        it != own.end() ? it->second
                        : "-f --force -F -i -n --no-clobber -u -r -t -T -a -d -x -s -p --no-preserve=LIST "
                          "--reflink[=WHEN] --parents";
    // The common tail follows the command's own letters. For bl it leaves out -v and --sync but
    // keeps --progress and --jobs, so bl ends in "-b --progress --jobs[=N] -- --help --version".
    // The test still works for "BL" because name is in lower case by now.
    const bool says = name != "bl";  // bl does nothing, so it has nothing to say or sync
    return "Options: " + letters + " +B[STRING] -b" + (says ? " -v" : "") + " --progress" +
           (says ? " --sync" : "") + " --jobs[=N] -- --help --version\n";
}

// The two usage lines show name as it was typed, while usage_options lowers its own copy to find
// the row. copy_usage("CP") therefore begins with "Usage: CP [options] file1 file2" and ends with
// the options of cp.
std::string copy_usage(const std::string& name) {
    return "Usage: " + name + " [options] file1 file2\n   or: " + name + " [options] file... dir\n" +
           usage_options(name);
}

// The usage text of any name.
std::string usage_of(const std::string& name) {
    // kind, in lower case, chooses the form of the text, and name, unchanged, is printed in it.
    // usage_of("RM") gives "Usage: RM [options] file...". bl, bp and rs have no form of their own
    // here: they share the "Known names" line with names that select no operation, and differ from
    // those by their option list.
    std::string kind = name;
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kind == "cp" || kind == "ln" || kind == "lc" || kind == "mv") return copy_usage(name);
    if (kind == "rm") return "Usage: " + name + " [options] file...\n" + usage_options(name);
    return name + ": Known names are cp ln lc mv rm bl bp rs or in upper case.\n" + usage_options(name);
}

// The names of the files in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
    // directory_iterator promises no order, so the names are sorted before they are compared with
    // a list. It leaves out "." and "..", which is why an empty directory gives an empty vector.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry below dir: its data and mode, "d" or its link text.
std::map<std::string, std::string> tree_of(const std::string& dir) {
    // Keys are paths relative to dir, so trees from two different scratch directories compare
    // equal when their contents agree. The iterator does not go into directories behind symbolic
    // links by default, so such a link is one entry and its target's files are not listed under
    // it.
    std::map<std::string, std::string> got;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        ::lstat(e.path().c_str(), &st);
        // The link question comes first because is_directory follows links: a link to a directory
        // would otherwise be recorded as "d" and its text lost. The mode is printed in decimal, so
        // a file with data "A" and mode 0644 becomes "A 420". Times are not recorded, nor are the
        // modes of directories.
        got[std::filesystem::relative(e.path(), dir).string()] =
            e.is_symlink()     ? "l:" + std::filesystem::read_symlink(e.path()).string()
            : e.is_directory() ? "d"
                               : read_file(e.path()) + " " + std::to_string(st.st_mode & 07777);
    }
    return got;
}

class Cmdline : public clitest::ScratchTest {
protected:
    // Runs a program name in the directory of the test, so relative names in args mean the files
    // the test wrote there. Runs within one test share that directory: what one leaves behind is
    // there for the next, and a test that repeats a case must put the files back first.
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

// Only the case of the first letter decides the backup flag: "Copy" and "Mv" turn it on, "cO"
// leaves it off. "Xy" shows that the flag follows the case even where no operation is found, and
// "cat" that a known first letter with an unknown second one does not touch the flag.
TEST_F(Cmdline, NameSelectsOperationAndUpperCaseTurnsBackupsOn) {
    const char* on = "Backup flag on";
    const char* off = "Backup flag off";
    const NameCase cases[] = {
        {"cp", "opcode=1=COPY", off},   {"copy", "opcode=1=COPY", off},
        {"CP", "opcode=1=COPY", on},    {"Copy", "opcode=1=COPY", on},
        {"cO", "opcode=1=COPY", off},   {"ln", "opcode=2=LINK", off},
        {"lc", "opcode=3=LNCP", off},   {"mv", "opcode=4=MOVE", off},
        {"move", "opcode=4=MOVE", off}, {"Mv", "opcode=4=MOVE", on},
        {"rm", "opcode=5=REMV", off},   {"bl", "opcode=6=BLNK", off},
        {"bp", "opcode=7=BKUP", off},   {"rs", "opcode=8=REST", off},
        {"RS", "opcode=8=REST", on},    {"tulk", "opcode=0=unknown", off},
        {"Xy", "opcode=0=unknown", on}, {"cat", "opcode=0=unknown", nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The level-3 trace is the way to see the decision from outside, since several of these
        // names go on to fail for want of files. The status is not checked for that reason. For
        // "Copy" the expected text is: opcode=1=COPY from "Copy".
        auto r = tool(c.name, {"%V3"});
        EXPECT_TRUE(has(r.err, std::string(c.opcode_line) + " from \"" + c.name + "\"")) << r.err;
        // A null flag_line asks for more than a missing "on" or "off": no line about the backup
        // flag may appear at all, which tells a flag left alone from one set to the value it
        // already had.
        if (c.flag_line) EXPECT_TRUE(has(r.err, c.flag_line)) << r.err;
        else EXPECT_FALSE(has(r.err, "Backup flag")) << r.err;
    }
}

TEST_F(Cmdline, CopyAndMoveNamesDoTheirJob) {
    for (const char* name : {"cp", "copy", "CP", "Copy"}) {
        SCOPED_TRACE(name);
        // The data carries the name under test, so a file b left over from the pass before could
        // not satisfy the check below. b is also removed after each pass, which keeps the
        // upper-case names from finding an old target to back up.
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
        // a is written anew for each name because a successful move takes it away. The check that
        // a is gone is what tells the move from a copy, since b has the right data in both cases.
        write_file(p("a"), name);
        auto r = tool(name, {"a", "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(p("b")), name);
        EXPECT_FALSE(exists(p("a")));
        ::unlink(p("b").c_str());
    }
}

// The three names fail by different ways: "cat" has a known first letter but no matching second
// one, "tulk" is a name that stands for no operation, and "x" begins with a letter outside the
// table. All must end in 255 with the name in the message and with b not made.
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

    // The second half uses a new target c. The file b- from the first run is still there, so a
    // check on b could not show whether -b had turned off the backups that the name CP turned on.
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
    // The source exists and the directory nodir does not, so the copy itself fails with ENOENT and
    // has to name the program. rfind with position 0 matches at the start of the text or nowhere,
    // which makes it a test for a prefix: the line must begin with "cp:", not "tulk:".
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err.rfind("cp: Can't write", 0), 0u) << r.err;
}

// The first run shows that the restart took effect, because a is gone. The second shows that the
// flag came along: a move into a missing directory would write a problem line, and with -f given
// before "=mv" it writes nothing and leaves the source in place.
TEST_F(Cmdline, FlagsSurviveTheRestart) {
    write_file(p("a"), "A");
    // -f before the restart keeps messages off for the move.
    auto r = tool("cp", {"-f", "=mv", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "A");
    EXPECT_FALSE(exists(p("a")));

    write_file(p("a2"), "A2");
    r = tool("cp", {"-f", "=mv", "a2", "nodir/x"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(p("a2")), "A2");
}

TEST_F(Cmdline, EqualsAfterAFileIsAFile) {
    for (const char* name : {"a", "=cp", "b"}) write_file(p(name), name);
    auto r = tool("rm", {"a", "=cp", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"a", "=cp", "b"}) EXPECT_FALSE(exists(p(name))) << name;

    // Flags after the first file don't make a later "=" a restart either.
    write_file(p("a"), "A");
    write_file(p("=mv"), "eq");
    // With "=mv" taken as a file there are three files, a, =mv and dir, and the last is no
    // directory, so the run ends with usage and 255. Had it been a restart, mv would have been
    // left with two files and would have renamed a to dir. The last check rules that out.
    r = tool("cp", {"a", "-i", "=mv", "dir"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err, "cp: Target \"dir\" is not a directory\n" + copy_usage("cp"));
    EXPECT_EQ(read_file(p("a")), "A");
}

// The last name of a chain decides: tulk becomes rm and then cp, and a still exists, so the rm in
// between did no work. The next two runs cover names that select no operation, where the code and
// the backup flag from before the restart stay in force.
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
    // The lower-case c of "cx" does not turn backups off, because a known first letter with an
    // unknown second one changes neither value. The file e- is the evidence that the flag set by
    // CP is still on.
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
    // b holds the right data after a move as well, so it takes the surviving source to show that
    // "=mv" did not change the operation from copy to move.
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
    // If the lone "-" and "+" counted as files there would be four of them, the last, b, being no
    // directory, and the run would end with usage and 255. Status 0 and an empty standard error
    // show that they were dropped without a word.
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
        // The option stands after both files and still has effect, because the options are read
        // from the whole command line before the first file is handled. Declining is no failure,
        // so the status is 0. The prompt goes to standard output, where r.out picks it up.
        auto r = tool("cp", {"a", "b", opt}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Overwrite b? ");
        EXPECT_EQ(read_file(p("b")), "old");

        // b need not be written again for this run: the answer "n" has just left it as "old". The
        // same prompt must appear before the "y" is acted on.
        o.input = "y\n";
        r = tool("cp", {"a", "b", opt}, o);
        EXPECT_EQ(r.out, "Overwrite b? ");
        EXPECT_EQ(read_file(p("b")), "new");
    }
}

TEST_F(Cmdline, PlusBHandsItsStringToTheBackupSettings) {
    write_file(p("a"), "new");
    write_file(p("b"), "old");
    // +B3# does two things at once: it turns backups on for the lower-case name cp and hands "3#"
    // to the backup settings. The backup is then called "#b" and not "b-", the name other tests
    // get without a string, which proves that the string was used and not just accepted.
    auto r = tool("cp", {"+B3#", "a", "b", "%V5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.err, "Unknown option")) << r.err;
    EXPECT_TRUE(has(r.err, "Making backups.")) << r.err;
    EXPECT_TRUE(has(r.err, "There's a backup option \"3#\"")) << r.err;
    EXPECT_TRUE(has(r.err, "Backups enabled.")) << r.err;
    EXPECT_EQ(read_file(p("b")), "new");
    EXPECT_EQ(read_file(p("#b")), "old");
}

// A letter or word that the command does not take ends the run before
// anything is touched: a line naming the letter (not its cluster) with its
// prefix, or the word as given, the usage and status EINVAL.
TEST_F(Cmdline, AnOptionTheCommandDoesNotTakeIsRefusedBeforeAnyWork) {
    // One row gives the program name, the arguments that hold the refused option, and the option
    // as the message must show it. pname stays null unless a restart changes the name; when set,
    // it replaces name in the expected line and usage.
    struct Case {
        const char* name;
        std::vector<std::string> opts;
        const char* shown;    // the option the line names
        const char* pname{};  // the name of the line and usage when not `name` (a restart)
    };
    const Case cases[] = {
        // Letters no command takes, alone, in a cluster, with either prefix.
        {"cp", {"-X"}, "-X"},
        {"cp", {"-fq"}, "-q"},
        {"cp", {"-r", "+x"}, "+x"},  // the letters added for the system's habits take "-" only
        {"cp", {"+u"}, "+u"},
        {"cp", {"+t", "d"}, "+t"},
        {"rm", {"-u"}, "-u"},
        {"mv", {"-a"}, "-a"},
        {"ln", {"-a"}, "-a"},
        {"lc", {"-d"}, "-d"},
        {"rm", {"-rT"}, "-T"},
        {"rm", {"-t"}, "-t"},
        {"bl", {"-fv"}, "-v"},
        {"mv", {"-d"}, "-d"},
        {"CP", {"-B3"}, "-3"},  // only +B takes a backup string
        // Letters of other commands.
        {"rm", {"-s"}, "-s"},
        {"rm", {"-n"}, "-n"},
        {"rm", {"-rp"}, "-p"},
        {"bp", {"-i"}, "-i"},
        {"rs", {"+n"}, "+n"},
        {"rs", {"-I"}, "-I"},
        {"ln", {"-P"}, "-P"},
        {"mv", {"-p"}, "-p"},
        {"cp", {"-s"}, "-s"},
        {"cp", {"-F"}, "-F"},
        {"bl", {"-i"}, "-i"},
        // Words of other commands, whole or shortened.
        {"rs", {"--no-clobber"}, "--no-clobber"},
        {"rs", {"--no-c"}, "--no-c"},
        {"rm", {"--update"}, "--update"},
        {"ln", {"--update"}, "--update"},
        {"bp", {"--preserve"}, "--preserve"},
        {"ln", {"--preserve"}, "--preserve"},
        {"rm", {"--symbolic"}, "--symbolic"},
        {"mv", {"--sym"}, "--sym"},
        {"bl", {"--verbose"}, "--verbose"},
        // Given before a restart, it is checked against the new command too.
        {"cp", {"-p", "=rm"}, "-p", "rm"},
        {"tulk", {"--symbolic", "=mv"}, "--symbolic", "mv"},
        {"ln", {"-s", "=ln", "-f", "=RM"}, "-s", "RM"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.name) + " " + c.opts.back();
        SCOPED_TRACE(what);
        clitest::Scratch here;
        write_file(here.path("a"), "A");
        write_file(here.path("b"), "B");
        write_file(here.path("b-"), "old B");
        clitest::make_dir(here.path("d"));
        write_file(here.path("d/f"), "F");
        // The snapshot is taken after the setup and compared after the run. The directory also
        // holds b- and d/f, so an overwritten older backup or a walk into d would show as a
        // difference, not just a change to a or b.
        const auto before = tree_of(here.dir());
        // After the first file, so that the work would begin before the option is read;
        // a restart only before it.
        std::vector<std::string> args = c.opts;
        // Shows where the file a goes. {"-fq"} becomes "a -fq b", with the bad option behind the
        // first file. {"-p", "=rm"} becomes "-p =rm a b", because a file in front would turn "=rm"
        // into a file name and no restart would happen.
        args.insert(c.pname != nullptr ? args.end() : args.begin(), "a");
        args.insert(args.end(), "b");
        const auto r = run(here.dir(), c.name, args);
        const std::string name = c.pname != nullptr ? c.pname : c.name;
        EXPECT_EQ(r.status, EINVAL) << r.err;
        // The whole of standard error is compared, so exactly one problem line and one usage text
        // may appear. For "cp -fq" the line names "-q", without the f that cp does take. For "cp
        // -p =rm" both line and usage carry the name rm, because the option is checked against the
        // command that would do the work.
        EXPECT_EQ(r.err, name + ": Unknown option \"" + c.shown + "\"\n" + usage_of(name));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tree_of(here.dir()), before);
    }
    // The options a command takes still do their work in a cluster.
    write_file(p("a"), "A");
    write_file(p("b"), "B");
    auto r = tool("cp", {"-fn", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "B");
}

TEST_F(Cmdline, ForcedSilencesFailuresButKeepsTheStatus) {
    write_file(p("a"), "A");
    // -F is -f for the commands that link (and lets them link directories).
    for (const char* name : {"cp", "lc"}) {
        // The run without an option comes first to show that this failure does write a line.
        // Without it, the empty output of the quiet runs would prove nothing. The status must be
        // ENOENT both times: -f silences the message and does not hide the failure from a calling
        // script.
        auto loud = tool(name, {"a", "nodir/b"});
        EXPECT_EQ(loud.status, ENOENT);
        EXPECT_TRUE(has(loud.err, std::string(name) + ": Can't write")) << loud.err;
        for (const char* opt : {"-f", "-F"}) {
            if (std::string(name) == "cp" && std::string(opt) == "-F") continue;  // not cp's
            auto quiet = tool(name, {opt, "a", "nodir/b"});
            EXPECT_EQ(quiet.status, ENOENT) << name << " " << opt;
            EXPECT_EQ(quiet.err, "") << name << " " << opt;
        }
    }
}

TEST_F(Cmdline, OptionPassWritesItsTraceLines) {
    write_file(p("a"), "A");
    // The numbers in the expected lines follow from what is taken out on the way. %V5 goes first,
    // which leaves -ir, a, +p, b as args 1-4. The option pass removes -ir and +p, so 2 args are
    // left. Then b becomes the target, and the file pass runs over args 1-1.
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
        // Each line is looked for on its own, so other trace lines may stand between them and
        // their order is not checked. A change to the wording or the spacing of one of them does
        // fail here.
        EXPECT_TRUE(has(r.err, line)) << line << "\n" << r.err;
    }
}

TEST_F(Cmdline, NoClobberIsAnOptionWithEitherPrefix) {
    write_file(p("a"), "A");
    for (const char* opt : {"-n", "+n"}) {
        write_file(p("b"), "B");
        auto r = tool("cp", {"%V3", opt, "a", "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "\ncp:\tNo clobber.\n")) << r.err;
        EXPECT_FALSE(has(r.err, "Unknown option")) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(p("b")), "B");
        EXPECT_EQ(read_file(p("a")), "A");
        // The empty braces become a default directory_iterator, which is the end iterator, so this
        // counts the entries. Two means a and b alone: a copy that was not made may leave neither
        // a backup nor a temporary file behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir()), {}), 2) << opt;
    }
}

// ---- whole-word options ----

// A word and its letter do the same: the same files left and the same status.
TEST_F(Cmdline, EachWordDoesWhatItsLetterDoes) {
    // letter and word hold the two spellings to compare, and files follows either of them. Some
    // rows need more than one argument per spelling, such as "-rx" against "-r --one-file-system",
    // so both are lists.
    struct Case {
        const char* name;
        std::vector<std::string> letter, word;  // the arguments before the files
        std::vector<std::string> files;
        const char* input;
    };
    const Case cases[] = {
        {"rm", {"-r"}, {"--recursive"}, {"d"}, ""},
        {"rm", {"-i"}, {"--interactive"}, {"a"}, ""},  // no answer: the file stays
        {"cp", {"-n"}, {"--no-clobber"}, {"a", "b"}, ""},
        {"cp", {"-f"}, {"--quiet"}, {"a", "nodir/b"}, ""},
        {"cp", {"-f"}, {"--silent"}, {"a", "nodir/b"}, ""},
        {"ln", {"-s"}, {"--symbolic"}, {"a", "l"}, ""},
        {"cp", {"-p"}, {"--preserve"}, {"a", "c"}, ""},
        {"cp", {"+B"}, {"--backup"}, {"a", "b"}, ""},
        {"cp", {"+B.3"}, {"--backup=.3"}, {"a", "b"}, ""},
        {"CP", {"-b"}, {"--no-backup"}, {"a", "b"}, ""},
        {"cp", {"-r", "-i"}, {"--recur", "--inter"}, {"d", "e"}, "n\n"},  // abbreviations
        {"RM", {"-b"}, {"--no"}, {"a"}, ""},                              // only one of rm's words begins so
        {"mv", {"-v"}, {"--verbose"}, {"a", "b"}, ""},
        {"cp", {"-u"}, {"--update"}, {"b", "a"}, ""},
        {"cp", {"-t", "e"}, {"--target-directory=e"}, {"a", "b"}, ""},
        {"mv", {"-te"}, {"--target-directory", "e"}, {"a", "b"}, ""},
        {"mv", {"-T"}, {"--no-target-directory"}, {"d", "e"}, ""},
        {"rm", {"-d"}, {"--dir"}, {"e", "d"}, ""},
        {"rm", {"-rx"}, {"-r", "--one-file-system"}, {"d"}, ""},
        {"cp", {"-a"}, {"--archive"}, {"d", "e"}, ""},
        {"cp", {"-rd"}, {"-r", "--no-dereference"}, {"d", "e"}, ""},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> got[2];
        int status[2];
        std::string out[2];
        // Pass 0 uses the letters and pass 1 the words, each in a new scratch directory with the
        // same files, so neither sees what the other did. a gets the current time after the other
        // files are written. It is thus not older than b, and "cp -u b a" has to leave it alone.
        for (int w = 0; w < 2; ++w) {
            clitest::Scratch here;
            write_file(here.path("a"), "A");
            write_file(here.path("b"), "B");
            clitest::make_dir(here.path("d"));
            write_file(here.path("d/f"), "F");
            clitest::make_dir(here.path("e"));
            ::utimensat(AT_FDCWD, here.path("a").c_str(), nullptr, 0);
            std::vector<std::string> args = w == 0 ? c.letter : c.word;
            args.insert(args.end(), c.files.begin(), c.files.end());
            clitest::Options o;
            o.input = c.input;
            const auto r = run(here.dir(), c.name, args, o);
            status[w] = r.status;
            out[w] = r.out;
            got[w] = tree_of(here.dir());
        }
        const std::string what = std::string(c.name) + " " + c.word.front();
        // The two passes are compared with each other and not with a fixed result, so a row may
        // fail as long as both spellings fail alike, as "cp -f a nodir/b" does. Standard output is
        // compared as well, which covers the prompts and the lines of --verbose.
        EXPECT_EQ(status[0], status[1]) << what;
        EXPECT_EQ(out[0], out[1]) << what;
        EXPECT_EQ(got[0], got[1]) << what;
    }
}

// A word that is no option ends the run before anything is touched: a line
// naming it, the usage, status EINVAL. A word is one option, never its letters.
TEST_F(Cmdline, AnUnknownWordIsRefusedBeforeAnyWork) {
    clitest::make_dir(p("dir/sub"));
    write_file(p("dir/sub/f"), "F");
    write_file(p("a"), "A");
    struct Case {
        const char* word;
        std::string line;
    };
    const Case cases[] = {
        {"--ver", "cp: Ambiguous option \"--ver\": --verbose, --version\n"},
        {"--helpme", "cp: Unknown option \"--helpme\"\n"},
        {"--fi", "cp: Unknown option \"--fi\"\n"},
        {"--=cp", "cp: Unknown option \"--=cp\"\n"},
        {"---", "cp: Unknown option \"---\"\n"},
        {"--no",
         "cp: Ambiguous option \"--no\": --no-clobber, --no-target-directory, --no-dereference, "
         "--no-preserve, --no-backup\n"},
        {"--recursive=yes", "cp: No value is taken by \"--recursive=yes\"\n"},
        {"--\x1b[2J", "cp: Unknown option \"--\\x1b[2J\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // The word stands behind a directory and a file that could already have been copied, so b
        // and b/dir would exist if work began before the whole command line was read. Where the
        // word is a beginning shared by several options, as "--ver" is, the message lists them all
        // instead of choosing one.
        const auto r = tool("cp", {"-r", "dir", "a", c.word, "b"});
        EXPECT_EQ(r.status, EINVAL);
        EXPECT_EQ(r.err, c.line + copy_usage("cp"));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(p("b")));
        EXPECT_FALSE(exists(p("b/dir")));
    }
    // A word is one option, never a run of letters: --force is not -r.
    const auto r = tool("rm", {"--force", "dir"});
    // Removing a directory without -r fails with EISDIR, and that failure is the proof here: if
    // --force were read as single letters, its r would make the removal recursive and take
    // dir/sub/f with it.
    EXPECT_EQ(r.status, EISDIR) << r.err;
    EXPECT_EQ(r.err, "rm: unlink \"dir\" failed" + clitest::errsuffix(EISDIR) + "\n");  // nor is it -f
    EXPECT_EQ(read_file(p("dir/sub/f")), "F");
}

TEST_F(Cmdline, HelpAndVersionAnswerBeforeAnyWork) {
    write_file(p("a"), "A");
    clitest::make_dir(p("d"));
    write_file(p("d/f"), "F");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out_starts;
    };
    // The literals on both sides of TULK_VERSION are joined by the compiler, so the macro has to
    // be a string literal. The expected text follows the version that is built and needs no change
    // for a new one.
    const std::string version = "tulk " TULK_VERSION "\nLicense: MIT\n";
    const Case cases[] = {
        {"cp",
         {"--help", "a", "b"},
         "Usage: cp [options] file1 file2\n   or: cp [options] file... dir\nCopy "},
        {"cp", {"a", "b", "--help"}, "Usage: cp [options] file1 file2\n"},
        {"MV", {"-r", "d", "e", "--help"}, "Usage: MV [options] file1 file2\n"},
        {"rm", {"-r", "d", "a", "--help"}, "Usage: rm [options] file...\nRemove "},
        {"bp", {"a", "--help"}, "Usage: bp [options] file...\nBack up "},
        {"tulk", {"--help"}, "Usage: tulk =name [options] file...\n"},
        {"tulk", {"=rm", "d", "--help"}, "Usage: rm [options] file...\nRemove "},
        {"cp", {"--version", "a", "b"}, version},
        {"rm", {"-r", "d", "--version", "--help"}, version},
        {"tulk", {"--version"}, version},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args[0]);
        auto r = tool(c.name, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // rfind at position 0 tests for a prefix, because the help goes on after the part given in
        // the table. The version text is known in full and is compared whole in the next step. The
        // row with both --version and --help shows that the first of the two given is answered.
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
        if (c.out_starts == version) EXPECT_EQ(r.out, version);
        else EXPECT_TRUE(has(r.out, "\nOptions:\n  -f, --quiet, --silent")) << r.out;
        // Several rows would remove or move a and d if the operation ran, and MV would also leave
        // a backup. These checks cover all rows, including those where --help is the last
        // argument, behind the files.
        EXPECT_EQ(read_file(p("a")), "A");
        EXPECT_EQ(read_file(p("d/f")), "F");
        EXPECT_FALSE(exists(p("b")));
        EXPECT_FALSE(exists(p("e")));
        EXPECT_FALSE(exists(p("a-")));
    }

    // After "--" they are file names like any other.
    write_file(p("--help"), "H");
    auto r = tool("cp", {"--", "--help", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(p("b")), "H");
}

// The sections of the help, each a title and its rows (a row's continuation
// lines joined to it).
std::map<std::string, std::vector<std::string>> help_sections(const std::string& help) {
    // title is the state of the reader: empty between sections, else the section being filled.
    // Lines outside a section, such as the usage at the top, are dropped. A section gets an entry
    // with its first row, so a title with nothing under it does not appear in the map.
    std::map<std::string, std::vector<std::string>> sections;
    std::istringstream in(help);
    std::string line, title;
    while (std::getline(in, line)) {
        // A blank line closes the section. The branches below depend on this one coming first,
        // since they call line.back() and look at line[0], which need a line that is not empty.
        // Rows are told from their continuation lines by indentation: three spaces or more
        // continue the row before, if there is one.
        if (line.empty()) title.clear();
        else if (title.empty() && line.back() == ':' && line[0] != ' ') title = line;
        else if (!title.empty() && line.rfind("   ", 0) == 0 && !sections[title].empty())
            sections[title].back() += "  " + line.substr(line.find_first_not_of(' '));
        else if (!title.empty()) sections[title].push_back(line);
    }
    return sections;
}

// The forms of the option rows of a help, each followed by a comma.
std::string option_forms(const std::string& help) {
    std::string forms;
    auto sections = help_sections(help);
    for (const std::string& row : sections["Options:"]) {
        // The search starts at 2 to pass over the indentation, so it finds the two spaces between
        // forms and description. "  -f, --quiet, --silent  Text" has its gap at 23 and yields "
        // -f, --quiet, --silent,". The added space and comma let a caller search for " -f," and
        // match a whole form, not part of a longer one.
        const size_t gap = row.find("  ", 2);
        forms += " " + row.substr(2, gap == std::string::npos ? std::string::npos : gap - 2) + ",";
    }
    return forms;
}

TEST_F(Cmdline, HelpOfEachNameListsItsOwnOptionsInEightyColumns) {
    for (const char* name : {"cp", "ln", "lc", "mv", "rm", "bl", "bp", "rs", "CP", "RM", "tulk"}) {
        SCOPED_TRACE(name);
        auto r = tool(name, {"--help"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
        // Reading a title through operator[] makes an empty entry when the help lacks it, so a
        // missing section fails the check below in the same way as one without rows.
        auto sections = help_sections(r.out);
        for (const char* title : {"Options:", "Environment:", "Trace arguments:", "Exit status:"})
            EXPECT_FALSE(sections[title].empty()) << title << "\n" << r.out;
    }
    // What each does, in a line of its own, and only the options that concern it.
    struct Own {
        // The forms in has and lacks are written with a space in front and a comma behind, as
        // option_forms delivers them. " -p," thus matches the letter alone and does not match
        // inside a word such as --progress.
        const char* name;
        const char* does;
        std::vector<const char*> has, lacks;
    };
    const Own own[] = {
        {"cp", "\nCopy file1 to file2", {" -p,", " --update,", " -n,"}, {" -s,", " -F,"}},
        {"ln", "\nMake file2 a hard link", {" -s,", " -F,"}, {" --update,", " -p,"}},
        {"rm", "\nRemove each file", {" -i,", " -r,"}, {" -n,", " -s,", " --update,"}},
        {"rs", "\nRestore each file", {" -p,"}, {" -i,", " -n,"}},
    };
    for (const Own& o : own) {
        const std::string help = tool(o.name, {"--help"}).out;
        const std::string forms = option_forms(help);
        EXPECT_TRUE(has(help, o.does)) << o.name << "\n" << help;
        for (const char* f : o.has) EXPECT_TRUE(has(forms, f)) << o.name << " " << f << forms;
        for (const char* f : o.lacks) EXPECT_FALSE(has(forms, f)) << o.name << " " << f << forms;
    }
    EXPECT_TRUE(has(tool("cp", {"--help"}).out, "mkdir new && cp -r src/ new"));

    // tulk's help names every operation and =name, and lists every option.
    auto r = tool("tulk", {"--help"});
    auto sections = help_sections(r.out);
    EXPECT_TRUE(has(r.out, "=name")) << r.out;
    // Six characters of each row are enough for the indentation and a name of two letters. Keeping
    // just those prevents a name that is mentioned in another row's description from passing for a
    // row of its own.
    std::string names;
    for (const std::string& row : sections["Names:"]) names += row.substr(0, 6);
    for (const char* n : {"  cp", "  ln", "  lc", "  mv", "  rm", "  bl", "  bp", "  rs"})
        EXPECT_TRUE(has(names, n)) << n << " in " << names;
    const std::string forms = option_forms(r.out);
    for (const char* form : {"-f,",         "--force,",
                             "--quiet,",    "-F,",
                             "-i,",         "--interactive,",
                             "-n,",         "--no-clobber,",
                             "--update,",   "-r,",
                             "-R,",         "--recursive,",
                             "-s,",         "--symbolic,",
                             "-p,",         "--preserve[=LIST],",
                             "+B[STRING],", "--backup[=STRING],",
                             "-b,",         "--no-backup,",
                             "--verbose,",  "--progress,",
                             "--sync,",     " --,",
                             "--help,",     "--version,"})
        EXPECT_TRUE(has(forms, form)) << form << " in" << forms;
    EXPECT_TRUE(has(forms, "--silent")) << forms;
    // Each name takes a letter or word exactly when its help lists it.
    clitest::make_dir(p("empty"));
    // Collects the words from tulk's help, which lists them all. Each one runs from its dashes to
    // the next "," or "[": "--preserve[=LIST]," gives "--preserve", while "--no-preserve=LIST,"
    // keeps its value because no bracket stands before it. Adding one to at after each find moves
    // the search on, as it would otherwise find the same word again.
    std::vector<std::string> all_words;
    for (size_t at = 0; (at = forms.find(" --", at)) != std::string::npos; ++at)
        all_words.push_back(forms.substr(at + 1, forms.find_first_of(",[", at) - at - 1));
    for (const char* name : {"cp", "ln", "lc", "mv", "rm", "bl", "bp", "rs"}) {
        const std::string own = option_forms(tool(name, {"--help"}).out);
        // The range from 'A' to 'z' also contains six characters that are no letters, "[" to "`"
        // in ASCII, and the isalpha check drops them. Going through all letters, and not just the
        // listed ones, also finds a letter that a command takes without telling so in its help.
        for (char c = 'A'; c <= 'z'; ++c) {
            if (!std::isalpha(static_cast<unsigned char>(c))) continue;
            const std::string letter = std::string("-") + c;
            // The second search is for B, which the help shows as "+B[STRING]" without a comma
            // right after it. "-B" counts as taken all the same: the refusal of "CP -B3" names the
            // 3, not the B.
            const bool listed = has(own, " " + letter + ",") || has(own, "+" + std::string(1, c));
            // The run gets no files, in a directory without any, so even a letter that is taken
            // can do no work. It may still fail in another way, such as the 255 of cp without
            // files. That is why the checks below ask just for EINVAL and for the words "Unknown
            // option".
            auto t = run(p("empty"), name, {letter});
            EXPECT_EQ(listed, t.status != EINVAL) << name << " " << letter << "\n" << t.err;
            EXPECT_EQ(listed, !has(t.err, "Unknown option")) << name << " " << letter << "\n" << t.err;
        }
        for (const std::string& word : all_words) {
            if (word == "--") continue;
            // A word is listed when it ends in the forms with a comma, or with "[" if it takes an
            // optional value. "--no-preserve=LIST" was collected with its value and matches the
            // first of these.
            const bool listed = has(own, " " + word + ",") || has(own, " " + word + "[");
            auto t = run(p("empty"), name, {word});
            // A word whose form names its value ("--no-preserve=LIST") is given that text: refused
            // as no list where it is taken, as unknown where not.
            if (word.find('=') == std::string::npos) {
                EXPECT_EQ(listed, t.status != EINVAL) << name << " " << word << "\n" << t.err;
            }
            EXPECT_EQ(listed, !has(t.err, "Unknown option")) << name << " " << word << "\n" << t.err;
        }
    }
    // A lower bound on the collected words: if the layout of the help changed so that none were
    // found, the loop over them would pass without checking anything. The next line makes sure
    // that none of the many runs left a file.
    EXPECT_GE(all_words.size(), 13u);
    EXPECT_EQ(listing(p("empty")), std::vector<std::string>{});

    std::string env;
    for (const std::string& row : sections["Environment:"]) env += row + "\n";
    for (const char* var :
         {"BACKUP", "D_name", "V_name", "TZ", "HEX_FMT", "HEX_WORD", "VBS_SIZE", "VBS_GLOBAL_LOCK"})
        EXPECT_TRUE(has(env, var)) << var << "\n" << env;
    std::string trace = sections["Trace arguments:"].front();
    for (const char* arg : {"%D", "%V", "%d", "%v"}) EXPECT_TRUE(has(trace, arg)) << trace;
    std::string status;
    // Seven characters hold the indentation, a code of up to three digits and the space after it.
    // The "|" keeps a match from reaching over two rows, and the leading spaces in the codes
    // searched for keep "  2 " from matching the row of 22 and "  0 " that of 40.
    for (const std::string& row : sections["Exit status:"]) status += row.substr(0, 7) + "|";
    for (const char* code : {"  0 ", "  2 ", "  13 ", "  17 ", "  21 ", "  22 ", "  40 ", "  255 "})
        EXPECT_TRUE(has(status, code)) << code << " in " << status;

    // The last line says where the README is.
    const size_t last = r.out.rfind('\n', r.out.size() - 2);
    // The search for the line break began one character before the end, so it passed over the
    // closing one and found the break in front of the last line. The tail is therefore that line
    // with its own line break.
    const std::string tail = r.out.substr(last + 1);
    EXPECT_TRUE(has(tail, "/share/doc/tulk")) << tail;
    EXPECT_TRUE(has(tail, "man tulk")) << tail;
}

TEST_F(Cmdline, HelpThatCannotBeWrittenFails) {
    // Writing to /dev/full fails with ENOSPC, and ">&-" in the second run closes standard output,
    // so that writing fails with EBADF. Nothing else can go wrong in these runs: the status has to
    // come from checking that the text was really written.
    auto r = clitest::sh(s.dir(), "$B/cp --help >/dev/full");
    EXPECT_EQ(r.status, ENOSPC) << r.err;
    EXPECT_EQ(r.err, "cp: Can't write the help to standard output" + clitest::errsuffix(ENOSPC) + "\n");
    r = clitest::sh(s.dir(), "$B/cp --version >&-");
    EXPECT_EQ(r.status, EBADF) << r.err;
}

// ---- "--" ends options, "=" restarts and trace arguments ----

TEST_F(Cmdline, ShellGlobsNameOnlyFiles) {
    // Names a glob hands over that look like an =name, a backup option, a trace
    // argument and an option; each file holds its own name.
    const std::vector<std::string> tricky = {"=cp", "=rm", "+B.0", "%D3log", "-r", "a", "b"};
    struct Case {
        const char* what;
        std::vector<std::string> files;
        const char* script;  // run in the directory "g"
        bool moved;          // the files went to "dest", else they are gone
    };
    const Case cases[] = {
        {"rm -- *", tricky, "$B/rm -- *", false},
        {"rm ./*", tricky, "$B/rm ./*", false},
        {"mv -- * dir", tricky, "$B/mv -- * ../dest", true},
        {"mv ./* dir", tricky, "$B/mv ./* ../dest/", true},
        // Without "--": a file that sorts before "=cp" makes it a file name too.
        {"rm * with a file first", {"0", "=cp", "a", "b"}, "$B/rm *", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // g and dest are made for each case and removed after it, because the checks compare their
        // whole contents. The scripts run inside g, which is why the target is written as
        // "../dest" and why the glob yields just the files of the case.
        clitest::make_dir(p("g"));
        clitest::make_dir(p("dest"));
        for (const std::string& f : c.files) write_file(p("g/" + f), f);
        auto r = clitest::sh(p("g"), c.script);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(p("g")), std::vector<std::string>{}) << c.script;
        if (c.moved) {
            // listing returns sorted names and the table is in another order, so a copy is sorted
            // first. The data check after it shows that each file arrived under its own name and
            // that none was moved over another.
            auto want = c.files;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(listing(p("dest")), want);
            for (const std::string& f : c.files) EXPECT_EQ(read_file(p("dest/" + f)), f);
        } else {
            EXPECT_EQ(listing(p("dest")), std::vector<std::string>{});
        }
        EXPECT_FALSE(exists(p("log")));
        clitest::remove_tree(p("g"));
        clitest::remove_tree(p("dest"));
    }
}

TEST_F(Cmdline, DoubleDashEndsTraceArgumentsToo) {
    write_file(p("a"), "A");
    write_file(p("%D3log"), "file");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool traced;  // the level-3 header lines were written
    };
    const Case cases[] = {
        {"cp", {"a", "b", "%V3"}, 0, true},  // anywhere before "--"
        {"cp", {"%V3", "--", "a", "b"}, 0, true},
        {"cp", {"--", "a", "b", "%V3"}, 255, false},  // a third file: usage
        {"cp", {"--", "%D3log", "b"}, 0, false},      // the source is that file
        {"cp", {"-r", "--", "%V3", "--", "c"}, 255, false},
    };
    // In the third row "%V3" is a third file behind "--" and no directory, hence 255. In the last
    // row the first "--" ends the options, so "%V3", the second "--" and "c" are three files and
    // the result is the same. b is removed after each pass to give the next one a target that does
    // not exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        auto r = tool(c.name, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(has(r.err, "\tVlvl=3\t"), c.traced) << r.err;
        EXPECT_FALSE(exists(p("log")));
        ::unlink(p("b").c_str());
    }
    auto r = tool("cp", {"--", "%D3log", "b"});
    EXPECT_EQ(read_file(p("b")), "file");
    EXPECT_EQ(r.err, "");

    // A trace argument before "--" still counts; the one after is removed as a file.
    r = tool("rm", {"%V3", "--", "%D3log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "\tVlvl=3\t")) << r.err;
    EXPECT_FALSE(exists(p("%D3log")));
    EXPECT_FALSE(exists(p("log")));

    // "=name" after "--" is a file too: tulk then names no operation.
    ::unlink(p("b").c_str());
    // "=cp" would make this a working copy of a to b. Behind "--" it is a file name, so the
    // program keeps the name tulk, which selects no operation, and must stop before it makes b.
    r = tool("tulk", {"--", "=cp", "a", "b"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "can't determine operation from pname=\"tulk\"")) << r.err;
    EXPECT_FALSE(exists(p("b")));
}

// ---- bad trace strings ----

TEST_F(Cmdline, LongBadTraceStringCostsALinePerCharacter) {
    // 102400 characters, each of them bad. A line quotes the text from the bad character on, so
    // uncut quotes would add up to 102400 * 102401 / 2 bytes, about 5 GB. Cut to 40 characters and
    // "...", a line takes 68 bytes with its line break, under the 80 allowed below.
    const std::string junk(100 * 1024, 'x');
    const std::string first = "rm: Bad debug string: \"" + std::string(40, 'x') + "...\"\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"argument", {"%D" + junk}, {}},
        {"pattern", {"%D#" + junk}, {}},
        {"environment", {}, {{"V_rm", junk}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clitest::Options o;
        o.env = c.env;
        o.timeout_sec = 30;
        auto r = tool("rm", c.args, o);
        EXPECT_EQ(r.status, 0);
        // One line for each bad character, none longer than a screen line.
        EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err.substr(0, 200);
        // One line break per character also shows that reading goes on after a bad character
        // instead of stopping at the first. The check at the end looks at the place where the rest
        // shrinks from 41 to 40 characters: the last cut line is followed by the first whole one.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(junk.size()));
        EXPECT_LE(r.err.size(), junk.size() * 80);
        // The text is cut only where it is longer than 40 characters.
        EXPECT_TRUE(has(r.err, "\"" + std::string(40, 'x') + "...\"\nrm: Bad debug string: \"" +
                                   std::string(40, 'x') + "\"\n"));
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
        EXPECT_EQ(r.err, std::string(name) + ": Target \"c\" is not a directory\n" + copy_usage(name));
        EXPECT_FALSE(exists(p("c")));
        EXPECT_TRUE(exists(p("a")));
    }
    // At trace level 2 more lines surround the usage, so this run searches for its parts where the
    // loop above compares the whole text. The trace adds the reason, the number of args and that
    // "c" doesn't exist.
    auto r = tool("cp", {"%V2", "a", "b", "c"});
    EXPECT_TRUE(has(r.err, "cp: Wrong number of args 3; \"c\" doesn't exist.")) << r.err;
    EXPECT_TRUE(has(r.err, copy_usage("cp"))) << r.err;
}

// Three or more files need a directory last: an existing file there is no
// reason to put them all into the current directory over what is there.
TEST_F(Cmdline, MoreThanTwoFilesAndTheLastNoDirectoryAreRefused) {
    clitest::make_dir(p("x"));
    clitest::make_dir(p("y"));
    write_file(p("x/a"), "1");
    write_file(p("y/b"), "2");
    write_file(p("a"), "keep");
    write_file(p("c"), "c");
    // ASSERT stops the test if a link can't be made, since the rows with lc and the copy through
    // lx would then check something else. The link texts are relative to the links' own directory,
    // where c and x lie.
    ASSERT_EQ(::symlink("c", p("lc").c_str()), 0);
    ASSERT_EQ(::symlink("x", p("lx").c_str()), 0);
    // One snapshot serves all 42 runs, six names with seven rows each. That works because each of
    // them must leave the tree as it was, down to the file a, which holds "keep" and shares its
    // name with x/a. The runs that do change something come after the loop.
    const auto before = tree_of(s.dir());
    struct Case {
        std::vector<std::string> args;
        const char* last;
    };
    const Case cases[] = {
        {{"x/a", "y/b", "c"}, "c"},
        {{"x/a", "y/b", "x/a", "c"}, "c"},
        {{"x/a", "y/b", "lc"}, "lc"},  // a link to a file
        {{"-r", "x", "y", "c"}, "c"},  // walks too
        {{"x/a", "y/b", "missing"}, "missing"},
        {{"--", "x/a", "y/b", "-c"}, "-c"},
        {{"x/a", "y/b", "c\x1b[2J"}, "c\\x1b[2J"},  // shown, never written raw
    };
    for (const char* name : {"cp", "ln", "lc", "mv", "CP", "MV"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.args.back());
            auto r = tool(name, c.args);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, std::string(name) + ": Target \"" + c.last + "\" is not a directory\n" +
                                 copy_usage(name));
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(tree_of(s.dir()), before);
        }
    }
    // A link to a directory is a target directory.
    auto r = tool("cp", {"y/b", "c", "lx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("x/b")), "2");
    EXPECT_EQ(read_file(p("x/c")), "c");

    // One existing file: it is its own target in ".", nothing happens.
    r = tool("cp", {"c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("c")), "c");
    // One file from elsewhere is copied here.
    r = tool("cp", {"y/b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "2");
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
    // The target path is built anew from "dir" for each file with just the last part of the
    // source's name: x/a goes to dir/a and y/b to dir/b. A name left over from the file before
    // would give a path like dir/a/b, and the copy would fail.
    auto r = tool("cp", {"x/a", "y/b", "c", "dir"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("dir/a")), "A");
    EXPECT_EQ(read_file(p("dir/b")), "B");
    EXPECT_EQ(read_file(p("dir/c")), "C");

    r = tool("cp", {"%V3", "c", "dir"});
    EXPECT_TRUE(has(r.err, "Target directory: \"dir\"")) << r.err;
}

// Without file arguments cp falls back on its own name as the file. No file cp exists at first, so
// usage and 255 follow. Once there is one, it is a single existing file that is its own target in
// the current directory, which does nothing and succeeds.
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
    // rm needs no target, so no files simply means no work: status 0 and no usage, unlike cp in
    // the same situation. A script may thus call it with an empty list.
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
    // The order matters: the file is written while the directory still allows it, and write
    // permission is taken away after that. The run must be unprivileged because root may rename in
    // a directory of mode 0555, and the backup would then succeed.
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
    // Lays out real/f, the link to real and an empty dst for the tests below. The link text is
    // relative, so link- beside it still leads to real, but a link moved into dst would point to
    // dst/real, which does not exist. The move test therefore asks whether dst/link is a link and
    // does not read through it.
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
    // Had the walk followed the link, the file behind it would have been renamed to real/f-. The
    // check on link- alone would not show that, so both sides are looked at.
    EXPECT_FALSE(exists(p("real/f-")));
}

TEST_F(LinkedDir, CopyStillWalksThroughTheLink) {
    auto r = tool("cp", {"-r", "link", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Copying differs from removing, moving and backing up: it goes through the link, so
    // dst/link/f is reached with the data of real/f. The source is left where it was.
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
        {tulk::OP_REMV, "rm", "Usage: rm [options] file...\n" + usage_options("rm")},
        {tulk::OP_BLNK, "bl",
         "bl: Known names are cp ln lc mv rm bl bp rs or in upper case.\n" + usage_options("bl")},
        {tulk::OP_UNKNOWN, "cat",
         "cat: Known names are cp ln lc mv rm bl bp rs or in upper case.\n" + usage_options("cat")},
    };
    for (const Case& c : cases) {
        // usage() takes its operation and name from these globals, so both are set before each
        // call. Capturing starts right before it and ends with GetCapturedStderr, which must
        // happen before the next pass can start a capture of its own. The globals keep the values
        // of the last row.
        tulk::opcode = c.code;
        tulk::pname = c.name;
        testing::internal::CaptureStderr();
        tulk::usage();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << c.name;
    }
}

// The calls build on each other, since pn changes the globals and does not reset them. "Xyz" turns
// the flag on and the empty name turns it off, both leaving the move in place. The flag is then
// set to 1 by hand: a lower-case "cz" that touched it would make it 0.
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

}  // namespace
