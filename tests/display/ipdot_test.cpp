// Dotted IPv4 addresses in memory and reversed order, and their ring of 8.
#include <gtest/gtest.h>

#include <string>

#include "common/trace_capture.h"
#include "display/ipdot.h"

using namespace tulk;

TEST(Ipdot, ReadsBytesInMemoryOrderOrReversed) {
    const unsigned char a[] = {10, 1, 2, 3};
    const unsigned char high[] = {255, 255, 255, 255};
    EXPECT_STREQ(ipdot(a), "10.1.2.3");
    // The same four bytes are read from the last to the first, whatever the byte order of the
    // machine.
    EXPECT_STREQ(iphdot(a), "3.2.1.10");
    EXPECT_STREQ(ipdot(high), "255.255.255.255");
    EXPECT_STREQ(ipdot(nullptr), "[NULL]");
    EXPECT_STREQ(iphdot(nullptr), "[NULL]");
}

TEST(Ipdot, RingOfEightIsNotAdvancedByNull) {
    const unsigned char a[] = {1, 2, 3, 4}, b[] = {9, 9, 9, 9};
    const char* first = ipdot(a);
    ipdot(nullptr);  // takes no slot
    // The first result and these seven fill the eight slots. Had the null call taken one, the
    // seventh call here would already have overwritten the first result. Both functions share the
    // ring, so iphdot takes the ninth turn.
    for (int i = 0; i < 7; ++i) ipdot(b);
    EXPECT_STREQ(first, "1.2.3.4");
    EXPECT_EQ(iphdot(b), first);  // the ninth result reuses the first slot
    EXPECT_STREQ(first, "9.9.9.9");
}

TEST(Ipdot, ReversedFormWarnsOnEveryCallFromLevelTwo) {
    const unsigned char a[] = {1, 2, 3, 4};
    {
        // The block ends this capture before the next begins, so the text below holds nothing from
        // level 1.
        testsup::TraceCapture trace(1);
        iphdot(a);
        EXPECT_EQ(trace.text(), "");
    }
    testsup::TraceCapture trace(2);
    iphdot(a);
    iphdot(a);
    ipdot(a);
    // Three calls follow at level 2, but two warnings are expected: ipdot reads in memory order
    // and gives none.
    const std::string line = "\tipdot: ### Warning, host byte order is unknown, using network order.\n";
    const std::string text = trace.text();
    EXPECT_EQ(testsup::count(text, line), 2) << text;
}
