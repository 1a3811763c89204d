// Memory calls and byte routines: zero fill, errno rules, overlap and signed compare.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/trace_capture.h"
#include "sys/memcall.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::TraceCapture;

TEST(DMalloc, ReturnsBlockZeroedOneBytePastTheSize) {
    auto* p = static_cast<unsigned char*>(d_malloc(10, "test"));
    ASSERT_NE(p, nullptr);
    // The bound is inclusive: 11 bytes are checked for a request of 10, as the block has one
    // zeroed byte beyond the size asked for.
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
    d_free(p, "test");
}

TEST(DMalloc, KeepsErrnoAsMallocLeftIt) {
    // A nonzero value is planted, because a call that reset errno to 0 would otherwise go
    // unnoticed.
    errno = 7;
    void* p = d_malloc(32, "test");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(errno, 7);  // malloc succeeded and touched nothing
    d_free(p, "test");
}

TEST(DMalloc, SizeZeroFailsWithEinvalAndReportsCountZero) {
    TraceCapture cap;
    Vlvl = 2;
    errno = 0;
    EXPECT_EQ(d_malloc(0, "zero"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    const std::string t = cap.text();
    // Size zero is refused with error 22, EINVAL, and the message gives the 0 asked for, not size
    // plus one.
    EXPECT_NE(t.find("### Can't alloc 0 bytes for zero [Err 22="), std::string::npos) << t;
}

TEST(DMalloc, FailureIsReportedWithSizePlusOne) {
    TraceCapture cap;
    Vlvl = 2;
    // -5 + 1 gives the -4 in the message. As an unsigned size, -4 lies near the top of the range,
    // so malloc can't serve it.
    EXPECT_EQ(d_malloc(-5, "neg"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(cap.text().find("### Can't alloc -4 bytes for neg [Err 12="), std::string::npos) << cap.text();
}

TEST(DMalloc, SilentAtDefaultLevel) {
    TraceCapture cap;
    EXPECT_EQ(d_malloc(0, nullptr), nullptr);
    EXPECT_EQ(cap.text(), "");
}

TEST(DMalloc, NullDescriptionIsTracedAsUnnamed) {
    TraceCapture cap;
    testsup::set_letter('M', 7);
    void* p = d_malloc(4, nullptr);
    ASSERT_NE(p, nullptr);
    const std::string t = cap.text();
    // The traced size includes the extra byte: 4 + 1 = 5.
    EXPECT_NE(t.find(" 5 bytes [[unnamed]]"), std::string::npos) << t;
    d_free(p, nullptr);
}

TEST(DFree, NullPointerGivesNullAndEfaultWithDescriptionUnknown) {
    TraceCapture cap;
    testsup::set_letter('M', 2);
    errno = 0;
    EXPECT_EQ(d_free(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EFAULT);
    const auto lines = cap.lines();
    // A null pointer gives two lines: the first tells that errno is being set, the second reports
    // the failed call with that same error.
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_NE(lines[0].find("d_free:\td_free(0) unknown set errno to 14="), std::string::npos);
    EXPECT_NE(lines[1].find(") unknown failed [Err 14="), std::string::npos);
}

TEST(DFree, ValidBlockReturnsItsAddressAndKeepsErrno) {
    void* p = d_malloc(16, "blk");
    ASSERT_NE(p, nullptr);
    errno = 5;
    // The returned address is only compared; the block is released and must not be read through
    // it.
    EXPECT_EQ(d_free(p, "blk"), p);
    EXPECT_EQ(errno, 5);
}

TEST(DFree, CleanReleaseTracedWithErrorZeroAtLevel6) {
    TraceCapture cap;
    void* p = d_malloc(16, "blk");
    // Set after the allocation, so that d_malloc adds no line and the release is the only one in
    // the trace.
    testsup::set_letter('M', 6);
    d_free(p, "blk");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << cap.text();
    EXPECT_NE(lines[0].find(") blk [Err 0="), std::string::npos) << lines[0];
}

// Moves "abcd" one byte up inside "abcdX" with each copy routine.
TEST(ByteCopy, OverlapUpIsSafeExceptForTheForwardCopy) {
    struct Case {
        const char* name;
        void (*copy)(const void*, void*, int);
        const char* expect;
    };
    // The source comes first, then the target. Bcopy puts 'a' at index 1, then reads index 1 to
    // fill index 2, and so on, which spreads the 'a' over all five places.
    const Case cases[] = {
        {"bcopy", bcopy, "aabcd"},
        {"d_bcopy", d_bcopy, "aabcd"},
        {"Bcopy", Bcopy, "aaaaa"},  // forward, no overlap handling: repeats the first byte
    };
    for (const Case& c : cases) {
        char buf[6] = "abcdX";
        c.copy(buf, buf + 1, 4);
        EXPECT_STREQ(buf, c.expect) << c.name;
    }
}

TEST(ByteCopy, OverlapDownAndDisjointCopies) {
    for (auto copy : {bcopy, d_bcopy, Bcopy}) {
        char buf[6] = "Xabcd";
        // Moving down, even a forward copy reads each byte before it is overwritten. Only four
        // bytes move, so the old 'd' at index 4 stays and the result is "abcdd".
        copy(buf + 1, buf, 4);
        EXPECT_STREQ(buf, "abcdd");
        char dst[4] = "...";
        copy("xyz", dst, 3);
        EXPECT_STREQ(dst, "xyz");
    }
}

TEST(ByteCopy, DBcopyLeavesTheFunctionStackAsItFoundIt) {
    // Both the top frame and the depth are compared, so a push without its pop would show in
    // either.
    Vframe* top = Vfcts;
    const int depth = Vflvl;
    char dst[3] = {};
    d_bcopy("ab", dst, 2);
    EXPECT_EQ(Vfcts, top);
    EXPECT_EQ(Vflvl, depth);
}

TEST(ByteRoutines, CountOfZeroOrLessTouchesNothing) {
    // Negative counts matter because -1 taken as an unsigned size would be the largest one there
    // is.
    for (int n : {0, -1, -100}) {
        char a[4] = "abc";
        char b[4] = "xyz";
        Bcopy(a, b, n);
        bcopy(a, b, n);
        d_bcopy(a, b, n);
        bzero(b, n);
        Bzero(b, n);
        d_bzero(b, n);
        EXPECT_STREQ(b, "xyz") << n;
        // The two strings differ from their first byte, so a result of 0 means that no byte was
        // compared.
        EXPECT_EQ(Bcmp(a, b, n), 0) << n;
        EXPECT_EQ(d_bcmp(a, b, n), 0) << n;
    }
}

TEST(ByteRoutines, ZeroRoutinesClearExactlyNBytes) {
    for (auto zero : {bzero, Bzero, d_bzero}) {
        char buf[6] = "abcde";
        zero(buf + 1, 3);
        // memcmp, because a string compare would stop at the first cleared byte. It also covers
        // the neighbours 'a' and 'e' and the terminator.
        EXPECT_EQ(std::memcmp(buf, "a\0\0\0e", 6), 0);
    }
}

TEST(Bcmp, ReturnsSignedDifferenceSecondMinusFirst) {
    struct Case {
        const char* a;
        const char* b;
        int n;
        int expect;
    };
    // The result comes from the first differing pair: 'c' - 'b' = 1, 1 - (-128) = 129 and -1 - 1 =
    // -2. Unsigned bytes would give -127 and 254 for the last two.
    const Case cases[] = {
        {"ab", "ac", 2, 1},         {"ac", "ab", 2, -1},
        {"ab", "ab", 2, 0},         {"ab", "ac", 1, 0},  // only the first n bytes count
        {"a\x80", "a\x01", 2, 129},                      // 0x80 is -128 as a signed byte
        {"\x01", "\xff", 1, -2},                         // 0xFF is -1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bcmp(c.a, c.b, c.n), c.expect) << c.a << " vs " << c.b;
        EXPECT_EQ(d_bcmp(c.a, c.b, c.n), c.expect) << c.a << " vs " << c.b;
    }
}
