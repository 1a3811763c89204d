// Trace start-up: program name, trace arguments, environment lookups and settings.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch.h"
#include "common/trace_capture.h"
#include "display/hexdump.h"
#include "support/str.h"
#include "sys/registry.h"
#include "trace/env.h"
#include "trace/init.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/trace.h"

using namespace tulk;

namespace {

// Start-up runs with the trace output in a temporary file and an environment
// that the test chooses (empty unless it sets one).
class Init : public ::testing::Test {
protected:
    void SetUp() override { set_env({}); }
    std::string out() const { return cap_.text(); }
    // Replaces the process environment by the given entries, in this order.
    void set_env(const std::vector<std::string>& entries) {
        clearenv();
        for (const std::string& e : entries) {
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
    }
    // Runs Vinit on the given arguments; args_ keeps them for inspection.
    // Each start-up begins from the built-in option string, as a fresh process would.
    int start(std::vector<std::string> args) {
        str_dupscm(&Voptstr, "1", 1, "Voption");
        Venvvar = nullptr;
        // argv outlives the start-up, as in a process: pname points into it
        std::vector<std::string>& text = texts_.emplace_back(std::move(args));
        argv_.clear();
        for (auto& a : text) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        return Vinit(static_cast<int>(text.size()), argv_.data());
    }
    std::vector<std::string> kept(int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back(argv_[i]);
        return v;
    }
    testsup::TraceCapture cap_;
    std::list<std::vector<std::string>> texts_;
    std::vector<char*> argv_;
};

TEST_F(Init, FindenvIgnoresUnderscoresButNotCaseOrRemainders) {
    struct Case {
        const char* entry;
        const char* name;
        const char* want;  // null: no match
    } cases[] = {
        {"Vcp=4", "V_cp", "4"},       {"V__c_p=4", "V_cp", "4"},
        {"V_cp=", "V_cp", ""},        {"V_cpx=4", "V_cp", nullptr},  // remainder
        {"V_cp_=4", "V_cp", nullptr},                                // underscore before the "="
        {"v_cp=4", "V_cp", nullptr},                                 // case
        {"V_c=4", "V_cp", nullptr},                                  // entry shorter than the name
        {"D_=1", "D_", nullptr},                                     // a name ending in "_" matches nothing
        {"TZ=UTC", "TZ", "UTC"},
    };
    for (const Case& c : cases) {
        set_env({"A=1", c.entry, "Z=2"});
        const char* r = d_findenv(c.name);
        if (c.want) {
            ASSERT_NE(r, nullptr) << c.entry;
            EXPECT_STREQ(r, c.want) << c.entry;
            EXPECT_EQ(r, environ[1] + std::string(c.entry).find('=') + 1) << "points into the entry";
        } else {
            EXPECT_EQ(r, nullptr) << c.entry;
        }
    }
    set_env({});
    EXPECT_EQ(d_findenv("TZ"), nullptr);
    EXPECT_EQ(out(), "");
}

TEST_F(Init, FindenvTracesItsSteps) {
    set_env({"V_cpx=4", "Vcp=5"});
    Vlvl = 7;
    d_findenv("V_cp");
    std::string s = out();
    EXPECT_EQ(
        s.find(
            "???:\tfindenv: Compare \"V_cp\" and \"V_cpx=4\"\n???:\tfindenv: Compare \"cp\" and \"cpx=4\"\n"),
        0u)
        << s;
    EXPECT_NE(s.find("???:\tfindenv: Rejected due to remainder \"x=4\"\n"), std::string::npos) << s;
    EXPECT_NE(s.find("???:\tfindenv: V_cp matched Vcp=5\n"), std::string::npos) << s;
    EXPECT_NE(s.find("???:\tfindenv(V_cp)=5\n"), std::string::npos) << s;
}

TEST_F(Init, GetenvIsThePlainLookupAndTracesFromLevelFour) {
    set_env({"BACKUP=t", "B_ACKUP=x"});
    Vlvl = 4;
    EXPECT_STREQ(d_getenv("BACKUP"), "t");
    EXPECT_EQ(d_getenv("BACK_UP"), nullptr);  // underscores count here
    EXPECT_EQ(out(), "???:\tGetenv(\"BACKUP\")=\"t\"\n???:\tGetenv(\"BACK_UP\") failed.\n");
}

TEST_F(Init, StartUpNamesTheProgramAndTakesOutTraceArguments) {
    EXPECT_EQ(start({"/usr/local/bin/cp", "%V5", "a", "b"}), 3);
    EXPECT_EQ(kept(3), (std::vector<std::string>{"/usr/local/bin/cp", "a", "b"}));
    EXPECT_EQ(argv_[3], nullptr);
    EXPECT_STREQ(pname, "cp");
    EXPECT_STREQ(progname, "/usr/local/bin/cp");
    EXPECT_EQ(Vlvl, 5);
    EXPECT_STREQ(Voptstr.v, "5");
    EXPECT_EQ(Vfcts, &Vfctroot);
    EXPECT_STREQ(Vfctroot.name, "cp");
    EXPECT_STREQ(Vf.name, "cp");
    EXPECT_EQ(Vflvl, -1);
    EXPECT_STREQ(Venvar1, "D_cp");
    EXPECT_STREQ(Venvar2, "V_cp");
    EXPECT_EQ(Vout, cap_.file());
}

TEST_F(Init, TraceArgumentForms) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kept;
        int lvl;
    } cases[] = {
        {{"cp", "%v"}, {"cp"}, 2},
        {{"cp", "%d3", "x"}, {"cp", "x"}, 3},
        {{"cp", "%D4", "%V6"}, {"cp"}, 6},  // a later one wins
        {{"cp", "%X", "a%V3", "%", "b"}, {"cp", "%X", "a%V3", "%", "b"}, 1},
        {{"cp", "a", "%V0", "b"}, {"cp", "a", "b"}, 0},
        // "--" ends them; the words after it, and "--" itself, stay for the command line.
        {{"cp", "--", "%V3", "a"}, {"cp", "--", "%V3", "a"}, 1},
        {{"cp", "%V3", "--", "%V5", "--", "%v"}, {"cp", "--", "%V5", "--", "%v"}, 3},
        {{"cp", "---", "%V4", "--x", "a--"}, {"cp", "---", "--x", "a--"}, 4},
    };
    for (const Case& c : cases) {
        Vlvl = 1;
        int n = start(c.args);
        EXPECT_EQ(kept(n), c.kept) << c.args[1];
        if (n < static_cast<int>(c.args.size())) {
            EXPECT_EQ(argv_[n], nullptr);
        }
        EXPECT_EQ(Vlvl, c.lvl) << c.args[1];
    }
}

