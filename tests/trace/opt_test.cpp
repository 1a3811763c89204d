// The trace option string: levels, log files, the "#" pattern, bad characters.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch.h"
#include "common/trace_capture.h"
#include "support/str.h"
#include "sys/fdcall.h"
#include "sys/registry.h"
#include "trace/env.h"
#include "trace/init.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/time.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::count;

namespace {

// Expected in front of " V=" and the level when a log is opened or could not be opened. The tests
// compare it in full.
const std::string rule = "+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+";

// Option strings are parsed in a scratch directory with standard error as the
// trace output (captured), the program named cp and an empty environment.
class Opt : public ::testing::Test {
protected:
    // Log names in the tests may be relative, hence the change into the scratch directory.
    // CaptureStderr redirects the descriptor and leaves the stderr pointer alone, so Vout still
    // equals stderr afterwards. If the chdir fails, capturing_ stays false and TearDown has no
    // capture to end.
    void SetUp() override {
        clearenv();
        ASSERT_EQ(chdir(dir_.dir().c_str()), 0);
        pname = "cp";
        progname = "/bin/cp";
        Vout = stderr;
        testing::internal::CaptureStderr();
        capturing_ = true;
    }
    void TearDown() override {
        // A capture left running would make the next test's CaptureStderr abort the program, so it
        // is ended here unless err() has already done so.
        if (capturing_) testing::internal::GetCapturedStderr();
        FILE* log = Vout != stderr ? Vout : nullptr;
        // Vout is cleared before the log is closed, so that d_fclose has no trace output pointing
        // at the stream it is closing. stderr itself is not closed.
        Vout = nullptr;
        if (log) d_fclose(log);
    }
    // Ends the capture, so a test can call it only once, after the last output it wants to see.
    std::string err() {
        capturing_ = false;
        return testing::internal::GetCapturedStderr();
    }
    std::string path(const std::string& rel) { return dir_.path(rel); }

