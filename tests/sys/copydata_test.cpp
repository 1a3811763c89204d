// The data copy on real files: within one file system and across two (the build
// tree and /dev/shm), sparse, growing and unsized sources, a full disk through
// both ways of copying, and the failures of either side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/need.h"
#include "places.h"
#include "common/trace_capture.h"
#include "child.h"
#include "common/cli.h"
#include "sys/copydata.h"
#include "sys/fdcall.h"
#include "sys/registry.h"
#include "trace/trace.h"

using namespace tulk;
using systest::ChildRun;
using systest::Places;
using systest::say;
using systest::Shm;

namespace {

// n bytes that differ with the seed and from one block to the next.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

struct stat status(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// A file of `size` bytes holding data only at the given (offset, length) pieces.
void make_sparse(const std::string& path, off_t size, const std::vector<std::pair<off_t, size_t>>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    unsigned seed = 1;
    for (auto [off, len] : data) {
        const std::string bytes = pattern(len, seed++);
        ASSERT_EQ(::pwrite(fd, bytes.data(), len, off), static_cast<ssize_t>(len));
    }
    ::close(fd);
}

// Copies the file at from to a new file at to through the engine; st is the
// source's status as it was just after it was opened.
CopyData copy_path(const std::string& from, const std::string& to, struct stat* st = nullptr) {
    const int in = d_open(from.c_str(), O_RDONLY, 0);
    const int out = d_open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(in, 0) << from;
    EXPECT_GE(out, 0) << to;
    struct stat own;
    if (st == nullptr) st = &own;
    EXPECT_EQ(::fstat(in, st), 0);
    const CopyData r = copy_data(in, out, *st, &Vf, to.c_str());
    d_close(out);
    d_close(in);
    return r;
}

constexpr Places places[] = {
    {"within the build tree", false, false},
    {"within /dev/shm", true, true},
    {"build tree to /dev/shm", false, true},
    {"/dev/shm to build tree", true, false},
};

using EngineCopy = systest::TwoPlaces;

}  // namespace

TEST_P(EngineCopy, RegularAndEmptyFilesArrive) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{131071}, size_t{3 << 20} + 17}) {
        SCOPED_TRACE(n);
        const std::string data = pattern(n, static_cast<unsigned>(n));
        clitest::write_file(src("a"), data);
        const CopyData r = copy_path(src("a"), dst("b"));
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.side, CopySide::none);
        EXPECT_EQ(r.bytes, static_cast<int64_t>(n));
        EXPECT_TRUE(clitest::read_file(dst("b")) == data);
    }
}

