// The exit statuses as the README, the man page and --help list them: the same
// codes in all three, and the runs they name end with those codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/cli.h"

using namespace clitest;

namespace {

using Status = ScratchTest;

// The lines of `text` from the one that `begins` to the next that `ends`.
std::string section(const std::string& text, const std::string& begins, const std::regex& ends) {
    std::istringstream in(text);
    std::string out, line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line == begins;
            continue;
        }
        if (std::regex_search(line, ends)) break;
        out += line + "\n";
    }
    return out;
}

// The codes of a section: each first match of `row` in a line.
std::set<int> codes(const std::string& text, const std::regex& row) {
    std::set<int> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) found.insert(std::stoi(m[1]));
    }
    return found;
}

std::string listed(const std::set<int>& s) {
    std::string t;
    for (const int c : s) t += std::to_string(c) + " ";
    return t;
}

TEST_F(Status, TheReadmeTheManPageAndTheHelpListTheSameCodes) {
    const std::string readme =
        section(read_file(std::string(TULK_SOURCE_DIR) + "/README.md"), "## Exit status", std::regex("^## "));
    const std::string page = section(read_file(std::string(TULK_SOURCE_DIR) + "/man/tulk.1.in"),
                                     ".SH EXIT STATUS", std::regex("^\\.SH "));
    const Result help = run(s.dir(), "cp", {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string text = section(help.out, "Exit status:", std::regex("^[^ ]"));
    const std::set<int> in_readme = codes(readme, std::regex("^\\| ([0-9]+) \\|"));
    const std::set<int> in_page = codes(page, std::regex("^\\.B ([0-9]+)$"));
    const std::set<int> in_help = codes(text, std::regex("^  ([0-9]+) "));
    EXPECT_GE(in_readme.size(), 10U) << readme;
    EXPECT_EQ(listed(in_page), listed(in_readme)) << "man page and README";
    EXPECT_EQ(listed(in_help), listed(in_readme)) << "--help and README";
}

// The runs the tables name, each with its code.
TEST_F(Status, EachCodeComesFromTheRunsItNames) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"cp", {"missing", "b"}, 2},  {"ln", {"a", "b"}, 17},  // ln replaces nothing without backups
        {"ln", {"-s", "a", "b"}, 17}, {"cp", {"a/x", "c"}, 20},
        {"rm", {"dir"}, 21},          {"cp", {"--frce", "a", "c"}, 22},
        {"rm", {"-r", "."}, 22},      {"cp", {"a", "missing", "c"}, 255},
        {"tulk", {"a"}, 255},
    };
    for (const Case& c : cases) {
        Scratch here;
        write_file(here.path("a"), "A");
        write_file(here.path("b"), "B");
        make_dir(here.path("dir"));
        const Result r = run(here.dir(), c.name, c.args);
        std::string what = c.name;
        for (const std::string& a : c.args) what += " " + a;
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_EQ(read_file(here.path("b")), "B") << what;
    }
}

// 28: a file, a directory or a link that a full file system has no room for,
// and a restore onto it; a small file system of its own, mounted where only
// this run sees it.
TEST_F(Status, NoRoomOnTheDeviceIs28) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const Result probe = sh(s.dir(), "mkdir m && unshare -m sh -c 'mount -t tmpfs -o size=64k none m'");
    if (probe.status != 0) GTEST_SKIP() << "no private mount here: " << probe.err;
    struct Case {
        const char* run;  // in the mounted directory m, full by then
        const char* fill;
    };
    // Three inodes: the root and two files; or 64 KiB, 48 of them in f-.
    const char* no_inodes = "mount -t tmpfs -o size=1m,nr_inodes=3 none m && : > m/x && : > m/y";
    const char* no_space =
        "mount -t tmpfs -o size=64k none m && head -c 49152 /dev/zero > m/f- && echo f > m/f";
    const Case cases[] = {
        {"\"$B/cp\" a m/", no_inodes},
        {"\"$B/cp\" -r dir m/", no_inodes},
        {"\"$B/ln\" -s a m/l", no_inodes},
        {"\"$B/rs\" m/f", no_space},
    };
    for (const Case& c : cases) {
        Scratch here;
        write_file(here.path("a"), "A");
        make_dir(here.path("dir"));
        make_dir(here.path("m"));
        const Result r =
            sh(here.dir(), std::string("unshare -m sh -c '") + c.fill + " && " + c.run + "; echo status=$?'");
        EXPECT_NE(r.out.find("status=28"), std::string::npos) << c.run << "\n" << r.out << r.err;
    }
}

}  // namespace