TEST_F(Init, TraceArgumentWinsOverDWhichWinsOverV) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        int lvl;
    } cases[] = {
        {{"D_cp=3"}, {"cp"}, 3},           {{"V_cp=4"}, {"cp"}, 4},
        {{"V_cp=4", "D_cp=3"}, {"cp"}, 3}, {{"V_cp=4", "D_cp=3"}, {"cp", "%V6"}, 6},
        {{"D_rm=3"}, {"cp"}, 1},
    };
    for (const Case& c : cases) {
        set_env(c.env);
        Vlvl = 1;
        start(c.args);
        EXPECT_EQ(Vlvl, c.lvl) << c.env[0];
    }
}

TEST_F(Init, EmptyOptionStringSkipsTheParser) {
    set_env({"D_cp="});
    start({"cp"});
    EXPECT_EQ(Vlvl, 1);
    for (signed char f : Vflg) ASSERT_EQ(f, 0);
    EXPECT_STREQ(Venvvar, "D_cp");
}

TEST_F(Init, DefaultStringSetsEveryLetterToOne) {
    start({"cp"});
    EXPECT_EQ(Vlvl, 1);
    for (signed char f : Vflg) ASSERT_EQ(f, 1);
    EXPECT_EQ(out(), "");
}

TEST_F(Init, EmptyArgumentListGivesZeroAndKeepsTheNames) {
    EXPECT_EQ(Vinit(0, nullptr), 0);
    EXPECT_STREQ(pname, "unknown");
    EXPECT_STREQ(progname, "unknown");
    char* none[] = {nullptr};
    EXPECT_EQ(Vinit(0, none), 0);
}

TEST_F(Init, EnvironmentSettingsAreRead) {
    set_env({"VBS_SIZE=123", "VBS_GLOBAL_LOCK=258", "HEX_FMT=1x", "HEX_WORD=3"});
    start({"cp"});
    EXPECT_EQ(Vsizlim, 123u);
    EXPECT_EQ(V_locking, 2);
    EXPECT_EQ(hex_fmt, '1');
    EXPECT_EQ(hex_word, 3);

    const int word = hex_word;
    set_env({"VBS_SIZE=big", "HEX_WORD=many", "HEX_FMT="});
    Vsizlim = 7;
    Vlvl = 2;  // these settings are read before the option string is parsed
    start({"cp"});
    EXPECT_EQ(Vsizlim, 7u);
    EXPECT_EQ(hex_word, word);
    EXPECT_EQ(hex_fmt, 0);
    EXPECT_NE(out().find("VBS_SIZE=\"big\" not numeric; ignored."), std::string::npos) << out();

    // Numbers outside the unsigned range are ignored, not wrapped.
    set_env({"VBS_SIZE=4294967296", "VBS_GLOBAL_LOCK=-1", "HEX_WORD=2147483648"});
    V_locking = 5;
    start({"cp"});
    EXPECT_EQ(Vsizlim, 7u);
    EXPECT_EQ(V_locking, 5);
    EXPECT_EQ(hex_word, word);
}

TEST_F(Init, LongerProgramNameOnALaterStartUpGetsRoomForItsVariables) {
    start({"cp"});
    start({"/bin/a_much_longer_program_name"});
    EXPECT_STREQ(Venvar1, "D_a_much_longer_program_name");
    EXPECT_STREQ(Venvar2, "V_a_much_longer_program_name");
}

// Gives the process its standard input back when a test has replaced or closed it,
// so that the executable started by a later test finds descriptor 0 as it was.
struct KeepStdin {
    int saved = dup(0);
    ~KeepStdin() {
        if (saved < 0) return;
        dup2(saved, 0);
        close(saved);
    }
};

TEST_F(Init, StandardInputFromAFileIsNamedStdinAndNotTerm) {
    const KeepStdin keep;
    clitest::Scratch dir;
    clitest::write_file(dir.path("in"), "data");
    int fd = open(dir.path("in").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
    start({"cp"});
    openfile* rec = d_openfile(0);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name.v, "STDIN");
    EXPECT_TRUE(rec->flgs & F_OPEN);
    EXPECT_FALSE(rec->flgs & F_TERM);
}

TEST_F(Init, ClosedStandardDescriptorKeepsItsBuiltInName) {
    const KeepStdin keep;
    ASSERT_EQ(close(0), 0);
    Vlvl = 8;
    start({"cp", "%V8"});
    openfile* rec = d_openfile(0);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name.v, "stdin");
    EXPECT_EQ(rec->flgs, 0);
    EXPECT_NE(out().find("cp:\tFile 0 is not open.\n"), std::string::npos) << out();
}

}  // namespace
