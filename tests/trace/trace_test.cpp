// Trace lines, problem lines, the function stack and its check, time stamps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/trace_capture.h"
#include "support/str.h"
#include "trace/env.h"
#include "trace/init.h"
#include "trace/progname.h"
#include "trace/time.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::count;

namespace {

// Trace lines go to a temporary file that the test reads back.
class Msg : public ::testing::Test {
protected:
    std::string out() const { return cap_.text(); }
    // A member of the fixture, so each test gets a fresh capture and sees none of the lines of an
    // earlier test.
    testsup::TraceCapture cap_;
};

TEST_F(Msg, TraceLineFormatsFollowTheStackPathSettings) {
    // These frames are linked by hand and not pushed, so the table tests only the chain that is
    // passed to Vdmsg and leaves Vfcts alone.
    Vframe cp{"cp", nullptr};
    Vframe mt{"mt", &cp};
    struct Case {
        int fshow;
        bool showlvl;
        const Vframe* frame;
        const char* want;
    } cases[] = {
        {1, false, &mt, "mt:\tx 7\n"},       // start settings: own name only
        {2, false, &mt, "cp:mt:\tx 7\n"},    // two frames, outermost first
        {9, false, &mt, "cp:mt:\tx 7\n"},    // the chain stops at a null link
        {0, false, &mt, "mt:\tx 7\n"},       // at least the given frame
        {2, false, &Vf, "???:\tx 7\n"},      // Vf before start-up
        {1, false, nullptr, "???:\tx 7\n"},  // no frame: the name of Vfct
        {1, true, &mt, "4 mt:\tx 7\n"},      // the line's level in front
        {-1, false, &mt, "cp:mt:\tx 7\n"},   // negative: as deep as Vlvl (3)
    };
    // The row with -1 takes its depth from this value: 3 is more than the two linked frames, so
    // both names appear.
    Vlvl = 3;
    for (const Case& c : cases) {
        cap_.clear();
        Vfshow = c.fshow;
        VshowLvl = c.showlvl;
        // The line has level 4 while Vlvl is 3 and is still written. Vdmsg does not filter by
        // level, so callers must test Vlvl before they call it.
        EXPECT_EQ(Vdmsg(c.frame, 4, "x %d", 7), 0);
        EXPECT_EQ(out(), c.want) << "Vfshow=" << c.fshow;
        EXPECT_EQ(Vlvl, 3);
    }
}

TEST_F(Msg, TraceLineWithTimeShowsNoTraceOfItsOwnClockCall) {
    // Vdmsg has to put the level back afterwards, which the last check of this test confirms.
    Vlvl = 9;  // the clock call would trace at 7 were Vlvl not 0 during the line
    Vshowtim = true;
    Vframe mt{"mt", nullptr};
    Vdmsg(&mt, 1, "x");
    std::string s = out();
    EXPECT_EQ(count(s, "\n"), 1) << s;
    // The clock reading differs from run to run, so only the length is compared here, and the text
    // after the eight characters of hh:mm:ss in the next check.
    EXPECT_EQ(s.size(), std::strlen("hh:mm:ss mt:\tx\n")) << s;
    EXPECT_EQ(s.substr(8), " mt:\tx\n");
    EXPECT_EQ(Vlvl, 9);
}

TEST_F(Msg, TraceLineWithoutOutputGoesToStderrFromLevelFive) {
    Vout = nullptr;
    // The two levels sit on either side of the limit: 4 drops the line silently, 5 reports the
    // null Vout on standard error. The lost message "x" itself is not shown in either case.
    for (int lvl : {4, 5}) {
        Vlvl = lvl;
        testing::internal::CaptureStderr();
        Vdmsg(&Vf, 1, "x");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, lvl >= 5 ? "### Vdmsg called with Vout null Vlvl=5 ###\n" : "");
        EXPECT_EQ(Vlvl, lvl);
    }
}

