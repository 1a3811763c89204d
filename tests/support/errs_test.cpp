// Error names and messages by the platform's numbers, and the last field of a path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "common/trace_capture.h"
#include "support/errs.h"
#include "support/path.h"

using namespace tulk;

TEST(ErrTable, HoldsEightyFiveRowsAndTheClosingRow) {
    int rows = 0;
    while (sys_errtbl[rows].name != nullptr) ++rows;
    // The count stops at the first null name, so rows 0 to 84 are real and index 85 is the closing
    // row checked next.
    EXPECT_EQ(rows, 85);
    EXPECT_EQ(sys_errtbl[85].number, 0);
    EXPECT_EQ(sys_errtbl[85].message, nullptr);
    EXPECT_STREQ(sys_errtbl[0].name, "EOK");
    EXPECT_STREQ(sys_errtbl[84].name, "ELAST");
}

TEST(ErrTable, LooksUpByTheLinuxNumbers) {
    struct Case {
        int err;
        const char* name;
        const char* message;
    } cases[] = {
        {0, "EOK", "No problem"},
        {2, "ENOENT", "No such file or directory"},
        {11, "EAGAIN", "Resource temporarily unavailable"},
        {35, "EDEADLK", "Resource deadlock avoided"},
        {36, "ENAMETOOLONG", "File name too long"},
        {39, "ENOTEMPTY", "Directory not empty"},
        {40, "ELOOP", "Too many levels of symbolic links"},
        {122, "EDQUOT", "Disc quota exceeded"},
        {EXDEV, "EXDEV", "Cross-device link"},
        {ENOMSG, "ENOMSG", "No message of desired type"},
        {ENXIO, "ENXIO", "Device not configured"},
    };
    // The expected texts are the table's own, not those of strerror: glibc says "Disk quota
    // exceeded" for 122 and "No such device or address" for ENXIO.
    for (const Case& c : cases) {
        EXPECT_STREQ(sys_errname(c.err), c.name) << c.err;
        EXPECT_STREQ(sys_errmessage(c.err), c.message) << c.err;
    }
}

TEST(ErrTable, EveryNamedRowCarriesThePlatformNumberOfItsName) {
    std::set<int> seen;
    // Starts after EOK, because 0 is no error name to the C library.
    for (const sys_err* e = sys_errtbl + 1; e->name != nullptr; ++e) {
        if (e->number < 0) continue;  // a name this platform lacks
        EXPECT_STREQ(strerrorname_np(e->number), e->name);
        // Two rows with one number would make a lookup depend on their order.
        EXPECT_TRUE(seen.insert(e->number).second) << "number used twice: " << e->number;
    }
    // That leaves 74 distinct numbers. The ten are the names listed as absent in the next test.
    EXPECT_EQ(seen.size(), 85u - 1 - 10);  // all but EOK and the ten names Linux lacks
}

TEST(ErrTable, UnknownNumbersAndMissingNamesNeverMatch) {
    // 84 is also the index of the ELAST row, so this shows that lookup goes by the number stored
    // in a row and not by its position.
    for (int err : {-1, 1000, 84, INT32_MIN}) {
        EXPECT_STREQ(sys_errname(err), "unknown") << err;
        EXPECT_STREQ(sys_errmessage(err), "unknown") << err;
    }
    const std::set<std::string> absent = {"EPROCLIM",      "EBADRPC",      "ERPCMISMATCH", "EPROGUNAVAIL",
                                          "EPROGMISMATCH", "EPROCUNAVAIL", "EFTYPE",       "EAUTH",
                                          "ENEEDAUTH",     "ELAST"};
    // The sweep takes in negative numbers because rows for names the platform lacks carry them,
    // and none of those may be found. ASSERT ends the test at the first hit rather than reporting
    // thousands.
    for (int err = -3000; err <= 5000; ++err) {
        ASSERT_EQ(absent.count(sys_errname(err)), 0u) << err;
        ASSERT_STRNE(sys_errmessage(err), "Must be equal largest errno") << err;
    }
}

TEST(ErrTable, LookupsLeaveErrnoAlone) {
    // EIO is a marker set beforehand; one lookup that finds a row and one that does not must both
    // leave it.
    errno = EIO;
    sys_errname(ENOENT);
    sys_errmessage(12345);
    EXPECT_EQ(errno, EIO);
}

TEST(Lastfld, PointsAfterTheLastSeparator) {
    struct Case {
        const char* path;
        int sep;
        // Without a separator the offset is 0, the whole path; after a trailing one it is that of
        // the closing NUL, as 4 in "a/b/".
        int at;  // offset of the result in path
    } cases[] = {
        {"a/b/c", '/', 4},       {"abc", '/', 0}, {"a/b/", '/', 4},
        {"/x", '/', 1},          {"a/b", 0, 0},  // a NUL separator never matches
        {"a/b", 0x100 | '/', 2},                 // only the low byte counts
    };
    // EXPECT_EQ on char pointers compares addresses, not text, so the result must point into the
    // very path passed in.
    for (const Case& c : cases) EXPECT_EQ(lastfld(c.sep, c.path), c.path + c.at) << c.path << " " << c.sep;
}

TEST(Lastfld, RefusesHighSeparatorWithWarningAtLevelTwo) {
    testsup::TraceCapture trace(2);
    const char path[] = "a\x80z";
    // The path does hold byte 0x80 at index 1, so a search that accepted it would return path + 2
    // instead of path.
    EXPECT_EQ(lastfld(0x80, path), path);
    // The separator is shown as a sign-extended char: 0x80 becomes -128, printed as FFFFFF80.
    EXPECT_TRUE(trace.has("\t### lastfld called with sep=FFFFFF80.\n")) << trace.text();

    // One level lower the call must stay silent.
    testsup::TraceCapture quiet(1);
    EXPECT_EQ(lastfld(0xFF, path), path);
    EXPECT_EQ(quiet.text(), "");
}
