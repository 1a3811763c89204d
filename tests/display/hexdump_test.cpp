// Hex dump: the three layouts with their grouping, prefixes and labels, the
// settings that change line lengths, and the descriptor the dumps go to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace_capture.h"
#include "display/hexdump.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::TempFd;

namespace {

// Dumps the bytes with the given layout and group size, returning what was written.
std::string dump(int fmt, int word, const std::string& data, const char* label = nullptr) {
    // The settings are globals of the dump code. A dump may change hex_word, and it is not put
    // back here, so a caller can look at the value it was rounded to.
    hex_fmt = fmt;
    hex_word = word;
    TempFd out;
    const char* p = data.data();
    // The range is given by its first and last byte, not by one past the end, hence the - 1. The
    // last argument is the address that offsets count from, so the dump starts at 0.
    dmp_hexd(out.fd(), p, p + data.size() - 1, label, p);
    return out.text();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

std::string bytes(int n) {
    std::string s;
    // Digits make dumps easy to foretell: byte i has the high hex digit 3 and the low digit i %
    // 10, so bytes(17) ends in '6', which is 36.
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

}  // namespace

TEST(HexDumpOneLine, MatchesTheHelloWorldLine) {
    const std::string got = dump('1', 8, "Hello, world!\n");
    EXPECT_EQ(got, "       0 48656C6C 6F2C2077 6F726C64 210A         |Hello, world!_  |\n");
    // The prefix takes 9 columns, the hex field 40, the characters with their bars 18 and the
    // newline 1, together 68.
    EXPECT_EQ(got.size(), 68u);
}

TEST(HexDumpOneLine, SecondLineShowsOffsetAndLabelOnlyFirst) {
    const auto got = lines(dump(1, 8, bytes(17), "write"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 9), "write    ");
    // Sixteen bytes fill a line, so the seventeenth stands at offset 16, written in hex as 10. Its
    // two digits and 38 blanks fill the hex field, which keeps the bars in line with the first
    // line.
    EXPECT_EQ(got[1], "      10 36" + std::string(38, ' ') + "|6" + std::string(15, ' ') + "|");
}

// The size counts hex digits, so 8 means four bytes. Rounding goes up to a multiple of 4, for
// negative sizes too: 5 gives 8, -2 gives 0 and -5 gives -4. The result stays in hex_word for
// later dumps.
TEST(HexDumpOneLine, GroupSizeRoundsUpToWholeWordsAndStays) {
    EXPECT_EQ(dump('1', 5, "Hello, world!\n").substr(9, 31), "48656C6C 6F2C2077 6F726C64 210A");
    EXPECT_EQ(hex_word, 8);
    dump('1', -2, "x");
    EXPECT_EQ(hex_word, 0);
    dump('1', -5, "x");
    EXPECT_EQ(hex_word, -4);
    EXPECT_EQ(dump('1', 4, bytes(16)).substr(9, 40), "3031 3233 3435 3637 3839 3031 3233 3435 ");
    // The largest setting cannot go up by a word; it stays safe and makes no groups.
    EXPECT_EQ(dump('1', INT_MAX, bytes(16)).substr(9, 40), "30313233343536373839303132333435        ");
    EXPECT_EQ(hex_word % 4, 0);
}

TEST(HexDumpTwoLine, CharactersStandUnderLowDigits) {
    // The vector type is spelled out because a braced list that mixes characters and an int has no
    // single type to deduce.
    for (int fmt : std::vector<int>{'2', 'H', 'h', 2})
        EXPECT_EQ(dump(fmt, 8, "Hi!"), "       0  H i !\n       0 486921\n") << fmt;
}

// Unlike the one-line layout, this one does not round 3 up to 4; an odd size would part the two
// digits of a byte, and no blanks are made.
TEST(HexDumpTwoLine, GroupsEveryFourBytesAndOddSizesNone) {
    const auto eight = lines(dump('2', 8, bytes(9)));
    EXPECT_EQ(eight[1], "       0 30313233 34353637 38");
    const auto odd = lines(dump('2', 3, bytes(9)));
    EXPECT_EQ(odd[1], "       0 303132333435363738");
}

TEST(HexDumpThreeLine, MatchesTheLabelledExample) {
    // The bytes 48 69 21 are read downwards: 4 over 8, 6 over 9 and 2 over 1, each pair under its
    // character.
    EXPECT_EQ(dump('3', 8, "Hi!", "read"), "read     Hi!\n       0 462\n         891\n");
}

TEST(HexDumpThreeLine, SixtyFourBytesMakeOneGroupOfFullLines) {
    const std::string got = dump('3', 8, bytes(64));
    const auto l = lines(got);
    ASSERT_EQ(l.size(), 3u);
    // Prefix 9, 64 characters and 7 blanks between the eight groups make 80, and the newline the
    // 81st.
    for (const auto& line : l) EXPECT_EQ(line.size() + 1, 81u);
    EXPECT_EQ(l[0].substr(0, 27), "       0 01234567 89012345 ");
    EXPECT_EQ(l[1].substr(9, 9), "33333333 ");
    EXPECT_EQ(l[2].substr(9, 9), "01234567 ");
}

TEST(HexDumpThreeLine, SixtyFifthByteStartsSecondGroupAtItsOffset) {
    const auto l = lines(dump('3', 8, bytes(65), "a-very-long-label"));
    ASSERT_EQ(l.size(), 6u);
    // A label longer than the prefix is cut to its 9 columns. The second group has no label: its
    // offset stands there in decimal, 64, and on the next line in hex, 40.
    EXPECT_EQ(l[0].substr(0, 9), "a-very-lo");
    EXPECT_EQ(l[3], "      64 4");
    EXPECT_EQ(l[4], "      40 3");
    EXPECT_EQ(l[5], "         4");
}

TEST(HexDumpThreeLine, OtherLayoutLettersMeanThreeLines) {
    for (int fmt : std::vector<int>{'V', 'v', 'x', 0, 3})
        EXPECT_EQ(lines(dump(fmt, 8, "Hi!")).size(), 3u) << fmt;
}

TEST(HexDumpGroups, ZeroOrNegativeSizeGivesNoBlanks) {
    for (int word : {0, -1, -100}) {
        const auto l = lines(dump('3', word, bytes(64)));
        ASSERT_EQ(l.size(), 3u);
        // 9 columns of prefix and 64 characters without a blank make 73.
        EXPECT_EQ(l[0].size(), 73u) << word;
        EXPECT_EQ(l[0].find(' ', 9), std::string::npos) << word;
    }
}

TEST(HexDumpGroups, SmallAndHugeSizesStayInsideTheLines) {
    const auto one = lines(dump('3', 1, bytes(64)));
    ASSERT_EQ(one.size(), 3u);
    // The most blanks possible: 9 + 64 + 63 between single characters + newline = 137.
    for (const auto& line : one) EXPECT_EQ(line.size() + 1, 137u);
    EXPECT_EQ(one[1].substr(9, 6), "3 3 3 ");

    const auto two = lines(dump('2', 2, bytes(32)));
    ASSERT_EQ(two.size(), 2u);
    // A size of 2 digits parts each byte: 9 + 64 digits + 31 blanks + newline = 105.
    EXPECT_EQ(two[1].size() + 1, 105u);

    for (int word : {1000, INT_MAX}) {
        const auto l = lines(dump('3', word, bytes(130)));
        // 130 bytes are groups of 64, 64 and 2, with three lines each.
        ASSERT_EQ(l.size(), 9u);
        EXPECT_EQ(l[0].size(), 73u) << word;
    }
}

TEST(HexDump, EmptyRangeWritesNothing) {
    TempFd out;
    const char text[] = "abc";
    dmp_hexd(out.fd(), text + 2, text + 1, "read", text);
    // First and last are equal here, which for a real address would mean one byte; a null range
    // has to count as empty all the same.
    dmp_hexd(out.fd(), nullptr, nullptr, "read", nullptr);
    EXPECT_EQ(out.text(), "");
}

TEST(HexDump, RunningAddressWhenHexBaseIsSet) {
    // The buffer is kept in a variable because its address is compared below; dump takes it by
    // reference, so the same bytes are dumped.
    const std::string data = bytes(65);
    hex_base = 1;
    const auto l = lines(dump('3', 8, data));
    hex_base = 0;
    ASSERT_EQ(l.size(), 6u);
    // The address fills the prefix; digits beyond its 9 columns are cut.
    auto prefix = [](unsigned long a) {
        // A short address is set right in 8 columns with a blank after it, while one of 12 digits
        // loses its last three.
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, "%8lX          ", a);
        return std::string(tmp, 9);
    };
    const auto at = static_cast<unsigned long>(Vaddr(data.data()));
    EXPECT_EQ(l[1].substr(0, 9), prefix(at));
    EXPECT_EQ(l[4].substr(0, 9), prefix(at + 64));
}

TEST(HexDump, StandardDescriptorsAreSkippedWhileStdioflIsOff) {
    TempFd err;
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    // Descriptor 2 is pointed at a file to catch the dump, and put back before the checks, so that
    // their messages go to the real standard error.
    dup2(err.fd(), 2);
    stdiofl = false;
    hex_fmt = '3';
    const char text[] = "Hi!";
    dmp_hexd(2, text, text + 2, nullptr, text);
    TempFd other;
    dmp_hexd(other.fd(), text, text + 2, nullptr, text);
    stdiofl = true;
    dmp_hexd(2, text, text + 2, nullptr, text);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(other.text(), "       0 Hi!\n       0 462\n         891\n");
    EXPECT_EQ(err.text(), other.text());  // only the dump made with stdiofl on
}

TEST(HexDump, HexoutClampsHostileCounts) {
    TempFd out;
    const char text[] = "Hi!";
    hex_fmt = '3';
    dmp_hexd(out.fd(), text, text + 2, nullptr, text);
    // Only the return from these calls and some output are checked, not the text: counts far above
    // a line, below zero and offsets past 255 must not end the process.
    hexout(out.fd(), 100000, 255);
    hexout(out.fd(), -5, 0);
    hex_fmt = '1';
    hexout(out.fd(), 100000, 300);
    EXPECT_GT(out.text().size(), 0u);
}

TEST(VdumpfdTest, NamesTraceOutputThenStandardError) {
    FILE* saved = Vout;
    Vout = nullptr;
    EXPECT_EQ(Vdumpfd(), 2);
    testsup::TempFd f;
    // The stream gets a duplicate of the descriptor, so fclose and TempFd each close their own.
    // Vout is put back before the stream is closed.
    FILE* log = fdopen(dup(f.fd()), "w");
    ASSERT_NE(log, nullptr);
    Vout = log;
    EXPECT_EQ(Vdumpfd(), fileno(log));
    Vout = saved;
    fclose(log);
}
