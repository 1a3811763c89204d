// Printable display: the quoted form and its escapes, the hexadecimal form,
// the cuts at the end of a slot, and the ring of 100 results.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/trace_capture.h"
#include "display/dsp.h"
#include "trace/trace.h"

using namespace tulk;

// The high bit is dropped before the choice: 0xE1 becomes 0x61, which is 'a', and -1 becomes 0x7F,
// which is not printable and shows as '_'.
TEST(Dsp, ShowsLowSevenBitsWhenPrintable) {
    EXPECT_EQ(dsp(0x41), 'A');
    EXPECT_EQ(dsp(0x0A), '_');
    EXPECT_EQ(dsp(0xE1), 'a');
    EXPECT_EQ(dsp(0x7F), '_');
    EXPECT_EQ(dsp(0x20), ' ');
    EXPECT_EQ(dsp(-1), '_');
}

TEST(Dsps, QuotesTextAndEscapesItsSpecialBytes) {
    struct Case {
        std::string in;
        int n;
        const char* out;
    } cases[] = {
        {"abc", -1, "\"abc\""},
        {"", -1, "\"\""},
        {"a\tb\n", -1, "\"a\\tb\\n\""},
        {std::string("a\0b", 3), 3, "\"a\\0b\""},
        {"say \"hi\" \\o/", -1, "\"say \\\"hi\\\" \\\\o/\""},
        {"\v\f\r", -1, "\"^K\\f\\r\""},
        {"abcdef", 3, "\"abc\""},
    };
    // A length of -1 means up to the zero byte. The case with a zero inside gives its length 3,
    // without which the text would end after the 'a'; "abcdef" with 3 shows that a length also
    // cuts.
    for (const Case& c : cases) EXPECT_STREQ(dsps(c.in.data(), c.n), c.out) << c.in;
    EXPECT_STREQ(dsps(nullptr, 5), "\"[NULL]\"");
}

TEST(Dsps, ShowsNonTextInHexWithoutQuotes) {
    // The literal is in two pieces because a hex escape takes all hex digits that follow: "\x1bb"
    // would be one escape, not the byte 1B and a 'b'.
    EXPECT_STREQ(dsps("a\x1b"
                      "b",
                      -1),
                 "611B62");
    // One byte that is not text turns the whole result into hex, the readable "abc" as well.
    EXPECT_STREQ(dsps("abc\x80", -1), "61626380");
    EXPECT_STREQ(dsps("\x7f", -1), "7F");
    EXPECT_STREQ(dsps("\x01\x02\x03\x04\x05", 5), "01020304 05");
}

TEST(Dspa, WithoutQuoteShowsControlAndHighBytes) {
    EXPECT_STREQ(dspa("\x07", -1), "^G");
    EXPECT_STREQ(dspa("\x7f", -1), "\\D");
    EXPECT_STREQ(dspa("\xC1", -1), "A");
    EXPECT_STREQ(dspa("\x1b\x08\x01", -1), "^[\\b^A");
    EXPECT_STREQ(dspa("\"q\"", -1), "\"q\"");  // no quote character, nothing to escape
    EXPECT_STREQ(dspa(nullptr, -1), "[NULL]");
}

TEST(Dspx, GroupsByDspxword) {
    const unsigned char b[] = {1, 2, 3, 4, 5, 0xAB};
    EXPECT_STREQ(dspx(b, 6), "01020304 05AB");
    // dspxword is a global read at each call and counts bytes: 0 leaves out the blanks, 2 puts one
    // after each pair.
    dspxword = 0;
    EXPECT_STREQ(dspx(b, 6), "0102030405AB");
    dspxword = 2;
    EXPECT_STREQ(dspx(b, 6), "0102 0304 05AB");
    EXPECT_STREQ(dspx(nullptr, 4), "");
    EXPECT_STREQ(dspx("\xff", -1), "FF");
}

TEST(DisplayCuts, LongInputStopsInsideTheSlot) {
    const std::string text(600, 'x');
    const std::string shown = dsps(text.data(), -1);
    // The cut text still gets its closing quote: 507 characters and two quotes make 509.
    EXPECT_EQ(shown, "\"" + std::string(507, 'x') + "\"");

    const std::string tabs(600, '\t');
    const std::string escaped = dsps(tabs.data(), 600);
    // Quote and 254 escaped tabs make 1 + 508 = 509, and the closing quote makes 510. An escape is
    // not cut in half.
    EXPECT_EQ(escaped.size(), 510u);  // the longest result: two-character forms up to 509, quote
    EXPECT_EQ(escaped.substr(0, 3), "\"\\t");
    EXPECT_EQ(escaped.back(), '"');

    const std::string bytes(600, '\x80');
    // With blanks, 56 groups of nine characters make 504, and two more bytes make 508, so 226 of
    // the 600 bytes are shown. Without blanks the same 508 characters hold 254 bytes.
    EXPECT_EQ(std::strlen(dspx(bytes.data(), 600)), 508u);
    dspxword = 0;
    EXPECT_EQ(std::string(dspx(bytes.data(), 600)), [] {
        std::string s;
        while (s.size() < 508) s += "80";
        return s;
    }());
}

TEST(DisplayRing, ResultSurvivesNinetyNineMoreAndIsReusedByTheHundredth) {
    char* first = dsps("first", -1);
    // With the first call these 99 fill the ring of 100, so the next result lands in the slot that
    // first points to. The inputs alternate to take both the quoted and the hex form through the
    // ring.
    for (int i = 0; i < 99; ++i) dsps(i % 2 ? "text" : "\x01", -1);
    EXPECT_STREQ(first, "\"first\"");
    char* again = dsps("later", -1);
    EXPECT_EQ(again, first);
    EXPECT_STREQ(first, "\"later\"");
}

// A slot gets its block on first use only, once per process: this test looks
// at the first uses in a process of its own.
TEST(DisplayRingDeathTest, BlocksAreDescribedByTheRoutineThatGetsThem) {
    // In this style the child runs the test binary anew instead of going on from a fork, so slots
    // used by earlier tests have no block there yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testsup::TraceCapture trace(1);
            testsup::set_letter('M', 7);
            dspa("a", -1);
            dspx("a", -1);
            const bool named = trace.has("[dsp-buf]") && trace.has("[dspx]");
            if (!named) std::fputs(trace.text().c_str(), stderr);
            std::exit(named ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