TEST_F(Msg, LinesToStandardDescriptorsAreMutedWhileStdioflIsOff) {
    Vout = stderr;
    stdiofl = false;
    Vlvl = 4;
    testing::internal::CaptureStderr();
    Vdmsg(&Vf, 1, "x");
    Vpmsg(1, "y");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Vlvl, 4);
    // stdiofl is still false here, yet the line is written. The muting depends on where Vout
    // leads, not on the flag alone.
    Vout = cap_.file();
    Vpmsg(1, "y");
    EXPECT_EQ(out(), "y\n");
}

TEST_F(Msg, ProblemLineIsTheMessageAloneAndKeepsVlvl) {
    // Problem lines need Vlvl of at least 1. The 9 passed to Vpmsg does not hold the line back at
    // level 1, and no frame name is put in front of it.
    for (int lvl : {-1, 0, 1}) {
        Vlvl = lvl;
        Vpmsg(9, "p %s", "q");
        EXPECT_EQ(Vlvl, lvl);
    }
    EXPECT_EQ(out(), "p q\n");  // only the call at level 1 wrote
    // With no output stream the call must simply return, leaving Vlvl as it was.
    Vout = nullptr;
    Vpmsg(1, "p");
    EXPECT_EQ(Vlvl, 1);
}

TEST_F(Msg, DmpstrShowsTheFourFieldsWithFullWidthAddresses) {
    char text[] = "ab";
    Str s{text, 2, 3, nullptr};
    dmpstr(&s, "name");
    char want[128];
    // The null pointer goes through the same VPTR and Vaddr pair as the real address, so both are
    // printed at full width.
    snprintf(want, sizeof want, "???:\tStr name=[" VPTR ",2,3," VPTR "]\n", Vaddr(text), Vaddr(nullptr));
    EXPECT_EQ(out(), want);
    // At level 0 dmpstr writes nothing, so the captured text must still be the single line from
    // the first call.
    Vlvl = 0;
    dmpstr(&s, "name");
    EXPECT_EQ(out(), want);
}

class Stack : public Msg {
protected:
    // Vfcts is null before start-up. Without this the first Frame would link to null, and Vchkstk
    // would report a chain that does not end at Vfctroot.
    void SetUp() override { Vfcts = &Vfctroot; }
};

TEST_F(Stack, SoundStackEndingAtTheRootChecksClean) {
    Frame a("a");
    Frame b("b");
    // A sound stack is silent up to level 6. From 7 on the frames are listed, innermost first,
    // down to the root's name "?".
    Vlvl = 6;
    EXPECT_EQ(Vchkstk(Vfcts, "f.cpp", 1), 0);
    EXPECT_EQ(out(), "");
    Vlvl = 7;
    EXPECT_EQ(Vchkstk(Vfcts, "f.cpp", 1), 0);
    EXPECT_EQ(out(), "Function stack:\n\t\"b\"\n\t\"a\"\n\t\"?\"\n");
}

TEST_F(Stack, ChainEndingElsewhereNamesItsLastFrame) {
    // z ends the chain with a null link instead of leading to Vfctroot, which counts as a fault
    // and returns 1. y has no name, so the check must also cope with a null name on its way down.
    Vframe z{"z", nullptr};
    Vframe y{nullptr, &z};
    Vlvl = 3;
    EXPECT_EQ(Vchkstk(&y, "f.cpp", 1), 1);
    std::string s = out();
    EXPECT_NE(s.find("+++ Warning: Function stack ends at \"z\", not at Vfctroot\n"), std::string::npos) << s;
    EXPECT_EQ(Vfcts, &y);  // the wrong top was corrected
}

TEST_F(Stack, LoopsAreFoundInsteadOfWalkedForEver) {
    Vframe a{"a", nullptr}, b{"b", &a}, c{"c", &b};
    Vframe self{"self", nullptr};
    self.link = &self;
    Vlvl = 3;
    for (int len : {1, 2, 3}) {
        // a chain of len frames whose bottom links back to its top
        Vframe* top = len == 1 ? &a : len == 2 ? &b : &c;
        // Only a's link changes between rounds: 1 gives a to a, 2 gives b to a to b, 3 gives c to
        // b to a to c. Vfcts is set to the same top, so that no wrong-top report mixes in.
        a.link = top;
        Vfcts = top;
        EXPECT_EQ(Vchkstk(top, "f.cpp", 1), 1) << len;
    }
    Vfcts = &self;
    EXPECT_EQ(Vchkstk(&self, "f.cpp", 1), 1);
    // Three rounds plus the frame linked to itself make four reports, one for each call.
    EXPECT_EQ(count(out(), "### Loop in function stack at \""), 4) << out();
}

