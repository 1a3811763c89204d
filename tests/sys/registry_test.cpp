// The open-file registry: static start records, growth, limits, names, flags, null runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/trace_capture.h"
#include "sys/registry.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::TraceCapture;

// These values hold only while no earlier call in the process has grown the registry or changed a
// record, since the list and its four first records are global.
TEST(Registry, StartsWithFourStaticRecordsForDescriptors0To3) {
    const char* names[] = {"stdin", "stdout", "stderr", "Vout"};
    const openfile* statics[] = {&d_stdin, &d_stdout, &d_stderr, &d_Vout};
    // openfiles is the head of the list, openfilez its last record and openfilemax the highest
    // descriptor covered, so four records give 3.
    EXPECT_EQ(openfiles, &d_stdin);
    EXPECT_EQ(openfilez, &d_Vout);
    EXPECT_EQ(openfilemax, 3);
    for (int fd = 0; fd < 4; ++fd) {
        const openfile* r = d_openfile(fd);
        ASSERT_EQ(r, statics[fd]) << fd;
        EXPECT_STREQ(r->name.v, names[fd]);
        EXPECT_EQ(r->name.m, 0);  // built-in text, not owned
        EXPECT_EQ(r->lfd, fd);
        EXPECT_EQ(r->flgs, 0);
    }
    EXPECT_EQ(d_Vout.next, nullptr);
    EXPECT_EQ(d_openfile(4), nullptr);
    EXPECT_EQ(d_openfile(-1), nullptr);
}

// Going from 3 to 7 appends four records: 4, 5 and 6 as closed fillers without a name, then 7
// itself, which becomes the tail.
TEST(Registry, NewfileGrowsTheListWithClosedRecordsUpToTheDescriptor) {
    openfile* r = d_newfile(F_REGISTERED, 7, "a", "open");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(openfilemax, 7);
    EXPECT_EQ(openfilez, r);
    EXPECT_EQ(r->next, nullptr);
    EXPECT_STREQ(r->name.v, "a");
    // 65 is 64 + 1, and bit 1 is the one that Vfileflags shows as OPEN; the fillers have 0.
    EXPECT_EQ(r->flgs, 65);
    EXPECT_EQ(r->lfd, 7);
    EXPECT_EQ(r->rfd, 7);
    for (int fd = 4; fd <= 6; ++fd) {
        const openfile* c = d_openfile(fd);
        ASSERT_NE(c, nullptr) << fd;
        EXPECT_EQ(c->lfd, fd);
        EXPECT_EQ(c->flgs, 0);
        EXPECT_EQ(c->name.v, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 8, 0u);
    }
    EXPECT_EQ(d_openfile(7), r);
}

// A descriptor that has a record gets the same one back. Name and flags are replaced, the read
// count of 3 survives, and the offset goes from 99 back to 0.
TEST(Registry, ReRegisteringRenamesAndKeepsTheCounters) {
    openfile* r = d_newfile(F_REGISTERED, 2, "first", nullptr);
    ASSERT_EQ(r, &d_stderr);
    r->reads = 3;
    r->offset = 99;
    ASSERT_EQ(d_newfile(F_TERM, 2, "second", "again"), r);
    EXPECT_STREQ(r->name.v, "second");
    // Only F_TERM was passed: d_newfile adds F_OPEN, and the flags of the first registration are
    // not merged in.
    EXPECT_EQ(r->flgs, F_TERM | F_OPEN);
    EXPECT_EQ(r->reads, 3);
    EXPECT_EQ(r->offset, 0u);
}

TEST(Registry, Descriptor255IsAcceptedAnd256Refused) {
    TraceCapture cap;
    Vlvl = 2;
    ASSERT_NE(d_newfile(F_REGISTERED, 255, "last", nullptr), nullptr);
    EXPECT_EQ(openfilemax, 255);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(d_newfile(F_REGISTERED, 256, "over", nullptr), nullptr);
    // The lines are taken before the call with -1, so they belong to descriptor 256 alone.
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_EQ(lines[0], "d_newfile:\tFile f=256 >= OPEN_MAX=256.");
    EXPECT_EQ(lines[1], "d_newfile:\t### Failed for \"over\"");
    EXPECT_EQ(d_newfile(F_REGISTERED, -1, "neg", nullptr), nullptr);
}

TEST(Registry, RemoteFlagIsRefusedWithNotImplemented) {
    TraceCapture cap;
    testsup::set_letter('s', 3);
    EXPECT_EQ(d_newfile(F_REMOTE, 1, "peer", nullptr), nullptr);
    // The refusal comes before the record is touched, so descriptor 1 still counts as closed.
    EXPECT_EQ(d_stdout.flgs, 0);
    const auto lines = cap.lines();
    ASSERT_GE(lines.size(), 2u) << cap.text();
    EXPECT_EQ(lines[0], "d_newfile:\tFile 1 is remote.");
    EXPECT_EQ(lines[1], "d_newfile:\t### Not implemented here ###");
}

