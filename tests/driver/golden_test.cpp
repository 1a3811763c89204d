// Whole traces at the highest levels, compared line by line with stored ones:
// a small copy with every system, memory and sleep line, and a backup and a
// restore walk at level 9. Addresses, times and the hex dumps of the trace's
// own lines (which hold addresses) and the random part of a new file's hidden
// name are masked, so only behaviour is compared.
// TULK_GOLDEN_UPDATE=1 writes the masked traces back into the source tree.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/cli.h"

using namespace clitest;

namespace {

// Masks what differs from run to run. After a write to the trace output
// (descriptor 2) comes its hex dump, rows without a tab, once the dump's own
// buffers are traced: those rows show the addresses of the line just written,
// so they are dropped.
std::string mask(const std::string& trace) {
    static const std::regex hex("[0-9A-F]{8,16}");
    static const std::regex stamp("[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    static const std::regex clock("[0-9]{2}:[0-9]{2}:[0-9]{2}");
    static const std::regex tracewrite("write\\(2,@,[0-9]+\\)(=[0-9]+)?");
    static const std::regex byproc(
        "link\\(\"/proc/(?:thread-)?self/fd/([0-9]+)\",");            // a user's way to name it
    static const std::regex hidden("(/\\.[^\"/]+\\.)[a-z0-9]{8}\"");  // a new file's hidden name
    std::istringstream in(trace);
    std::string out;
    bool pending = false, dumping = false;
    for (std::string line; std::getline(in, line);) {
        const bool row = line.find('\t') == std::string::npos;
        if (pending && row) {
            dumping = true;
            continue;
        }
        if (dumping) pending = dumping = false;
        line = std::regex_replace(line, hex, "@");
        line = std::regex_replace(line, stamp, "T");
        line = std::regex_replace(line, clock, "T");
        line = std::regex_replace(line, hidden, "$1XXXXXXXX\"");
        line = std::regex_replace(line, byproc, "link($1,");
        std::smatch m;
        if (std::regex_search(line, m, tracewrite)) {
            pending = m[1].matched;
            line = std::regex_replace(line, tracewrite, m[1].matched ? "write(2,@,N)=N" : "write(2,@,N)");
        }
        out += line + "\n";
    }
    return out;
}

std::string golden_path(const std::string& name) {
    return std::string(TULK_SOURCE_DIR) + "/tests/driver/golden/" + name + ".txt";
}

// Compares a masked trace with its stored form, naming the first line that differs.
void expect_golden(const std::string& name, const std::string& trace) {
    const std::string got = mask(trace);
    const std::string path = golden_path(name);
    if (const char* u = std::getenv("TULK_GOLDEN_UPDATE"); u && *u == '1') {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    const std::string want = read_file(path);
    ASSERT_FALSE(want.empty()) << "no stored trace " << path;
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
        if (ea && eb) break;
        ASSERT_TRUE(!ea && !eb && la == lb)
            << name << " differs at line " << n << "\nstored: " << (ea ? "<end>" : la)
            << "\nnow:    " << (eb ? "<end>" : lb);
    }
}

using Golden = ScratchTest;

TEST_F(Golden, CopyAtEverySystemMemoryAndSleepLevel) {
    write_file(p("a"), "hello world\n");
    auto r = run(s.dir(), "cp", {"%D9s,9M,9S,9", "a", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("b")), "hello world\n");
    expect_golden("cp-level9", r.err);
}

TEST_F(Golden, BackupAndRestoreWalksAtLevel9) {
    // One entry per directory: the order of a listing can't change the trace.
    make_dir(p("tree/sub"));
    write_file(p("tree/sub/f"), "f data\n");
    auto b = run(s.dir(), "bp", {"%V9", "-r", "tree"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_file(p("tree/sub/f-")), "f data\n");
    EXPECT_FALSE(exists(p("tree/sub/f")));
    expect_golden("bp-r-level9", b.err);

    auto r = run(s.dir(), "rs", {"%V9", "-r", "tree"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("tree/sub/f")), "f data\n");
    expect_golden("rs-r-level9", r.err);
}

}  // namespace
