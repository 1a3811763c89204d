// Backup names of each style, the restore's search names and its cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "backup/restore.h"
#include "trace/trace.h"

namespace {

using namespace tulk;

// These globals carry over from one call to the next, so each case sets the style, suffix and
// number together before it builds or cuts a name.
void set_style(char style, const char* suffix, int sufnum) {
    bpstyle = style;
    std::strncpy(bpsuffix, suffix, 15);
    // strncpy adds no terminator when the suffix fills all 15 characters, as "abcdefghijklmno"
    // does below, so the 16th byte is set by hand.
    bpsuffix[15] = '\0';
    bpsufnum = sufnum;
    backups = 8;
}

using Builder = int (*)(char*, int, const char*, const Vframe*);

// Builds into a buffer of exactly bpnamesize bytes; returns "<refused>" for -1.
std::string build(Builder fn, const std::string& name) {
    const int size = bpnamesize(name.c_str());
    EXPECT_GT(size, 0);
    // The filler is not zero, so a builder that forgets its terminator can't pass by finding one
    // already there.
    std::vector<char> buf(size, 'X');
    if (fn(buf.data(), size, name.c_str(), &Vf) != 0) return "<refused>";
    const std::string out(buf.data());
    // The length must stay below size, not equal it, because the terminator needs the last byte.
    EXPECT_LT(out.size(), static_cast<size_t>(size)) << name;
    return out;
}

// Shared by the three tables: next is the name expected from the builder, or in the cut test what
// is left of name. A sufnum above 0 selects numbered generations where the builder supports them.
struct Case {
    char style;
    const char* suffix;
    int sufnum;
    const char* name;
    const char* next;
};

// Numbered styles raise a final number, so f.9 gives f.10, and otherwise append one, so f.c gives
// f.c.1. A dot that begins the last path component doesn't introduce a number: .5 gives .5.1. At
// 2147483647, the largest 32-bit int, the number is no longer raised and a new .1 follows it.
TEST(BackupName, EachStyleBuildsItsNextGeneration) {
    const Case cases[] = {
        {'-', "", -1, "f", "f-"},
        {'-', "", -1, "f-", "f--"},
        {'-', "bak", -1, "f", "f-bak"},
        {'-', "bak", -1, "f-bak", "f-bak-bak"},
        {'.', "bak", -1, "dir/f", "dir/f.bak"},
        {'.', "", 0, "f.", "f.."},
        {'#', "", -1, "f", "#f"},
        {'#', "", -1, "dir/f", "dir/#f"},
        {'#', "", -1, "dir/#f", "dir/##f"},
        {'#', "", -1, "a/b/c", "a/b/#c"},
        {'#', "", -1, "dir/", "dir/#"},
        {'.', "", 3, "f", "f.1"},
        {'.', "", 3, "f.1", "f.2"},
        {'.', "", 3, "f.9", "f.10"},
        {'.', "", 3, "f.c", "f.c.1"},
        {'.', "", 3, "f.c.1", "f.c.2"},
        {'.', "", 3, "a.d/f", "a.d/f.1"},
        {'.', "", 3, ".x", ".x.1"},
        {'.', "", 3, "dir/.x", "dir/.x.1"},
        {'.', "", 3, ".5", ".5.1"},
        {'.', "", 3, "dir/.5", "dir/.5.1"},
        {'.', "", 3, "f.", "f.1"},
        {'.', "", 3, "f.2147483646", "f.2147483647"},
        {'.', "", 3, "f.2147483647", "f.2147483647.1"},
        {'.', "", 3, "f.99999999999999999999", "f.99999999999999999999.1"},
        {'*', "", 2, "f", "f*1"},
        {';', "", 2, "f;4", "f;5"},
        {';', "x", -1, "f", "f;x"},
        {'?', "", -1, "f", "<refused>"},
    };
    for (const Case& c : cases) {
        set_style(c.style, c.suffix, c.sufnum);
        EXPECT_EQ(build(bpname, c.name), c.next)
            << "style " << c.style << " suffix \"" << c.suffix << "\" sufnum " << c.sufnum;
    }
}

// The path has 501 characters; the separator and a full 15-character suffix make it 517, plus the
// terminator.
TEST(BackupName, LongestNamesFitTheirBuffer) {
    const std::string path = std::string(300, 'a') + "/" + std::string(200, 'b');
    set_style('-', "abcdefghijklmno", -1);
    EXPECT_EQ(build(bpname, path), path + "-abcdefghijklmno");
    set_style('.', "", 5);
    EXPECT_EQ(build(bpname, path + ".2147483646"), path + ".2147483647");
    EXPECT_EQ(build(bpname, path), path + ".1");
    set_style('#', "", -1);
    EXPECT_EQ(build(bpname, path), std::string(300, 'a') + "/#" + std::string(200, 'b'));
}

// Where bpname turns f into f.1 with sufnum 3, rsname stops at the separator and gives f. with no
// number.
TEST(RestoreName, SearchNamesIgnoreNumberingAndRefuseSemicolon) {
    const Case cases[] = {
        {'-', "", -1, "f", "f-"},           {'.', "bak", -1, "f", "f.bak"},  {'.', "", 3, "f", "f."},
        {'#', "", -1, "dir/#f", "dir/##f"}, {';', "", -1, "f", "<refused>"},
    };
    for (const Case& c : cases) {
        set_style(c.style, c.suffix, c.sufnum);
        EXPECT_EQ(build(rsname, c.name), c.next) << "style " << c.style;
    }
}

// Without a suffix a whole run of marks goes, but one character of the last component stays: ---
// becomes -. With a suffix a single generation goes, so f.bak.bak becomes f.bak. A name with
// nothing to cut is still a success and comes back unchanged.
TEST(RestoreCut, NameIsCutBackByStyle) {
    const Case cases[] = {
        {'-', "", -1, "f---", "f"},
        {'-', "", -1, "f", "f"},
        {'-', "", -1, "dir/f-", "dir/f"},
        {'-', "", -1, "---", "-"},
        {'-', "", -1, "dir/--", "dir/-"},
        {'-', "", -1, "a-b", "a-b"},
        {'.', "bak", -1, "f.bak", "f"},
        {'.', "bak", -1, "f.bak.bak", "f.bak"},
        {'.', "bak", -1, "f", "f"},
        {'.', "bak", -1, ".bak", ".bak"},
        {'.', "bak", -1, "dir/.bak", "dir/.bak"},
        {'.', "bak", -1, "notebak", "notebak"},
        {'*', "old", -1, "x*old", "x"},
        {'-', "a/b", -1, "f-a/b", "f"},
        {'#', "", -1, "dir/##f", "dir/f"},
        {'#', "", -1, "#f", "f"},
        {'#', "", -1, "a#/#b#", "a#/b#"},
        {'#', "", -1, "dir/###", "dir/#"},
        {'.', "", 3, "f..", "f"},
    };
    for (const Case& c : cases) {
        set_style(c.style, c.suffix, c.sufnum);
        std::string name = c.name;
        EXPECT_EQ(rscut(name.data(), &Vf), 0);
        // rscut shortens the text in place and the string keeps its old size, so the result is
        // read again up to the new terminator.
        EXPECT_EQ(std::string(name.c_str()), c.next)
            << "style " << c.style << " suffix \"" << c.suffix << "\" from " << c.name;
    }
    set_style(';', "", -1);
    std::string name = "f;";
    EXPECT_EQ(rscut(name.data(), &Vf), -1);
    // A refused style must leave the name as it was.
    EXPECT_EQ(name, "f;");
}

// The names a walk passes over are exactly those that the naming makes, in
// one to many generations, from another name of the directory: checked
// against the naming itself on random directories of each style.
TEST(BackupName, BackupsAmongANamesOwnGenerationsOnly) {
    struct Style {
        char style;
        const char* suffix;
        int sufnum;
    };
    const Style styles[] = {{'-', "", -1}, {'-', "x", -1}, {'.', "", -1}, {'.', "", 3},
                            {'*', "", 2},  {'#', "", -1},  {';', "b", -1}};
    const char* const stems[] = {"f", "g", "a-b", "x.", ".h", "f.0", "f.01", "f.1", "f.c", "-", "#"};
    // A fixed seed gives the same directories on every run, so a failure can be repeated.
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are taken because the low bits of such a generator repeat after short
        // periods.
        return (seed >> 16) % n;
    };
    for (const Style& st : styles) {
        set_style(st.style, st.suffix, st.sufnum);
        for (int round = 0; round < 200; ++round) {
            // A directory: some stems, each with some generations of it.
            std::vector<std::string> names;
            for (int k = next(4) + 1; k > 0; --k) {
                std::string name = stems[next(std::size(stems))];
                for (int g = next(4); g > 0; --g) name = build(bpname, name);
                // A directory can't hold one name twice, so a repeated pick is dropped and the
                // list may be shorter than k.
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            }
            // The views point into the strings of names, which must not change from here on.
            std::vector<std::string_view> views(names.begin(), names.end());
            // 9 is neither answer, so an entry that backups_among leaves unset fails the
            // comparison.
            std::vector<char> over(names.size(), 9);
            backups_among(views, over);
            for (std::size_t i = 0; i < names.size(); ++i) {
                bool want = false;
                for (std::size_t j = 0; j < names.size() && !want; ++j) {
                    std::string gen = names[j];
                    // Gaps count: with f and f-- present, f-- is a backup even without f-. Stems
                    // can be generations of each other too: f.1 grown three times is f.4, four
                    // steps from f, well within the twelve tried.
                    for (int g = 0; g < 12 && !want && j != i; ++g)
                        want = (gen = build(bpname, gen)) == names[i];
                }
                std::string all;
                for (const std::string& n : names) all += " " + n;
                EXPECT_EQ(over[i], want ? 1 : 0)
                    << st.style << st.suffix << st.sufnum << ": " << names[i] << " in" << all;
            }
        }
    }
}

}  // namespace
