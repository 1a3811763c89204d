// Counted strings: growth sizes, ownership of buffers, room tests, null records,
// texts holding NUL bytes, and the checks and trims.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/trace_capture.h"
#include "support/errs.h"
#include "support/str.h"
#include "sys/memcall.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::TraceCapture;

namespace {

std::string text_of(const Str* s) { return s->v ? std::string(s->v, s->l) : std::string(); }

// Releases a record made by the operations, buffer and all.
void drop(Str* s) {
    if (s == nullptr) return;
    str_zapsm(s, "test");
    d_free(s, "test");
}

}  // namespace

TEST(StrAppend, NewRecordThenGrowthGetsExactSizes) {
    Str* s = str_appscm(nullptr, "ab", -1, "t");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->l, 2);
    EXPECT_EQ(s->m, 3);
    EXPECT_STREQ(s->v, "ab");
    EXPECT_EQ(s->p, nullptr);

    const char* old = s->v;
    EXPECT_EQ(str_appscm(s, "c", -1, "t"), s);
    EXPECT_EQ(s->l, 3);
    EXPECT_EQ(s->m, 4);
    EXPECT_NE(s->v, old);  // replaced by a new buffer; the old one is released (leak check)
    EXPECT_STREQ(s->v, "abc");
    drop(s);
}

TEST(StrAppend, NullTextOnNullRecordGivesEmptyRecord) {
    Str* s = str_appscm(nullptr, nullptr, 5, "t");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->v, nullptr);
    EXPECT_EQ(s->l, 0);
    EXPECT_EQ(s->m, 0);
    EXPECT_EQ(s->p, nullptr);
    d_free(s, "test");
}

TEST(StrAppend, UnownedLiteralIsCopiedNeverReleasedOrWritten) {
    static const char one[] = "1";  // read-only: any write into it would fault
    Str s = {const_cast<char*>(one), 1, 0, nullptr};
    str_appscm(&s, "x", -1, "Voption");
    EXPECT_NE(s.v, one);
    EXPECT_EQ(s.m, 3);
    EXPECT_STREQ(s.v, "1x");
    EXPECT_STREQ(one, "1");
    str_zapsm(&s, "t");
}

TEST(StrAppend, CountedTextKeepsNulBytes) {
    Str s = NullStr;
    str_appscm(&s, "a\0b", 3, "t");
    str_appscm(&s, "\0c", 2, "t");
    EXPECT_EQ(s.l, 5);
    EXPECT_EQ(s.m, 6);
    EXPECT_EQ(text_of(&s), std::string("a\0b\0c", 5));
    EXPECT_EQ(s.v[5], 0);
    str_zapsm(&s, "t");
}

TEST(StrAppend, OwnTextCanBeAppended) {
    Str s = NullStr;
    str_dupscm(&s, "abc", -1, "t");
    str_appscm(&s, s.v, -1, "t");  // the source lies in the buffer that is replaced
    EXPECT_STREQ(s.v, "abcabc");
    EXPECT_EQ(s.l, 6);
    str_zapsm(&s, "t");
}

TEST(StrAppend, UnobtainableRoomLeavesTheRecordUncheckedAndUnchanged) {
    TraceCapture trace(3);
    static char text[8] = "abcde";
    Str s = {text, 5, 4, nullptr};                      // broken (l > m): a check would report it
    EXPECT_EQ(str_appscm(&s, "xy", INT_MAX, "t"), &s);  // the size overflows: no room
    EXPECT_EQ(s.v, text);
    EXPECT_EQ(s.l, 5);
    EXPECT_EQ(s.m, 4);
    EXPECT_STREQ(text, "abcde");
    EXPECT_FALSE(trace.has("###")) << trace.text();

    str_appscm(&s, nullptr, 0, "t");  // no text to append: the check runs
    EXPECT_TRUE(trace.has(str_badstmsg)) << trace.text();
}

TEST(StrAppend, RecordDisplayLineShowsFullWidthAddress) {
    TraceCapture trace(8);
    Str s = NullStr;
    str_appscm(&s, "ab", -1, "t");
    char expect[128];
    std::snprintf(expect, sizeof expect, "str_appscm:\tdst: l=2 m=3 v=%08" PRIXPTR "=`ab'\n", Vaddr(s.v));
    EXPECT_TRUE(trace.has(expect)) << trace.text();
    str_zapsm(&s, "t");
}

