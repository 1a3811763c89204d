// --progress on a terminal: the share done and the time left of a file and of
// a tree, counted ahead of the work as the walk will take it, and the summary
// left on screen; nothing where standard error is no terminal.
#include "display/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "common/cli.h"

using namespace clitest;
using tulk::ProgressBytes;
using tulk::ProgressView;

namespace {

using Progress = ScratchTest;

constexpr int64_t sec = 1000000000;
constexpr int64_t MiB = 1 << 20;

// What the terminal was given: each drawing of the line begins with a carriage
// return and ends with erasing the rest of it; the summary ends with a newline.
struct Screen {
    std::vector<std::string> lines;  // the lines drawn while the run went on
    std::string summary;
    std::string rest;  // anything else (problem lines), in order
};
Screen screen(const std::string& err) {
    Screen s;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = err.find("\033[K", at);
        if (err[at] != '\r' || end == std::string::npos) {
            const std::size_t next = err.find('\r', at + 1);
            s.rest += err.substr(at, next - at);
            at = next == std::string::npos ? err.size() : next;
            continue;
        }
        const std::string line = err.substr(at + 1, end - at - 1);
        at = end + 3;
        if (at < err.size() && err[at] == '\n') {
            if (!s.summary.empty()) s.rest += "\n(a second summary) " + line;
            s.summary = line;
            ++at;
        } else {
            s.lines.push_back(line);
        }
    }
    return s;
}

// The share at the head of a line: "45% ..." is 45, -1 for none.
int percent(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("^([0-9]+)% ")) ? std::stoi(m[1]) : -1;
}

// Checks the lines drawn while a run went on: each as `form` says, the share
// climbing, the time left on some of them; 100 only on a last one drawn as the
// last file was done, which begins as `done` says.
void expect_climbing(const Screen& s, const std::string& form, const std::string& done,
                     const std::string& what) {
    std::vector<std::string> lines = s.lines;
    if (!lines.empty() && lines.back().starts_with("100% ")) {
        EXPECT_TRUE(lines.back().starts_with(done)) << what << ": " << lines.back();
        lines.pop_back();
    }
    ASSERT_GE(lines.size(), 3U) << what << ": " << s.summary;
    int last = 0;
    bool time_left = false;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(form))) << what << ": " << line;
        const int pc = percent(line);
        EXPECT_GE(pc, last) << what << ": " << line;
        EXPECT_LT(pc, 100) << what << ": " << line;
        last = pc;
        time_left = time_left || std::regex_search(line, std::regex(", [0-9]+:[0-5][0-9] left$"));
    }
    EXPECT_GT(last, 0) << what;
    EXPECT_TRUE(time_left) << what;
}

// A shell that reads the FIFO `fifo` 64 KiB every tenth of a second, `chunks`
// times, then to its end, into `got`; the tool's run comes after it.
std::string slow_reader(const std::string& fifo, int chunks, const std::string& got) {
    return "(i=0; while [ $i -lt " + std::to_string(chunks) +
           " ]; do head -c 65536 || break; sleep 0.1; i=$((i+1)); done; cat) < " + fifo + " > " + got + " & ";
}

// A large file copied into a FIFO that is read slowly: the share of its bytes
// climbs with the time left, and the summary says what was copied.
TEST_F(Progress, AFileClimbsToItsEndWithTheTimeLeft) {
    const std::string data = pattern(MiB, 7);
    write_file(p("big"), data);
    ASSERT_TRUE(make_fifo(p("out")));
    Options o;
    o.stderr_tty = true;
    const Result r = sh(s.dir(),
                        "exec 3>&1; " + slow_reader("out", 16, "got") +
                            "\"$B/cp\" --progress big out; echo \"status=$?\" >&3; wait",
                        o);
    EXPECT_EQ(r.out, "status=0\n") << r.err;
    EXPECT_EQ(read_file(p("got")), data);
    const Screen sc = screen(r.err);
    EXPECT_EQ(sc.rest, "");
    expect_climbing(sc,
                    "[0-9]+% [0-9.]+ (B|KiB|MiB)( of 1\\.0 MiB)?, 0 of 1 file, [0-9.]+ (B|KiB|MiB)/s"
                    "(, [0-9]+:[0-5][0-9] left)?",
                    "100% 1.0 MiB, 1 file, ", "cp big");
    EXPECT_TRUE(std::regex_match(sc.summary, std::regex("100% 1\\.0 MiB, 1 file in [0-9]+\\.[0-9] s, "
                                                        "[0-9.]+ KiB/s")))
        << sc.summary;
}