TEST_F(Stack, WrongTopIsCorrectedAndNullFrameEmptiesTheStack) {
    Frame a("a");
    Vframe stray{"stray", &a};
    // stray sits above a, as if a callee had returned without popping. The check is told that a is
    // the right top and resets Vfcts to it; a still leads to the root, so the result is 0.
    Vfcts = &stray;
    Vlvl = 2;
    EXPECT_EQ(Vchkstk(&a, "f.cpp", 12), 0);  // a correction alone is no fault
    EXPECT_EQ(Vfcts, &a);
    char want[160];
    snprintf(want, sizeof want,
             "### Debug stack screwup Vfcts=" VPTR " should be " VPTR " [corrected] file f.cpp line 12.\n",
             Vaddr(&stray), Vaddr(&a));
    EXPECT_EQ(out(), want);

    Vlvl = 3;
    // A null frame is taken as the right top too, so Vfcts becomes null. Unlike a plain correction
    // this returns 1.
    EXPECT_EQ(Vchkstk(nullptr, "f.cpp", 13), 1);
    EXPECT_EQ(Vfcts, nullptr);
    EXPECT_NE(out().find("???:\t+++ Vfcts is null.\n"), std::string::npos) << out();
}

TEST_F(Stack, FramesPushOnEntryAndPopOnEveryExit) {
    // Vflvl is the depth less one: -1 with just the root, 0 inside a, 1 inside b. The root is not
    // counted.
    EXPECT_EQ(Vflvl, -1);
    {
        Frame a("a");
        EXPECT_EQ(Vfcts, &a);
        EXPECT_EQ(a.link, &Vfctroot);
        EXPECT_EQ(Vflvl, 0);
        {
            Frame b("b");
            EXPECT_EQ(b.link, &a);
            EXPECT_EQ(Vflvl, 1);
        }
        EXPECT_EQ(Vfcts, &a);
    }
    EXPECT_EQ(Vfcts, &Vfctroot);
    EXPECT_EQ(Vflvl, -1);
}

TEST_F(Stack, CheckedFrameRepairsAStackLeftWrongByACallee) {
    Vlvl = 2;
    int line = 0;
    {
        V_CHECKED_FRAME(f, "outer");
        // Must stay directly below V_CHECKED_FRAME, because the report names the line on which the
        // macro stands.
        line = __LINE__ - 1;
        // Static because f is destroyed after any local declared later, and its exit check still
        // reads this frame through Vfcts.
        static Vframe stray{"stray", nullptr};
        stray.link = Vfcts;
        Vfcts = &stray;  // a callee that forgot to pop
    }
    EXPECT_EQ(Vfcts, &Vfctroot);
    // stray was linked in without raising Vflvl, so the repair restores the top and f's own pop
    // brings the depth back to -1.
    EXPECT_EQ(Vflvl, -1);
    std::string s = out();
    std::string want = "### Wrong function name, should be \"outer\"[file " + std::string(__FILE__) +
                       " line " + std::to_string(line) + "]\n";
    // Position 0 requires the wrong-name report to come first, ahead of the report of the
    // corrected top.
    EXPECT_EQ(s.find(want), 0u) << s;
    EXPECT_NE(s.find("### Debug stack screwup"), std::string::npos) << s;
}

TEST_F(Stack, CheckedFrameLeftEarlyPopsOnceAndStaysQuietWhenSound) {
    Vlvl = 9;
    {
        V_CHECKED_FRAME(f, "outer");
        EXPECT_EQ(Vfcts, &f);
        // Pops f before its scope ends. Its destructor must then do nothing, or Vflvl would fall
        // below -1 and the top would be popped twice.
        f.leave();
        EXPECT_EQ(Vfcts, &Vfctroot);
        Frame later("later");  // pushed after the early exit, popped by its own end
    }
    EXPECT_EQ(Vfcts, &Vfctroot);
    EXPECT_EQ(Vflvl, -1);
    EXPECT_EQ(out(), "");
}