// The record display line shows at most the bytes before the record's NUL slot
// (m - 1 of an owned buffer), whatever l claims, and no more than l of text it
// does not own; the buffer below has no NUL where any of the records ends.
TEST(StrAppend, RecordDisplayLineShowsNoMoreThanTheRecordHolds) {
    static char text[] = "abcdEFGH";
    struct Case {
        int l, m;
        const char* shown;
    } cases[] = {
        {3, 4, "abc"},
        {4, 4, "abc"},   // l equal to m: the last byte owned is the NUL slot
        {5, 4, "abc"},   // broken (l > m), shown as far as it owns
        {4, 0, "abcd"},  // unowned text: its l bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "l=" << c.l << " m=" << c.m);
        TraceCapture trace(8);
        Str s = {text, c.l, c.m, nullptr};
        str_appscm(&s, nullptr, 0, "t");  // nothing to append: the record is only shown
        char expect[128];
        std::snprintf(expect, sizeof expect, "str_appscm:\tdst: l=%d m=%d v=%08" PRIXPTR "=`%s'\n", c.l, c.m,
                      Vaddr(text), c.shown);
        EXPECT_TRUE(trace.has(expect)) << trace.text();
        EXPECT_STREQ(text, "abcdEFGH");
    }
}

TEST(StrMinstr, RoomTestIsMAtLeastN) {
    Str s = NullStr;
    getstrng(&s, 9, "t");  // m = 10
    str_appscm(&s, "hello", -1, "t");
    ASSERT_EQ(s.m, 10);
    const char* before = s.v;

    str_minstr(&s, 10, "t");
    EXPECT_EQ(s.v, before);
    EXPECT_EQ(s.m, 10);

    str_minstr(&s, 11, "t");
    EXPECT_NE(s.v, before);
    EXPECT_EQ(s.m, 12);
    EXPECT_EQ(s.l, 5);
    EXPECT_STREQ(s.v, "hello");
    str_zapsm(&s, "t");
}

TEST(StrMinstr, SmallOrNullRequests) {
    TraceCapture trace(5);
    Str s = NullStr;
    str_dupscm(&s, "abc", -1, "t");
    const char* before = s.v;
    str_minstr(&s, 2, "t");
    EXPECT_TRUE(trace.has("str_minstr:\tIncreased 2 to l=3.\n")) << trace.text();
    EXPECT_EQ(s.v, before);
    EXPECT_EQ(s.m, 4);

    Str empty = NullStr;
    EXPECT_EQ(str_minstr(&empty, 0, "t"), &empty);
    EXPECT_EQ(str_minstr(&empty, -7, "t"), &empty);
    EXPECT_TRUE(trace.has("str_minstr:\tCaller asked for null string.\n"));
    EXPECT_EQ(empty.v, nullptr);
    EXPECT_EQ(empty.m, 0);
    str_zapsm(&s, "t");
}

TEST(StrMinstr, NullRecordGetsZeroFilledBuffer) {
    Str* s = str_minstr(nullptr, 5, "t");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m, 6);
    EXPECT_EQ(s->l, 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s->v[i], 0) << i;
    drop(s);
}

TEST(StrMinstr, UnobtainableRoomLeavesCallerRecordAndDropsNewOne) {
    EXPECT_EQ(str_minstr(nullptr, INT_MAX, "t"), nullptr);  // the made record is released
    Str s = NullStr;
    str_dupscm(&s, "ab", -1, "t");
    const char* before = s.v;
    EXPECT_EQ(str_minstr(&s, INT_MAX, "t"), &s);
    EXPECT_EQ(s.v, before);
    EXPECT_EQ(s.m, 3);
    EXPECT_STREQ(s.v, "ab");
    str_zapsm(&s, "t");
}

TEST(StrDupscm, CopiesCountedPartAndKeepsBigEnoughBuffer) {
    Str s = NullStr;
    str_dupscm(&s, "abc", 2, "t");
    EXPECT_EQ(text_of(&s), "ab");
    EXPECT_EQ(s.m, 3);
    const char* before = s.v;

    str_dupscm(&s, "abc", 0, "t");
    EXPECT_EQ(s.l, 0);
    EXPECT_EQ(s.v, before);
    EXPECT_STREQ(s.v, "");

    str_dupscm(&s, "", -1, "t");
    EXPECT_EQ(s.l, 0);
    EXPECT_EQ(s.v, before);

    str_dupscm(&s, "x\0y", 3, "t");  // counted copy, NUL included
    EXPECT_EQ(text_of(&s), std::string("x\0y", 3));
    str_zapsm(&s, "t");
}

TEST(StrDupscm, GetstrngReplacesSmallBufferWithRoom) {
    Str s = NullStr;
    getstrng(&s, 19, "t");
    str_appscm(&s, "old", -1, "t");
    ASSERT_EQ(s.m, 20);
    getstrng(&s, 100, "t");
    EXPECT_EQ(s.m, 101);
    EXPECT_EQ(s.l, 0);
    EXPECT_STREQ(s.v, "");
    str_zapsm(&s, "t");
}