TEST_P(EngineCopy, TheRegistryCountsTheTraffic) {
    const std::string data = pattern((1 << 20) + 5, 7);
    clitest::write_file(src("a"), data);
    const int in = d_open(src("a").c_str(), O_RDONLY, 0);
    const int out = d_open(dst("b").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const int reads = d_openfile(in)->reads, writes = d_openfile(out)->writes;
    struct stat st;
    ASSERT_EQ(::fstat(in, &st), 0);
    ASSERT_EQ(copy_data(in, out, st, &Vf, "b").bytes, static_cast<int64_t>(data.size()));
    EXPECT_EQ(d_openfile(in)->offset, data.size());
    EXPECT_EQ(d_openfile(out)->offset, data.size());
    if (one_fs()) {  // the kernel copies it in one call
        EXPECT_EQ(d_openfile(in)->reads - reads, 1);
        EXPECT_EQ(d_openfile(out)->writes - writes, 1);
    } else {  // refused there: a pipe carries it in pieces of at most 1 MiB
        EXPECT_GE(d_openfile(in)->reads - reads, 2);
        EXPECT_GE(d_openfile(out)->writes - writes, 2);
    }
    d_close(out);
    d_close(in);
}

TEST_P(EngineCopy, SparseFilesKeepTheirHoles) {
    constexpr off_t mib = 1 << 20;
    struct Case {
        const char* what;
        off_t size;
        std::vector<std::pair<off_t, size_t>> data;
    };
    const Case cases[] = {
        {"data inside, a hole at the end", 24 * mib, {{8 * mib, 1 << 20}, {20 * mib, 4096}}},
        {"a hole first, data at the unaligned end", 32 * mib + 100, {{32 * mib, 100}}},
        {"data first", 16 * mib, {{0, 65536}, {12 * mib, 8192}}},
        {"nothing but a hole", 8 * mib, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_sparse(src("a"), c.size, c.data);
        const struct stat in = status(src("a"));
        ASSERT_TRUE(sparse_source(in));
        const CopyData r = copy_path(src("a"), dst("b"));
        EXPECT_EQ(r.err, 0);
        size_t written = 0;
        for (auto& piece : c.data) written += piece.second;
        EXPECT_GE(r.bytes, static_cast<int64_t>(written));
        EXPECT_LE(r.bytes, static_cast<int64_t>(written) + 2 * 4096);  // the data only, in whole blocks
        const struct stat out = status(dst("b"));
        EXPECT_EQ(out.st_size, c.size);
        EXPECT_LE(out.st_blocks, in.st_blocks + 8);  // as few blocks as the source, give or take the tree
        EXPECT_TRUE(clitest::read_file(dst("b")) == clitest::read_file(src("a")));
    }
}

TEST_P(EngineCopy, AGrowingSourceIsCopiedUpToTheSizeItHad) {
    clitest::write_file(src("log"), pattern(4 << 20, 3));
    // A second process keeps appending, 256 MiB at most, for a second or more.
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(src("log").c_str(), O_WRONLY | O_APPEND);
        const std::string block = pattern(65536, 4);
        for (int i = 0; fd >= 0 && i < 4096; ++i) {
            if (::write(fd, block.data(), block.size()) < 0) break;
            ::usleep(200);
        }
        ::_exit(0);
    }
    while (status(src("log")).st_size < (8 << 20)) ::usleep(1000);
    struct stat seen;
    const CopyData r = copy_path(src("log"), dst("copy"), &seen);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.bytes, seen.st_size);
    EXPECT_EQ(status(dst("copy")).st_size, seen.st_size);
    EXPECT_TRUE(clitest::read_file(dst("copy")) ==
                clitest::read_file(src("log")).substr(0, static_cast<size_t>(seen.st_size)));
}

INSTANTIATE_TEST_SUITE_P(Places, EngineCopy, ::testing::ValuesIn(places), [](const auto& info) {
    std::string n;
    for (const char* c = info.param.name; *c != '\0'; ++c)
        n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
});