// The result is b minus a, with microseconds kept from 0 to 999999. From 5.9 to 7.1 the
// microseconds give -800000, so one second is borrowed: 1 s and 200000 us. A negative difference
// keeps the same form: 8.0 to 7.5 is -1 s plus 500000 us, that is -0.5 s.
TEST(Time, TimediffBorrowsFromTheSeconds) {
    struct Case {
        timeval a, b;
        long sec, usec;
    } cases[] = {
        {{5, 900000}, {7, 100000}, 1, 200000},
        {{5, 100000}, {7, 900000}, 2, 800000},
        {{7, 0}, {7, 0}, 0, 0},
        {{8, 0}, {7, 500000}, -1, 500000},
    };
    for (const Case& c : cases) {
        timeval d{};
        EXPECT_EQ(d_timediff(&d, &c.a, &c.b), c.sec);
        EXPECT_EQ(d.tv_sec, c.sec);
        EXPECT_EQ(d.tv_usec, c.usec);
    }
}

TEST(Time, TimstrFormatsInUtcWithoutTzAndAllTextsShareOneBuffer) {
    // Needs a process in which no time text was made yet, since Vtimp is still empty and the other
    // pointers are null until Vtimstr runs.
    EXPECT_STREQ(Vtimp, "");
    EXPECT_EQ(Vtimy, nullptr);
    EXPECT_EQ(Vtimh, nullptr);
    // In TZ notation UTC-5 lies five hours ahead of UTC, so local time would read 03:13:20. The
    // expected 22:13:20 shows that TZ was not used.
    setenv("TZ", "UTC-5", 1);  // ignored while Vtimezone is null
    tzset();
    EXPECT_STREQ(Vtimstr(1700000000), "22:13:20");
    EXPECT_STREQ(Vtims, "2023/11/14 22:13:20");
    EXPECT_STREQ(Vtimy, "23/11/14 22:13:20");
    EXPECT_EQ(Vtimp, Vtimy);
    EXPECT_STREQ(Vtimm, "11/14 22:13:20");
    // The date "2023/11/14 " takes 11 characters, so the time of day starts at offset 11 of the
    // shared text.
    EXPECT_EQ(Vtimh, Vtims + 11);
    ASSERT_NE(Vtimep, nullptr);
    EXPECT_EQ(Vtimep->tm_hour, 22);
    // The second call overwrites the shared text, so a caller that needs an earlier result must
    // copy it first.
    Vtimstr(0);
    EXPECT_STREQ(Vtimy, "70/01/01 00:00:00");
    EXPECT_STREQ(Vtimm, "01/01 00:00:00");
}

TEST(Time, UtcBreakdownAgreesWithTheLibrary) {
    // These lie on edges: the epoch and the second before it, the end of the first day, 29
    // February and 1 March 2000, the last second of year 9999, and both sides of the signed 32-bit
    // limit.
    std::vector<time_t> times = {0,
                                 -1,
                                 86399,
                                 86400,
                                 951782400,
                                 951868800,
                                 -2208988800LL,
                                 4102444800LL,
                                 253402300799LL,
                                 -62135596800LL,
                                 1700000000,
                                 2147483647,
                                 2147483648LL};
    unsigned long long x = 88172645463325252ULL;  // a fixed spread of further times
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The remainder is made signed before the subtraction, so the times run from -300000000000
        // to 299999999999 and cover both sides of the epoch. The fixed seed gives the same list in
        // every run, so a failure can be repeated.
        times.push_back(static_cast<time_t>(static_cast<long long>(x % 600000000000ULL) - 300000000000LL));
    }
    for (time_t t : times) {
        Vtimstr(t);
        struct tm want;
        ASSERT_NE(gmtime_r(&t, &want), nullptr);
        ASSERT_NE(Vtimep, nullptr);
        // ASSERT stops at the first time that disagrees and prints it, instead of repeating the
        // failure for thousands of entries.
        ASSERT_EQ(Vtimep->tm_year, want.tm_year) << t;
        ASSERT_EQ(Vtimep->tm_mon, want.tm_mon) << t;
        ASSERT_EQ(Vtimep->tm_mday, want.tm_mday) << t;
        ASSERT_EQ(Vtimep->tm_hour, want.tm_hour) << t;
        ASSERT_EQ(Vtimep->tm_min, want.tm_min) << t;
        ASSERT_EQ(Vtimep->tm_sec, want.tm_sec) << t;
        ASSERT_EQ(Vtimep->tm_wday, want.tm_wday) << t;
        ASSERT_EQ(Vtimep->tm_yday, want.tm_yday) << t;
    }
    Vtimstr(253402300800LL);  // year 10000 does not fit the four year digits
    EXPECT_STREQ(Vtims, "0000/00/00 00:00:00");
}