TEST(StrDupscm, EmptyingUnownedTextNeverWritesIntoIt) {
    static const char lit[] = "literal";  // read-only
    Str s = {const_cast<char*>(lit), 7, 0, nullptr};
    getstrng(&s, -1, "t");
    EXPECT_EQ(s.l, 0);
    EXPECT_EQ(s.m, 0);
    ASSERT_NE(s.v, nullptr);
    EXPECT_STREQ(s.v, "");
    EXPECT_STREQ(lit, "literal");
}

TEST(StrDupssm, CopiesLengthBytesAndEmptiesFromEmptySource) {
    Str src = NullStr;
    str_dupscm(&src, "a\0bc", 4, "src");
    Str dst = NullStr;
    EXPECT_EQ(str_dupssm(&dst, &src, "dst"), &dst);
    EXPECT_EQ(dst.m, 5);
    EXPECT_EQ(text_of(&dst), std::string("a\0bc", 4));

    const char* before = dst.v;
    Str empty = NullStr;
    cpystrng(&dst, &empty, "dst");
    EXPECT_EQ(dst.l, 0);
    EXPECT_EQ(dst.v, before);
    EXPECT_EQ(dst.v[0], 0);

    Str* made = dupstrng(nullptr, &src, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(text_of(made), std::string("a\0bc", 4));
    drop(made);
    str_zapsm(&src, "t");
    str_zapsm(&dst, "t");
}

TEST(StrDupssm, UnownedRecordCopiedOntoItselfKeepsItsText) {
    static const char lit[] = "abc";
    Str s = {const_cast<char*>(lit), 3, 0, nullptr};
    str_dupssm(&s, &s, "t");
    EXPECT_NE(s.v, lit);
    EXPECT_EQ(s.m, 4);
    EXPECT_STREQ(s.v, "abc");
    str_zapsm(&s, "t");

    Str t = {const_cast<char*>(lit), 3, 0, nullptr};
    str_dupssm(&t, &NullStr, "t");  // empties without writing into the literal
    EXPECT_EQ(t.l, 0);
    EXPECT_STREQ(t.v, "");
    EXPECT_STREQ(lit, "abc");
}

TEST(StrZapsm, ReleasesOnlyOwnedBuffersAndKeepsP) {
    static char lit[] = "x";
    char spare = 0;
    Str s = {lit, 1, 0, &spare};
    EXPECT_EQ(freestrng(&s, nullptr), &s);
    EXPECT_EQ(s.v, nullptr);
    EXPECT_EQ(s.l, 0);
    EXPECT_EQ(s.m, 0);
    EXPECT_EQ(s.p, &spare);

    Str owned = NullStr;
    makstrng(&owned, "abc", -1, "t");
    str_zapsm(&owned, "t");  // released: the leak check would catch it otherwise
    EXPECT_EQ(owned.v, nullptr);
    EXPECT_EQ(owned.m, 0);
}

TEST(StrChksm, CountsEachBrokenInvariant) {
    static char text[8] = "abcd";
    struct Case {
        Str s;
        int faults;
    } cases[] = {
        {{nullptr, 5, 3, nullptr}, 2}, {{nullptr, 0, 0, nullptr}, 0},
        {{text, 4, 4, nullptr}, 0},  // the test is l > m
        {{text, 5, 4, nullptr}, 1},    {{nullptr, 0, 3, nullptr}, 1},
        {{text, 7, 0, nullptr}, 0},  // unowned text of any length
    };
    for (const Case& c : cases) EXPECT_EQ(chkstr(&c.s, "t"), c.faults) << c.s.l << " " << c.s.m;
}

TEST(StrChksm, ReportsAtLevelTwoWithUnknownForNullName) {
    TraceCapture trace(2);
    static char text[8] = "abcde";
    Str bad = {text, 5, 4, nullptr};
    EXPECT_EQ(str_chksm(&bad, nullptr), 1);
    EXPECT_TRUE(trace.has("\t### Invalid string l=5 > m=4 [unknown]\n")) << trace.text();
}

TEST(StrTrim, RemovesTrailingWhiteSpaceButNotVerticalTab) {
    struct Case {
        const char* in;
        int n;
        int out;
        const char* left;
    } cases[] = {
        {"ab \t\r\n", -1, 2, "ab"},  {"ab\v", -1, 3, "ab\v"},
        {"    ", -1, 0, ""},         {"ab\f  ", 3, 2, "ab"},  // only the first n bytes are considered
        {"ab\xA0", -1, 3, "ab\xA0"}, {"", -1, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::strcpy(buf, c.in);
        EXPECT_EQ(strntrim(buf, c.n), c.out) << c.in;
        EXPECT_EQ(std::string(buf, c.out), c.left);
        EXPECT_EQ(buf[c.out], 0);
    }
    char blanks[] = "   ";
    EXPECT_EQ(strtrim(blanks), 0);
    EXPECT_STREQ(blanks, "");
}