TEST(CopyDataUnsized, APipeAndAProcFileAreReadToTheirEnd) {
    clitest::Scratch s;
    const std::string data = pattern((1 << 20) + 3, 9);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t feeder = ::fork();
    if (feeder == 0) {
        ::close(p[0]);
        size_t off = 0;
        while (off < data.size()) {  // in small pieces, as a slow producer would
            const size_t n = std::min<size_t>(4000, data.size() - off);
            if (::write(p[1], data.data() + off, n) != static_cast<ssize_t>(n)) ::_exit(1);
            off += n;
        }
        ::_exit(0);
    }
    ::close(p[1]);
    struct stat st;
    ASSERT_EQ(::fstat(p[0], &st), 0);
    const int out = d_open(s.path("fromPipe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const CopyData r = copy_data(p[0], out, st, &Vf, "fromPipe");
    d_close(out);
    ::close(p[0]);
    ::waitpid(feeder, nullptr, 0);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.bytes, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(clitest::read_file(s.path("fromPipe")) == data);

    // A regular file that reports no size.
    ASSERT_EQ(status("/proc/self/mountinfo").st_size, 0);
    const CopyData m = copy_path("/proc/self/mountinfo", s.path("mountinfo"));
    EXPECT_EQ(m.err, 0);
    EXPECT_GT(m.bytes, 0);
    EXPECT_EQ(static_cast<size_t>(m.bytes), clitest::read_file(s.path("mountinfo")).size());
}

TEST(CopyDataFailure, EachSideReportsItsOwnError) {
    clitest::Scratch s;
    clitest::write_file(s.path("a"), pattern(300000, 5));
    {  // A source that can't be read: a directory.
        SCOPED_TRACE("read");
        clitest::make_dir(s.path("d"));
        const CopyData r = copy_path(s.path("d"), s.path("fromDir"));
        EXPECT_EQ(r.err, EISDIR);
        EXPECT_EQ(r.side, CopySide::read);
        EXPECT_EQ(r.bytes, 0);
    }
    {  // A target that can't be written: open for reading only.
        SCOPED_TRACE("write");
        clitest::write_file(s.path("ro"), "");
        const int in = d_open(s.path("a").c_str(), O_RDONLY, 0);
        const int out = d_open(s.path("ro").c_str(), O_RDONLY, 0);
        struct stat st;
        ASSERT_EQ(::fstat(in, &st), 0);
        const CopyData r = copy_data(in, out, st, &Vf, "ro");
        d_close(out);
        d_close(in);
        EXPECT_EQ(r.err, EBADF);
        EXPECT_EQ(r.side, CopySide::write);
        EXPECT_EQ(r.bytes, 0);
    }
}

// A file-size limit stops the kernel's copy and the loop's alike after what it lets through.
TEST(CopyDataFailure, AFileSizeLimitFailsTheWriteAfterWhatFits) {
    clitest::Scratch s;
    Shm shm;
    SKIP_IF(shm.fs.why());
    const std::string data = pattern(300000, 6);
    clitest::write_file(s.path("a"), data);
    for (const std::string& to : {s.path("same"), shm.path("other")}) {
        SCOPED_TRACE(to);
        const ChildRun run = systest::in_child([&](int report) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim = {100000, 100000};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
            const CopyData r = copy_path(s.path("a"), to);
            say(report, std::to_string(r.bytes) + " " + std::to_string(r.err) + " " +
                            (r.side == CopySide::write ? "write" : "other"));
            return 0;
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.report, "100000 " + std::to_string(EFBIG) + " write");
        EXPECT_TRUE(clitest::read_file(to) == data.substr(0, 100000));
    }
}

namespace {

// Fills the file system of dir to the last byte with the file dir/fill.
void fill_up(const std::string& dir) {
    const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(4096, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {}
    while (fd >= 0 && ::write(fd, "f", 1) > 0) {}
    ::close(fd);
}

// The blocked attempts as the trace shows them: S for each one-second sleep,
// B for each "Blocked writing" line.
std::string events(const std::string& trace, const std::string& blocked) {
    std::string ev;
    size_t pos = 0;
    for (size_t nl; (nl = trace.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = trace.substr(pos, nl - pos);
        if (line.find(blocked) != std::string::npos) ev += 'B';
        else if (line.find("sleep(1) at ") != std::string::npos) ev += 'S';
    }
    return ev;
}

// Copies src to mnt/t on a small private tmpfs made full: when free_after is
// not 0 a second process frees the space after that many milliseconds. Leaves
// the trace in trace; the child reports "bytes err".
ChildRun full_disk_copy(const clitest::Scratch& s, bool src_in_mount, int free_after_ms, int timeout) {
    const std::string mnt = s.path("m"), trace = s.path("trace");
    clitest::make_dir(mnt);
    return systest::in_private_mount(
        mnt, "tmpfs", "size=1m",
        [&](int report) {
            const std::string data = pattern(300000, 8);
            const std::string from = src_in_mount ? mnt + "/src" : s.path("src");
            clitest::write_file(from, data);
            fill_up(mnt);
            if (free_after_ms > 0 && ::fork() == 0) {
                ::close(report);
                ::usleep(static_cast<useconds_t>(free_after_ms) * 1000);
                ::unlink((mnt + "/fill").c_str());
                ::_exit(0);
            }
            FILE* out = std::fopen(trace.c_str(), "w");
            if (out == nullptr) return 2;
            std::setvbuf(out, nullptr, _IONBF, 0);
            Vout = out;
            testsup::set_letter('s', 5);
            testsup::set_letter('S', 5);
            const CopyData r = copy_path(from, mnt + "/t");
            testsup::set_letter('s', 0);
            say(report, std::to_string(r.bytes) + " " + std::to_string(r.err) +
                            (clitest::read_file(mnt + "/t") == data ? " same" : " differs"));
            return 0;
        },
        timeout);
}

}  // namespace

TEST(CopyDataFullDisk, BothWaysOfCopyingWaitUntilSpaceIsFree) {
    for (const bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "kernel copy" : "read and write");
        clitest::Scratch s;
        const ChildRun run = full_disk_copy(s, kernel, 2500, 60);
        if (run.skipped) GTEST_SKIP() << "no private mount: " << run.report;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.report, "300000 0 same");
        const std::string trace = clitest::read_file(s.path("trace"));
        // The copy went the way it was meant to, and met the full disk there.
        if (kernel) {
            EXPECT_NE(trace.find(")=-1 [Err 28=ENOSPC="), std::string::npos) << trace;
            EXPECT_NE(trace.find("copy_file_range("), std::string::npos) << trace;
        } else {  // across file systems the kernel refuses once at most, then the loop copies
            const size_t asked = trace.find("copy_file_range(");
            if (asked != std::string::npos) {
                EXPECT_EQ(trace.find("copy_file_range(", asked + 1), std::string::npos) << trace;
                EXPECT_NE(trace.find("=-1 [Err 18=EXDEV=", asked), std::string::npos) << trace;
            }
            EXPECT_NE(trace.find("read("), std::string::npos) << trace;
        }
        // The first blocked attempt is silent, the next ones say so, one second apart.
        const std::string ev = events(trace, "Blocked writing \"" + s.path("m") + "/t\" [Err 28=ENOSPC=");
        EXPECT_EQ(ev.substr(0, 3), "SBS") << trace;
    }
}

TEST(CopyDataFullDisk, EveryTenthBlockedAttemptIsSilent) {
    clitest::Scratch s;
    // Nobody frees the space: the child is stopped after 12.5 seconds.
    const ChildRun run = full_disk_copy(s, true, 0, 12);
    if (run.skipped) GTEST_SKIP() << "no private mount: " << run.report;
    EXPECT_EQ(run.status, 128 + SIGKILL);
    const std::string trace = clitest::read_file(s.path("trace"));
    const std::string ev = events(trace, "Blocked writing \"" + s.path("m") + "/t\" [Err 28=ENOSPC=");
    // Attempt 1 silent, 2 to 10 written, 11 silent, 12 written.
    const std::string expect = "S" + std::string("BSBSBSBSBSBSBSBSBS") + "S" + "B";
    EXPECT_EQ(ev.substr(0, expect.size()), expect) << trace;
}

TEST(NextData, FindsTheExtentsOnBothFileSystems) {
    clitest::Scratch s;
    Shm shm;
    SKIP_IF(shm.fs.why());
    constexpr off_t mib = 1 << 20;
    for (const std::string& path : {s.path("sparse"), shm.path("sparse")}) {
        SCOPED_TRACE(path);
        make_sparse(path, 32 * mib + 100, {{4 * mib, 1 << 20}, {20 * mib, 4096}, {32 * mib, 100}});
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<std::pair<off_t, off_t>> found;
        off_t from = 0, start, end;
        int k;
        while ((k = next_data(fd, from, 32 * mib + 100, &start, &end)) == 1) {
            found.emplace_back(start, end);
            from = end;
        }
        EXPECT_EQ(k, 0);
        const std::vector<std::pair<off_t, off_t>> expect = {
            {4 * mib, 5 * mib}, {20 * mib, 20 * mib + 4096}, {32 * mib, 32 * mib + 100}};
        EXPECT_EQ(found, expect);
        // A bound below the file's end cuts the extent there, and nothing lies beyond it.
        ASSERT_EQ(next_data(fd, 0, 4 * mib + 10, &start, &end), 1);
        EXPECT_EQ(end, 4 * mib + 10);
        EXPECT_EQ(next_data(fd, 5 * mib, 20 * mib, &start, &end), 0);
        ::close(fd);
    }
}