TEST(Time, TimstrUsesLocalTimeOnceTzIsSet) {
    setenv("TZ", "UTC-5", 1);
    // The C library takes up the changed TZ through this call.
    tzset();
    // A non-null Vtimezone switches Vtimstr to local time. Five hours are added to 22:13:20, which
    // carries the date over to the 15th.
    Vtimezone = "UTC-5";
    EXPECT_STREQ(Vtimstr(1700000000), "03:13:20");
    EXPECT_STREQ(Vtims, "2023/11/15 03:13:20");
}

TEST(Time, TimeAndClockCallsTraceAtSeven) {
    testsup::TraceCapture cap(7);
    time_t t = 0;
    time_t r = d_time(&t);
    // The time is both returned and stored through the pointer, and the two must agree.
    EXPECT_EQ(r, t);
    EXPECT_NE(t, 0);
    const std::string s = cap.text();
    EXPECT_EQ(count(s, "???:\tgettimeofday("), 1) << s;
    EXPECT_EQ(count(s, "???:\ttime("), 1) << s;
    // An equals sign directly before a line end would mean that the readable time after it was
    // left out.
    EXPECT_EQ(s.find("=\n"), std::string::npos) << "ctime text missing: " << s;
}

TEST_F(Msg, SleepBelowTheShortestSleepReturnsAtOnce) {
    // At 3 this flag makes d_sleep trace its call, at 2 it does not. Hence the third call leaves
    // no line, and only the first two appear in the output.
    Vflg['S'] = 3;
    EXPECT_EQ(d_sleep(0), 0);
    EXPECT_EQ(d_sleep(-4), 0);
    Vflg['S'] = 2;
    EXPECT_EQ(d_sleep(0), 0);
    EXPECT_EQ(out(), "???:\tSleep(0) called.\n???:\tSleep(-4) called.\n");
}

// Holds only in a process where nothing has yet changed these globals: start-up code, or a test
// that does not restore them, would break it.
TEST(Globals, StartValues) {
    EXPECT_EQ(Vlvl, 1);
    for (signed char f : Vflg) EXPECT_EQ(f, 0);
    EXPECT_EQ(Vout, nullptr);
    EXPECT_EQ(Vfcts, nullptr);
    EXPECT_EQ(Vflvl, -1);
    EXPECT_STREQ(Vfctroot.name, "?");
    EXPECT_STREQ(Vf.name, "???");
    EXPECT_STREQ(Vfct.name, "???");
    EXPECT_TRUE(stdiofl);
    EXPECT_FALSE(VshowLvl);
    EXPECT_FALSE(Vshowtim);
    EXPECT_EQ(Vfshow, 1);
    EXPECT_EQ(Vsleep, 0);
    EXPECT_EQ(Vminsleep, 1);
    EXPECT_EQ(exitstat, 0);
    EXPECT_EQ(Vtimezone, nullptr);
    EXPECT_STREQ(pname, "unknown");
    EXPECT_STREQ(progname, "unknown");
    EXPECT_STREQ(Voptstr.v, "1");
    EXPECT_EQ(Voptstr.l, 1);
    EXPECT_EQ(Voptstr.m, 0);
}

}  // namespace
