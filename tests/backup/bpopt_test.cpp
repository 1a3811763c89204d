// The backup option string and the limit rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "backup/bpopt.h"
#include "common/trace_capture.h"
#include "trace/trace.h"

namespace {

using namespace tulk;

// Restores the globals that bpopt and bplimit work on; they outlive a call, so one row's result
// would otherwise leak into the next. A limit or suffix number of -1 means not set.
void reset_settings() {
    bpstyle = '-';
    backups = -1;
    bpsufnum = -1;
    for (char& c : bpsuffix) c = '\0';
    bprefused = nullptr;
}

// A copy of the settings. The suffix is held as a std::string, so it stays as it was when a later
// bpopt call rewrites bpsuffix.
struct Settings {
    char style;
    int limit;
    int sufnum;
    std::string suffix;
};

Settings now() { return {bpstyle, backups, bpsufnum, bpsuffix}; }

// Compares the globals with want. The byte at index 15 must stay the terminator, which leaves room
// for a suffix of at most 15 characters.
void expect_settings(const Settings& want, const char* input) {
    SCOPED_TRACE(input ? input : "(null)");
    EXPECT_EQ(bpstyle, want.style);
    EXPECT_EQ(backups, want.limit);
    EXPECT_EQ(bpsufnum, want.sufnum);
    EXPECT_EQ(std::string(bpsuffix), want.suffix);
    EXPECT_EQ(bpsuffix[15], '\0');
}

using testsup::TraceCapture;

TEST(Bpopt, EachStringGivesItsStyleLimitAndSuffix) {
    struct Row {
        const char* input;
        Settings want;
    };
    // Without a count, "#" gives 8 generations and the other styles 1. A number after the style is
    // both suffix number and limit and beats a count in front: "7.3" gives 3, not 7. A negative
    // one, as in ".-2", leaves the limit at 1 and is kept as suffix text too. Limits too large for
    // an int end at INT_MAX.
    const Row rows[] = {
        {nullptr, {'-', -1, -1, ""}},
        {"#", {'#', 8, -1, ""}},
        {"2#", {'#', 2, -1, ""}},
        {"#old", {'#', 8, -1, "old"}},
        {"-", {'-', 1, -1, ""}},
        {"5-bak", {'-', 5, -1, "bak"}},
        {".3", {'.', 3, 3, ""}},
        {"7.3", {'.', 3, 3, ""}},
        {"3.", {'.', 3, -1, ""}},
        {".bak", {'.', 1, -1, "bak"}},
        {".0", {'.', 0, 0, ""}},
        {".-2", {'.', 1, -2, "-2"}},
        {"4* 6", {'*', 6, 6, ""}},
        {"2;x", {';', 2, -1, "x"}},
        {"-abcdefghijklmnopqrst", {'-', 1, -1, "abcdefghijklmno"}},
        {"-abcdefghijklmn", {'-', 1, -1, "abcdefghijklmn"}},
        {"99999999999999#", {'#', INT_MAX, -1, ""}},
        {".99999999999999", {'.', INT_MAX, INT_MAX, ""}},
        {".-99999999999999", {'.', 1, -1, "-99999999999999"}},
    };
    for (const Row& row : rows) {
        reset_settings();
        EXPECT_EQ(bpopt(row.input), 0);
        expect_settings(row.want, row.input);
    }
}

TEST(Bpopt, UnknownStyleLeavesSettingsAndIsShownAtDefaultLevel) {
    struct Row {
        const char* input;
        const char* line;
    };
    const Row rows[] = {
        {"3x-y", "Unknown backup style 'x' in \"-y\""},
        {"x", "Unknown backup style 'x' in \"\""},
    };
    // Starting from "3#z", which differs from the reset values in style, limit and suffix, shows
    // that nothing is half applied: "3x-y" must not leave its count behind.
    for (const Row& row : rows) {
        reset_settings();
        bpopt("3#z");
        const Settings before = now();
        TraceCapture trace;
        Vlvl = 1;
        bpopt(row.input);
        expect_settings(before, row.input);
        EXPECT_NE(trace.text().find(row.line), std::string::npos) << trace.text();
    }
}

// A count alone sets the limit and keeps the style and suffix; an empty string
// (--backup=) changes nothing. Neither is an unknown style.
TEST(Bpopt, CountAloneSetsTheLimitEmptyStringNothing) {
    struct Row {
        const char* input;
        Settings want;
    };
    const Row rows[] = {
        {"12", {'#', 12, -1, "z"}},
        {"0", {'#', 0, -1, "z"}},
        {"", {'#', 3, -1, "z"}},
    };
    for (const Row& row : rows) {
        reset_settings();
        bpopt("3#z");
        TraceCapture trace;
        Vlvl = 1;
        EXPECT_EQ(bpopt(row.input), 0);
        expect_settings(row.want, row.input);
        EXPECT_EQ(trace.text().find("Unknown"), std::string::npos) << trace.text();
    }
    // In the numbered style the count is the limit too.
    reset_settings();
    // ".5" sets limit and suffix number to 5; the "2" then lowers the limit alone, so the suffix
    // number stays 5.
    bpopt(".5");
    bpopt("2");
    expect_settings({'.', 2, 5, ""}, "2 after .5");
}

// A suffix that would take a backup name out of its directory is refused: the
// settings stay, and the string is kept until a later one is taken.
TEST(Bpopt, SuffixLeavingTheDirectoryIsRefused) {
    // Refused are a slash anywhere and a suffix that is just "." or "..". The last string has its
    // slash after 17 letters, beyond the 15 that are kept, so the check must see the whole text
    // and not the shortened suffix.
    const char* const refused[] = {"-/../../zz",          "3-a/b", "#/", ".-/", "-.", "-..", "..", ";..",
                                   "-abcdefghijklmnopq/r"};
    for (const char* input : refused) {
        SCOPED_TRACE(input);
        reset_settings();
        bpopt("3#z");
        const Settings before = now();
        // Cleared so that EINVAL below can come only from this call.
        errno = 0;
        EXPECT_EQ(bpopt(input), -1);
        EXPECT_EQ(errno, EINVAL);
        expect_settings(before, input);
        // Compares pointers, not text: bprefused is the caller's own string, which must therefore
        // live as long as it may be read.
        EXPECT_EQ(bprefused, input);
        bpopt("x");  // an unknown style is not taken either
        EXPECT_EQ(bprefused, input);
        EXPECT_EQ(bpopt("-..x"), 0);
        EXPECT_EQ(bprefused, nullptr);
        expect_settings({'-', 1, -1, "..x"}, "-..x");
    }
    // Dots with more text around them are ordinary suffixes, and in "2." the dot is the style with
    // no suffix at all.
    for (const char* input : {"-.x", "-...", "-x.", "2.", "3.", "-\\"}) {
        reset_settings();
        EXPECT_EQ(bpopt(input), 0) << input;
        EXPECT_EQ(bprefused, nullptr) << input;
    }
}

// No reset between the calls: each string must replace all that the one before set, including the
// tail of a longer suffix.
TEST(Bpopt, LaterStringsWin) {
    bpopt(".3");
    bpopt("2-old");
    expect_settings({'-', 2, -1, "old"}, "2-old after .3");
    bpopt("-abcdefghijklmnopqrst");
    bpopt("-xy");
    expect_settings({'-', 1, -1, "xy"}, "-xy after a long suffix");
}

// Needs a limit of -1 on entry, since bplimit leaves a settled one alone.
TEST(Bplimit, UnsetBackupGivesEight) {
    unsetenv("BACKUP");
    bplimit(&Vf);
    expect_settings({'-', 8, -1, ""}, "BACKUP unset");
}

TEST(Bplimit, SettledLimitIsLeftAlone) {
    setenv("BACKUP", "5#", 1);
    bpopt("2-");
    bplimit(&Vf);
    expect_settings({'-', 2, -1, ""}, "limit already settled");
}

TEST(Bplimit, TakesTheStyleFromBackup) {
    setenv("BACKUP", "2#", 1);
    bplimit(&Vf);
    expect_settings({'#', 2, -1, ""}, "BACKUP=2#");
}

// The unknown style voids the count too, so the limit is 8, as with BACKUP unset, and not 3.
TEST(Bplimit, TypoInBackupStillKeepsEightGenerations) {
    setenv("BACKUP", "3x", 1);
    bplimit(&Vf);
    expect_settings({'-', 8, -1, ""}, "BACKUP=3x");
}

}  // namespace