// A tree whose largest file goes into a FIFO read slowly: the line counts the
// whole tree ahead, its files and bytes done climb to the end, by one thread
// or four, and the summary has all of them.
TEST_F(Progress, ATreeClimbsToItsEndWithTheTimeLeft) {
    for (const char* jobs : {"", " --jobs=4"}) {
        Scratch here;
        make_dir(here.path("tree"));
        make_dir(here.path("tree/sub"));
        for (int i = 0; i < 20; ++i) write_file(here.path("tree/f" + std::to_string(i)), pattern(1000, i));
        for (int i = 0; i < 5; ++i) write_file(here.path("tree/sub/g" + std::to_string(i)), pattern(500, i));
        const std::string data = pattern(MiB, 3);
        write_file(here.path("tree/big"), data);
        make_dir(here.path("dest"));
        make_dir(here.path("dest/tree"));
        ASSERT_TRUE(make_fifo(here.path("dest/tree/big")));
        Options o;
        o.stderr_tty = true;
        const Result r = sh(here.dir(),
                            "exec 3>&1; " + slow_reader("dest/tree/big", 16, "got") +
                                "\"$B/cp\" -r --progress" + jobs + " tree dest; echo \"status=$?\" >&3; wait",
                            o);
        const std::string what = std::string("cp -r") + jobs;
        EXPECT_EQ(r.out, "status=0\n") << what << "\n" << r.err;
        EXPECT_EQ(read_file(here.path("got")), data) << what;
        EXPECT_EQ(read_file(here.path("dest/tree/f19")), pattern(1000, 19)) << what;
        EXPECT_EQ(read_file(here.path("dest/tree/sub/g4")), pattern(500, 4)) << what;
        const Screen sc = screen(r.err);
        EXPECT_EQ(sc.rest, "") << what;
        // 1 MiB and 22,500 bytes in 26 files.
        expect_climbing(
            sc,
            "[0-9]+% [0-9.]+ (B|KiB|MiB)( of 1\\.0 MiB)?, [0-9]+ of 26 files, [0-9.]+ (B|KiB|MiB)/s"
            "(, [0-9]+:[0-5][0-9] left)?",
            "100% 1.0 MiB, 26 files, ", what);
        EXPECT_TRUE(std::regex_match(sc.summary, std::regex("100% 1\\.0 MiB, 26 files in [0-9]+\\.[0-9] s, "
                                                            "[0-9.]+ (KiB|MiB)/s")))
            << what << ": " << sc.summary;
    }
}

