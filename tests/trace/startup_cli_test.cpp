// Start-up and log files of the built executable, started as rm with no file
// arguments (which does nothing and exits 0).
#include <dirent.h>

#include <regex>
#include <string>

#include "common/cli.h"
#include "common/trace_capture.h"

using clitest::run;
using testsup::count;

namespace {

// The general level that the option string set, as shown in the second header line.
std::string level_shown(const std::string& err) {
    // Gives "none" when the header is absent, so a caller can tell a silent run from one at a
    // known level. The match captures one digit: "\tVlvl=3\tverbose output file" gives "3".
    std::smatch m;
    static const std::regex re("\tVlvl=(\\d)\tverbose output file");
    return std::regex_search(err, m, re) ? m[1].str() : "none";
}

// The rows share one scratch directory and differ in environment and arguments alone. With D_rm=3
// and V_rm=4 the header shows 3; adding the argument %V5 to the same environment makes it 5.
TEST(StartupCli, TraceArgumentBeatsDWhichBeatsV) {
    clitest::Scratch s;
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        const char* lvl;
    } cases[] = {
        {{}, {}, "none"},  // "1": no header lines
        {{{"D_rm", "3"}}, {}, "3"},
        {{{"V_rm", "4"}}, {}, "4"},
        {{{"D_rm", "3"}, {"V_rm", "4"}}, {}, "3"},
        {{{"D_rm", "3"}, {"V_rm", "4"}}, {"%V5"}, "5"},
        {{{"D__r_m", "4"}}, {}, "4"},   // underscores do not count
        {{{"D_cp", "4"}}, {}, "none"},  // another program's variable
    };
    for (const Case& c : cases) {
        clitest::Options o;
        o.env = c.env;
        auto r = run(s.dir(), "rm", c.args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(level_shown(r.err), c.lvl) << r.err;
        // The header must not leak into standard output, whichever source set the level.
        EXPECT_EQ(r.out, "");
    }
}

// A file really named %V3 exists here, so taking the argument as a file name would delete it. The
// surviving file and the shown level 3 together prove it was used as a trace setting.
TEST(StartupCli, TraceArgumentIsNotAFileArgument) {
    clitest::Scratch s;
    clitest::write_file(s.path("%V3"), "keep");
    auto r = run(s.dir(), "rm", {"%V3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(clitest::exists(s.path("%V3")));
    EXPECT_EQ(level_shown(r.err), "3");
}

TEST(StartupCli, LogFileGetsTheHeaderAndEachRunAppends) {
    clitest::Scratch s;
    const std::string log = s.path("trace.log");
    // Both runs name the same log, so a count of 2 for each marker below shows that the second run
    // neither truncated the file nor skipped its header.
    for (int i = 0; i < 2; ++i) {
        auto r = run(s.dir(), "rm", {"%V5" + log});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("Vlvl=5"), std::string::npos) << "header went to stderr: " << r.err;
    }
    std::string t = clitest::read_file(log);
    EXPECT_EQ(count(t, "\tDebug level 5 file "), 2) << t;
    EXPECT_EQ(count(t, "+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+ V=5.\n"), 2) << t;
    // The option text is all that follows %V: the level digit with the path directly behind it,
    // with no separator. The header shows the path alone and then the whole option.
    EXPECT_EQ(count(t, "\tVlvl=5\tverbose output file=\"" + log + "\" opt=\"5" + log + "\"\n"), 2) << t;
    EXPECT_EQ(count(t, "rm:\tExit with status 0.\n"), 2) << t;
    // the second run's header follows the first run's last line
    EXPECT_LT(t.find("rm:\tExit with status 0.\n"), t.rfind("\tDebug level 5 file ")) << t;
}

TEST(StartupCli, LogFileInAMissingDirectoryIsReportedOnStderr) {
    clitest::Scratch s;
    const std::string log = s.path("missing/trace.log");
    clitest::Options o;
    // The variable's value has the same form as the argument: level digit, then log path.
    o.env = {{"V_rm", "3" + log}};
    auto r = run(s.dir(), "rm", {}, o);
    EXPECT_EQ(r.status, 0);
    // The leading newline in the expected text requires the report to start a line of its own
    // rather than continue another one.
    EXPECT_NE(r.err.find("\nrm\t### Can't write debug file \"" + log +
                         "\" [Err 2=ENOENT=No such file or directory]\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(level_shown(r.err), "3");  // the trace stays on standard error
    // A failed open must not create the missing directory as a side effect.
    EXPECT_FALSE(clitest::exists(s.path("missing")));
}

TEST(StartupCli, PatternNamesTheLogAfterProgramAndPid) {
    clitest::Scratch s;
    clitest::make_dir(s.path("logs"));
    // %s and %d in the path are replaced by program name and process id, so process 1234 would
    // write logs/rm.1234.
    auto r = run(s.dir(), "rm", {"%D#5" + s.path("logs") + "/%s.%d"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    DIR* d = opendir(s.path("logs").c_str());
    ASSERT_NE(d, nullptr);
    // Skips the "." and ".." entries that readdir also returns, leaving just the files the run
    // made.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    // Has to be an ASSERT, since names[0] is read next and an empty list would make that invalid.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("rm\\.[1-9][0-9]*"))) << names[0];
    std::string t = clitest::read_file(s.path("logs/" + names[0]));
    EXPECT_NE(t.find("\tVlvl=5\t"), std::string::npos) << t;
}

TEST(StartupCli, LogFileWithStandardOutputClosedLandsOnDescriptorThree) {
    clitest::Scratch s;
    const std::string log = s.path("trace.log");
    clitest::Options o;
    // A new file gets the lowest free descriptor, so with 1 closed the log is first opened there
    // and then has to be moved to 3.
    o.close_stdout = true;
    auto r = run(s.dir(), "rm", {"%V9" + log}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string t = clitest::read_file(log);
    EXPECT_NE(t.find("\tDebug level 9 file 3=\"" + log + "\"\n"), std::string::npos) << t;
    // the registry's record of descriptor 3 took the log's name from the move
    EXPECT_NE(t.find("openfile 3: "), std::string::npos) << t;
    EXPECT_NE(t.find(" lfd=3 flgs=41 \"" + log + "\""), std::string::npos) << t;
    EXPECT_NE(t.find("verbose output file=\"" + log + "\""), std::string::npos) << t;
}

TEST(StartupCli, MovingTheLogFileToDescriptorThreeIsTracedInTheLogFile) {
    clitest::Scratch s;
    const std::string log = s.path("trace.log");
    // The lowest closed descriptor decides fd: closing just output gives 1, and closing input
    // gives 0 whether or not output is closed too.
    struct Case {
        bool close_stdin;
        bool close_stdout;
        int fd;  // where the log file was opened
    } cases[] = {{false, true, 1}, {true, false, 0}, {true, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fd);
        ::unlink(log.c_str());
        // The log is removed before each round because runs append. Otherwise the check of the
        // file's first lines would read the previous round's text.
        clitest::Options o;
        o.close_stdin = c.close_stdin;
        o.close_stdout = c.close_stdout;
        auto r = run(s.dir(), "rm", {"%V5" + log}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string t = clitest::read_file(log);
        const std::string call = "dup2(old=" + std::to_string(c.fd) + ",new=3)";
        // The new file is the trace output before the move: its first lines are the move's.
        EXPECT_EQ(t.rfind("d_dup2:\t" + call + "\nd_dup2:\t" + call + "=3 [Err 0=EOK=No problem]\n", 0), 0u)
            << t;
        EXPECT_EQ(count(t, "\tDebug level 5 file 3=\"" + log + "\"\n"), 1) << t;
        EXPECT_EQ(r.err.find("dup2("), std::string::npos) << r.err;
    }

    // With the close traced too (level 6), it follows the move in the log file.
    ::unlink(log.c_str());
    clitest::Options o;
    o.close_stdout = true;
    auto r = run(s.dir(), "rm", {"%V6" + log}, o);
    const std::string t = clitest::read_file(log);
    // The old descriptor may be closed only after the copy on 3 exists, so the two lines must
    // appear in that order.
    EXPECT_LT(t.find("d_dup2:\tdup2(old=1,new=3)="), t.find(":\tclose(1)=0 [Err 0=EOK=No problem]\n")) << t;
    EXPECT_EQ(r.err.find("close(1)"), std::string::npos) << r.err;
}

}  // namespace