    clitest::Scratch dir_;
    bool capturing_ = false;
};

TEST_F(Opt, StringsSetTheGeneralAndPerLetterLevels) {
    // A digit with a letter and a separator sets that letter. A digit at the end sets Vlvl and the
    // letters that have no item of their own: "3M;2s,5" gives M 3, s 2 and the rest 5. Without a
    // general digit the rest take the old Vlvl, as "3s," with 2 before gives s 3 and the others 2.
    struct Case {
        const char* opt;
        int before;  // Vlvl before the call
        int lvl, s, M, S, x;
    } cases[] = {
        {"1", 1, 1, 1, 1, 1, 1},         {"2", 1, 2, 2, 2, 2, 2},
        {"3s,4", 1, 4, 3, 4, 4, 4},      {"3M;2s,5", 1, 5, 2, 3, 5, 5},
        {"3s,", 2, 2, 3, 2, 2, 2},  // per-letter items only keep Vlvl
        {"5a 6b:7S-", 0, 0, 0, 0, 7, 0}, {"0s\t8M\n9", 1, 9, 0, 8, 9, 9},
        {"9x;2x,", 4, 4, 4, 4, 4, 2},  // a later item for the same letter wins
    };
    for (const Case& c : cases) {
        Vlvl = c.before;
        EXPECT_EQ(Vopt(c.opt), c.lvl) << c.opt;
        EXPECT_EQ(Vlvl, c.lvl) << c.opt;
        EXPECT_EQ(Vflg['s'], c.s) << c.opt;
        EXPECT_EQ(Vflg['M'], c.M) << c.opt;
        EXPECT_EQ(Vflg['S'], c.S) << c.opt;
        EXPECT_EQ(Vflg['x'], c.x) << c.opt;
        // The whole table is checked, not just the four letters above, so an entry left unset or
        // out of range shows up.
        for (signed char f : Vflg) ASSERT_TRUE(f >= 0 && f <= 9) << c.opt;
        EXPECT_STREQ(Voptstr.v, c.opt);
    }
    EXPECT_EQ(Vout, stderr);
    // Four of the eight strings end at level 3 or more: "3s,4", "3M;2s,5", the one ending in 9,
    // and "9x;2x,", which keeps the 4 it started with.
    std::string e = err();
    // only the strings that end at level 3 or more write the two header lines
    EXPECT_EQ(count(e, "\ttulk trace package V" TULK_VERSION "\t"), 4) << e;
    EXPECT_EQ(count(e, "\tVlvl=4\tverbose output file=\"\" opt=\"3s,4\"\n"), 1) << e;
    EXPECT_EQ(count(e, "Bad debug string"), 0) << e;
}

TEST_F(Opt, DefaultStringWritesNothing) {
    Vopt("1");
    EXPECT_EQ(err(), "");
}

TEST_F(Opt, TextAfterAGeneralDigitNamesTheLogFile) {
    // The separator makes the difference: "3s," sets the letter s, while "3s" is level 3 with a
    // log named s. Everything after the digit belongs to the name, blanks included, so "5 3s"
    // opens " 3s".
    struct Case {
        const char* opt;
        int lvl;
        const char* file;
    } cases[] = {
        {"3s", 3, "s"}, {"45", 4, "5"}, {"4x", 4, "x"}, {"5 3s", 5, " 3s"}, {"2 ", 2, " "},
    };
    for (const Case& c : cases) {
        Vopt(c.opt);
        EXPECT_EQ(Vlvl, c.lvl) << c.opt;
        EXPECT_TRUE(clitest::exists(path(c.file))) << c.opt;
        EXPECT_STREQ(Vfile, c.file);
        EXPECT_NE(Vout, stderr);
    }
}

TEST_F(Opt, LogFileGetsItsHeaderLines) {
    const std::string log = path("trace.log");
    Vopt(("5" + log).c_str());
    ASSERT_NE(Vout, stderr);
    EXPECT_STREQ(Vfile, log.c_str());
    Vdmsg(&Vf, 1, "after");
    // The log is read while it is still open, so the test passes only if the lines have reached
    // the file by then.
    std::string s = clitest::read_file(log);
    std::vector<std::string> lines;
    for (size_t a = 0, b; (b = s.find('\n', a)) != std::string::npos; a = b + 1)
        lines.push_back(s.substr(a, b - a));
    ASSERT_EQ(lines.size(), 5u) << s;
    const int fd = fileno(Vout);
    // substr(8) here and substr(17) below skip a prefix of fixed width whose content is not
    // compared.
    EXPECT_EQ(lines[0].substr(8), "\tDebug level 5 file " + std::to_string(fd) + "=\"" + log + "\"");
    EXPECT_EQ(lines[1].substr(17), "\t" + rule + " V=5.");
    const std::string banner = "\ttulk trace package V" TULK_VERSION "\t";
    EXPECT_EQ(lines[2].substr(17, banner.size()), banner);
    EXPECT_EQ(lines[3].substr(17), "\tVlvl=5\tverbose output file=\"" + log + "\" opt=\"5" + log + "\"");
    EXPECT_EQ(lines[4], "???:\tafter");
    // only the opening call's own trace line went to standard error, before the switch
    std::string e = err();
    EXPECT_EQ(e.rfind("d_fopen:\t==fopen(\"" + log + "\",\"a+\")=", 0), 0u) << e;
    EXPECT_EQ(e.find(rule), std::string::npos) << e;
}

TEST_F(Opt, LogFileIsAppendedTo) {
    const std::string log = path("trace.log");
    clitest::write_file(log, "earlier run\n");
    Vopt(("3" + log).c_str());
    Vpmsg(1, "this run");
    std::string s = clitest::read_file(log);
    EXPECT_EQ(s.rfind("earlier run\n", 0), 0u) << s;
    EXPECT_NE(s.find("this run\n"), std::string::npos) << s;
}

TEST_F(Opt, ANewLogFileReplacesTheOldOne) {
    const std::string a = path("a.log"), b = path("b.log");
    Vopt(("3" + a).c_str());
    Vopt(("3" + b).c_str());
    Vpmsg(1, "to b");
    std::string sa = clitest::read_file(a), sb = clitest::read_file(b);
    // The old log records the change as its last act: both notes go to a.log, and messages after
    // the switch go to b.log alone.
    EXPECT_NE(sa.find("Close log file \"" + a + "\"\nOpen  log file \"" + b + "\"\n"), std::string::npos)
        << sa;
    EXPECT_EQ(sa.find("to b"), std::string::npos);
    EXPECT_NE(sb.find("to b\n"), std::string::npos) << sb;
    EXPECT_STREQ(Vfile, b.c_str());
}

TEST_F(Opt, LogFileInAMissingDirectoryIsReportedAndStderrStays) {
    const std::string log = path("no/such/trace.log");
    Vopt(("2" + log).c_str());
    EXPECT_EQ(Vout, stderr);
    EXPECT_EQ(Vlvl, 2);
    std::string e = err();
    const std::string access =
        "cp\t### Can't write debug file \"" + log + "\" [Err 2=ENOENT=No such file or directory]\n";
    EXPECT_EQ(e.find(access), 0u) << e;
    // The comparison runs to the end of the output, so nothing may follow the rule line. Level 2
    // is below the level at which the two header lines appear, and it takes effect although the
    // file could not be opened.
    EXPECT_EQ(e.substr(access.size() + 17), "\t" + rule + " V=2.\n") << e;
}

TEST_F(Opt, BadCharactersAreReportedAndSkipped) {
    Vopt("x4");
    EXPECT_EQ(Vlvl, 4);
    // Each report shows the string from the bad character on, and parsing resumes one character
    // later. That is why "!" and "?" give two reports, the second one character shorter, before 3s
    // is accepted.
    Vopt("!?3s,");
    EXPECT_EQ(Vflg['s'], 3);
    std::string e = err();
    EXPECT_EQ(e.find("cp: Bad debug string: \"x4\"\n"), 0u) << e;
    EXPECT_NE(e.find("cp: Bad debug string: \"!?3s,\"\ncp: Bad debug string: \"?3s,\"\n"), std::string::npos)
        << e;
}

TEST_F(Opt, BadCharacterShowsAtMostFortyCharactersOfTheRest) {
    // 41 bad characters, then a level: the first report is cut, the second is whole.
    const std::string rest40 = "y" + std::string(38, 'z') + "5";
    Vopt(("x" + rest40).c_str());
    EXPECT_EQ(Vlvl, 5);
    std::string e = err();
    // The full string has 41 characters, so the first report keeps x and 39 more, then adds the
    // dots. From y on, exactly 40 remain, which still fits uncut.
    const std::string want = "cp: Bad debug string: \"x" + rest40.substr(0, 39) + "...\"\n" +
                             "cp: Bad debug string: \"" + rest40 + "\"\n";
    EXPECT_EQ(e.substr(0, want.size()), want) << e;
    // One report each for x, y and the 38 z makes 40; the closing 5 is a valid level and is not
    // reported.
    EXPECT_EQ(count(e, "Bad debug string"), 40) << e;
}

TEST_F(Opt, PatternNamesTheLogAfterProgramAndProcess) {
    const std::string pid = std::to_string(getpid());
    Vopt(("#5" + dir_.dir() + "/%s.%d").c_str());
    EXPECT_EQ(Vlvl, 5);
    EXPECT_EQ(mypid, getpid());
    // Vppath holds the expanded text without the "#", using the short name from pname rather than
    // progname. Voptstr keeps the pattern as it was given.
    EXPECT_EQ(std::string(Vppath), "5" + dir_.dir() + "/cp." + pid);
    EXPECT_TRUE(clitest::exists(path("cp." + pid)));
    EXPECT_STREQ(Voptstr.v, ("#5" + dir_.dir() + "/%s.%d").c_str());
}

TEST_F(Opt, PatternWithOtherPercentUsesStaysUnexpanded) {
    struct Case {
        const char* pat;
        std::string file;
    } cases[] = {
        {"%s%s", "%s%s"}, {"%d%s", "%d%s"}, {"%x", "%x"}, {"a%", "a%"}, {"a%%b", "a%b"}, {"%%s", "%s"},
    };
    // Only a lone %s followed by a lone %d is filled in, so the other uses reach the file name as
    // written. "%%" still becomes "%", and the result is not expanded again: "%%s" names the file
    // "%s".
    for (const Case& c : cases) {
        Vopt(("#3" + dir_.dir() + "/" + c.pat).c_str());
        EXPECT_TRUE(clitest::exists(path(c.file))) << c.pat;
    }
}

TEST(Pattern, ExpansionNeverWritesPastItsBuffer) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    // The full text "5/program.12345" needs 15 characters and a terminator. With a size of 10 the
    // call returns -1 and leaves 9 characters plus the terminator at index 9, so the Z bytes from
    // index 10 on must survive.
    EXPECT_EQ(Vpattern("5/%s.%d", "program", 12345, buf, 10), -1);
    EXPECT_EQ(std::strlen(buf), 9u);
    for (size_t i = 10; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z');
    EXPECT_EQ(Vpattern("5/%s.%d", "cp", -7, buf, 16), 7);
    EXPECT_STREQ(buf, "5/cp.-7");
    // With size 0 there is no room even for a terminator, so this too is a failure.
    EXPECT_EQ(Vpattern("x", "cp", 1, buf, 0), -1);
}

TEST_F(Opt, NestedCallIsRefused) {
    Vopt("2");
    VoptLvl = 1;  // as if a call were running
    Vopt("5");
    EXPECT_EQ(Vlvl, 2);
    EXPECT_EQ(VoptLvl, 1);
    // The message quotes the option string in force, "2", not the refused "5".
    EXPECT_NE(err().find("### Vopt(\"2\" called while Vopt active!!!\n"), std::string::npos);
    // VoptLvl is global and would make later calls in this process be refused too. The checks
    // above are EXPECTs, so this reset is reached even when one fails.
    VoptLvl = 0;
}

TEST_F(Opt, NullStringUsesTheKeptOptionString) {
    str_dupscm(&Voptstr, "3s,6", -1, "Voption");
    EXPECT_EQ(Vopt(nullptr), 6);
    EXPECT_EQ(Vflg['s'], 3);
    str_dupscm(&Voptstr, "", 0, "Voption");
    // An empty kept string falls back to "1", which is then stored as the kept string.
    EXPECT_EQ(Vopt(nullptr), 1);
    EXPECT_STREQ(Voptstr.v, "1");
    // Here the argument is the very buffer that Vopt stores into, so its text must survive being
    // copied onto itself.
    EXPECT_EQ(Vopt(Voptstr.v), 1);  // its own text
    EXPECT_STREQ(Voptstr.v, "1");
}

TEST_F(Opt, TzInTheEnvironmentSelectsLocalTime) {
    setenv("TZ", "UTC", 1);
    Vopt("1");
    EXPECT_STREQ(Vtimezone, "UTC");
    // TZ is looked up again on each call, so removing it must also clear the zone left by the call
    // before.
    clearenv();
    Vopt("1");
    EXPECT_EQ(Vtimezone, nullptr);
}

TEST_F(Opt, LogFileOnClosedStandardOutputMovesToDescriptorThree) {
    const std::string log = path("trace.log");
    // Closing descriptor 1 would take standard output from the test program itself, so it happens
    // in a child. Failures there are passed back as the exit code, because assertions in the child
    // would not reach the parent's results.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // open() hands out the lowest free descriptor, so the log would land on 1 and mix with
        // whatever is written to standard output.
        close(1);
        Vopt(("5" + log).c_str());
        int code = 0;
        // Exit codes: 1 means the log is not on descriptor 3, 2 that descriptor 1 is still open, 3
        // that the registry has another name for 3, and 4 that the record of 1 still has flags
        // set.
        if (fileno(Vout) != 3) code = 1;
        else if (fcntl(1, F_GETFD) != -1) code = 2;  // descriptor 1 is free again
        else if (std::strcmp(Vfilnam(3, nullptr), log.c_str()) != 0) code = 3;
        else if (d_openfile(1)->flgs != 0) code = 4;
        Vpmsg(1, "through three");
        // _exit runs no destructors or exit handlers and flushes no streams, so "through three" is
        // in the file only if Vpmsg has already written it out.
        _exit(code);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string s = clitest::read_file(log);
    EXPECT_NE(s.find("\tDebug level 5 file 3=\"" + log + "\"\n"), std::string::npos) << s;
    EXPECT_NE(s.find("verbose output file=\"" + log + "\""), std::string::npos) << s;
    EXPECT_NE(s.find("through three\n"), std::string::npos) << s;
}

}  // namespace