// The count ahead takes each tree as the walk does: through links only where
// the walk follows them (cp, ln), never round a loop, however deep, with few
// descriptors. Where it counts more or less than the run does, the summary
// says "N of M files" below 100%.
TEST_F(Progress, TheCountTakesTheTreeAsTheWalkDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* summary;  // up to " in "
    };
    // tree: 3 files of 10 bytes, a link to outside (2 files of 100 bytes), a
    // link back to tree, a dangling link. chain: 20 levels, a file of 1 byte in
    // each, and at the 3rd a link to outchain, 12 levels with a file of 1 byte
    // in each: below the link the walk goes deeper than the levels kept open.
    // (Status -1: any, the failures' order is the listing's.)
    const Case cases[] = {
        {"cp", {"-r", "tree", "dest"}, -1, "100% 230 B, 6 files"},
        {"rm", {"-r", "tree"}, 0, "100% 6 files"},
        {"mv", {"-r", "tree", "dest"}, 0, "100% 6 files"},
        {"ln", {"-r", "tree", "dest"}, -1, "100% 6 files"},
        {"cp", {"tree/a", "tree/out", "dest"}, -1, "100% 10 B, 2 files"},
        {"cp", {"-r", "chain", "dest"}, 0, "100% 32 B, 32 files"},
        {"ln", {"-r", "chain", "dest"}, 0, "100% 32 files"},
        {"rm", {"-r", "chain"}, 0, "100% 21 files"},
    };
    for (const Case& c : cases) {
        Scratch here;
        make_dir(here.path("dest"));
        make_dir(here.path("outside"));
        write_file(here.path("outside/x"), pattern(100, 1));
        write_file(here.path("outside/y"), pattern(100, 2));
        make_dir(here.path("tree"));
        for (const char* f : {"tree/a", "tree/b", "tree/c"}) write_file(here.path(f), pattern(10, 3));
        ASSERT_EQ(::symlink("../outside", here.path("tree/out").c_str()), 0);
        ASSERT_EQ(::symlink(".", here.path("tree/back").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", here.path("tree/dangling").c_str()), 0);
        for (const auto& [top, depth] : {std::pair{"chain", 20}, std::pair{"outchain", 12}}) {
            std::string level = top;
            for (int i = 0; i < depth; ++i) {
                make_dir(here.path(level));
                write_file(here.path(level + "/f"), "1");
                if (i == 2 && depth == 20) {
                    ASSERT_EQ(::symlink(here.path("outchain").c_str(), here.path(level + "/o").c_str()), 0);
                }
                level += "/d";
            }
        }
        Options o;
        o.stderr_tty = true;
        std::string args;
        for (const std::string& a : c.args) args += " " + a;
        // Room for the walk, not for a descriptor a level.
        const Result r =
            sh(here.dir(), "ulimit -n 40; exec \"$B/" + std::string(c.name) + "\" --progress" + args, o);
        const std::string what = std::string(c.name) + args;
        if (c.status >= 0) {
            EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        }
        const Screen sc = screen(r.err);
        EXPECT_TRUE(sc.summary.starts_with(std::string(c.summary) + " in ")) << what << ": " << sc.summary;
    }
}

// Without a terminal on standard error, or without --progress, nothing is
// written there: no line, no summary.
TEST_F(Progress, NothingWithoutATerminalOrTheOption) {
    struct Case {
        bool tty;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {false, {"-r", "--progress", "tree", "dest"}},
        {false, {"--progress", "--jobs=2", "-r", "tree", "dest"}},
        {true, {"-r", "tree", "dest"}},
    };
    for (const Case& c : cases) {
        Scratch here;
        make_dir(here.path("dest"));
        make_dir(here.path("tree"));
        write_file(here.path("tree/a"), pattern(100000, 1));
        Options o;
        o.stderr_tty = c.tty;
        const Result r = run(here.dir(), "cp", c.args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << (c.tty ? "terminal" : "pipe");
        EXPECT_EQ(read_file(here.path("dest/tree/a")), pattern(100000, 1));
    }
}

// The texts of the line at its moments, which a run reaches only when it is
// long: the count still going, hours left, a count that could not see all,
// the summary of a run that fell short.
TEST(ProgressText, SaysWhereTheRunIs) {
    struct Case {
        ProgressView v;
        bool summary;
        const char* text;
    };
    auto view = [](ProgressBytes b, int64_t files_done, int64_t files_total, int64_t bytes_done,
                   int64_t bytes_total, int64_t work_ns) {
        ProgressView v;
        v.bytes = b;
        v.files_done = files_done;
        v.files_total = files_total;
        v.bytes_done = bytes_done;
        v.bytes_total = bytes_total;
        v.counted_ns = 5 * sec;
        v.work_ns = work_ns;
        return v;
    };
    ProgressView counting = view(ProgressBytes::always, 0, 1234, 0, 5 * MiB, 0);
    counting.counting = true;
    ProgressView counting_names = view(ProgressBytes::none, 0, 1, 0, 0, 0);
    counting_names.counting = true;
    ProgressView partial = view(ProgressBytes::always, 3, 10, MiB, 10 * MiB, 2 * sec);
    partial.whole = false;
    const Case cases[] = {
        {counting, false, "counting: 1234 files, 5.0 MiB"},
        {counting_names, false, "counting: 1 file"},
        {view(ProgressBytes::always, 3, 10, 256 * MiB, 1024 * MiB, 10 * sec), false,
         "25% 256.0 MiB of 1.0 GiB, 3 of 10 files, 25.6 MiB/s, 0:30 left"},
        {view(ProgressBytes::none, 250, 1000, 0, 0, 5 * sec), false,
         "25% 250 of 1000 files, 50 files/s, 0:15 left"},
        {view(ProgressBytes::always, 0, 1, MiB, 100 * MiB, 60 * sec), false,
         "1% 1.0 MiB of 100.0 MiB, 0 of 1 file, 17.1 KiB/s, 1:39:00 left"},
        // mv and lc: the files until bytes are copied, then the bytes.
        {view(ProgressBytes::moved, 1, 4, 0, 40 * MiB, sec), false, "25% 1 of 4 files, 1 files/s, 0:03 left"},
        {view(ProgressBytes::moved, 1, 4, 30 * MiB, 40 * MiB, sec), false,
         "75% 30.0 MiB of 40.0 MiB, 1 of 4 files, 30.0 MiB/s, 0:00 left"},
        // All bytes are there while the last file is still open.
        {view(ProgressBytes::always, 9, 10, 10 * MiB, 10 * MiB, sec), false,
         "99% 10.0 MiB, 9 of 10 files, 10.0 MiB/s"},
        {partial, false, "1.0 MiB, 3 files, 512.0 KiB/s"},
        // A stream of no size: no share while it runs, the files' at the end.
        {view(ProgressBytes::always, 0, 1, 3 * MiB, 0, 2 * sec), false, "3.0 MiB, 0 files, 1.5 MiB/s"},
        {view(ProgressBytes::always, 1, 1, 3 * MiB, 0, 2 * sec), true,
         "100% 3.0 MiB, 1 file in 7.0 s, 1.5 MiB/s"},
        {view(ProgressBytes::always, 10, 10, 1024 * MiB, 1024 * MiB, 60 * sec), true,
         "100% 1.0 GiB, 10 files in 1:05, 17.1 MiB/s"},
        {view(ProgressBytes::always, 9, 10, 900 * MiB, 1000 * MiB, 5 * sec), true,
         "90% 900.0 MiB of 1000.0 MiB, 9 of 10 files in 10.0 s, 180.0 MiB/s"},
        {view(ProgressBytes::none, 1, 1, 0, 0, 0), true, "100% 1 file in 5.0 s"},
    };
    for (const Case& c : cases) EXPECT_EQ(tulk::progress_text(c.v, c.summary), c.text);
}

}  // namespace