TEST(Registry, OpenfileMaxRaisedPastTheListStillGrowsItInOrder) {
    // The list still ends at record 3, so growth must go by its real tail and not by openfilemax.
    // Records 4 and 5 are appended, and the maximum stays at 9 instead of falling to 5.
    openfilemax = 9;  // as the option parser may do for a trace output without a record
    openfile* r = d_newfile(F_REGISTERED, 5, "five", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(d_openfile(5), r);
    EXPECT_EQ(d_openfile(4)->lfd, 4);
    EXPECT_EQ(openfilemax, 9);
}

TEST(Registry, ChkfilesReportsARecordOutOfPlace) {
    TraceCapture cap;
    // A record's place in the list must match its lfd, so 5 in record 1 breaks the rule. It is put
    // back before the checks, so that a failed one cannot leave the list damaged.
    d_stdout.lfd = 5;
    d_chkfiles("probe");
    d_stdout.lfd = 1;
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << cap.text();
    EXPECT_NE(lines[0].find("### openfile 1: "), std::string::npos);
    EXPECT_NE(lines[0].find(" lfd=5 flgs=0 \"stdout\" [probe]"), std::string::npos);
}

TEST(Vfilnam, GivesTheRegisteredNameOrUnknown) {
    ASSERT_NE(d_newfile(F_REGISTERED, 6, "six", nullptr), nullptr);
    // Registering 6 also created record 5 as a filler, so this covers a record without a name,
    // while 99 covers a descriptor without a record.
    EXPECT_STREQ(Vfilnam(6, nullptr), "six");
    EXPECT_STREQ(Vfilnam(5, nullptr), "[unknown]");  // closed and unnamed
    EXPECT_STREQ(Vfilnam(99, nullptr), "[unknown]");
    EXPECT_STREQ(Vfilnam(-1, stderr), "stderr");  // through the stream's descriptor
    EXPECT_STREQ(Vfilnam(-1, nullptr), "[unknown]");
}

TEST(Vfileflags, NamesTheFlagsInTableOrder) {
    struct Case {
        int flags;
        const char* text;
    };
    // Flags add up: 17 is 16 + 1 for TERM and OPEN, 36 is 32 + 4 for MBOX and PIPE. 0 reads as
    // CLOSED, and a value with no named bit, such as 64 or 192, is shown in hex. In 65 the unnamed
    // 64 is dropped because OPEN is there.
    const Case cases[] = {
        {0, " CLOSED"},     {65, " OPEN"},       {17, " OPEN TERM"},
        {64, "[00000040]"}, {192, "[000000C0]"}, {63, " OPEN SOCK PIPE PNI TERM MBOX"},
        {36, " PIPE MBOX"},
    };
    for (const Case& c : cases) EXPECT_STREQ(Vfileflags(c.flags), c.text) << c.flags;
    EXPECT_EQ(Vfileflags(1), Vfileflags(2));  // one buffer, overwritten by every call
}

TEST(Vcntnulls, MeasuresTheLongestRunAboveVmaxnull) {
    struct Case {
        std::vector<unsigned char> bytes;
        int expect;
    };
    auto zeros = [](int n) { return std::vector<unsigned char>(static_cast<size_t>(n), 0); };
    auto join = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A run counts only above 64: 64 nulls give 0 and 65 give 65. Of two runs the longer wins, so
    // 70 and 80 around a 1 give 80 and not 150.
    const Case cases[] = {
        {zeros(100), 100},
        {zeros(64), 0},
        {zeros(65), 65},
        {join(join(zeros(70), {1}), zeros(80)), 80},
        {join(zeros(90), {1, 2, 3}), 90},
        {{1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        // The result is also left in Vlennull, so it is cleared to keep one case from passing on
        // the value of the case before.
        Vlennull = 0;
        EXPECT_EQ(Vcntnulls(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expect);
        EXPECT_EQ(Vlennull, c.expect);
    }
    Vlennull = 0;
    // A length of zero or less gives 0 although the buffer is full of nulls.
    EXPECT_EQ(Vcntnulls(zeros(100).data(), 0), 0);
    EXPECT_EQ(Vcntnulls(zeros(100).data(), -5), 0);
}

TEST(Vdmpft, CountsTheOpenRecords) {
    TraceCapture cap;
    ASSERT_NE(d_newfile(F_REGISTERED, 4, "four", nullptr), nullptr);
    d_stdin.flgs = F_OPEN | F_TERM;
    // Records 0 and 4 are open, hence 2. Closed ones such as 3 are still listed but not counted.
    EXPECT_EQ(Vdmpft(), 2);
    const std::string t = cap.text();
    EXPECT_NE(t.find("file  0: lfd=0 flgs= OPEN TERM\t\"stdin\""), std::string::npos) << t;
    EXPECT_NE(t.find("file  3: lfd=3 flgs= CLOSED\t\"Vout\""), std::string::npos) << t;
    EXPECT_NE(t.find("file  4: lfd=4 flgs= OPEN\t\"four\""), std::string::npos) << t;
}
