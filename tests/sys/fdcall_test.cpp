// Descriptor and stream calls on real descriptors: results, errno and the registry counters.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/files.h"
#include "common/scratch.h"
#include "common/trace_capture.h"
#include "sys/fdcall.h"
#include "sys/registry.h"
#include "trace/trace.h"

using namespace tulk;
using testsup::TraceCapture;

namespace {

// Both ends are closed with plain calls, so the registry isn't told when a Pipe goes away.
struct Pipe {
    int rd = -1, wr = -1;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        rd = p[0];
        wr = p[1];
    }
    ~Pipe() {
        ::close(rd);
        ::close(wr);
    }
};

// Registers both ends of a pipe as the traced opening calls would.
void registerpipe(const Pipe& p) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(d_newfile(F_REGISTERED, p.rd, "pipe-rd", nullptr), nullptr);
    ASSERT_NE(d_newfile(F_REGISTERED, p.wr, "pipe-wr", nullptr), nullptr);
}

}  // namespace

TEST(DOpen, MissingFileFailsWithEnoentAndRegistersNothing) {
    clitest::Scratch s;
    // The table's upper mark is compared before and after, so a record added at a new highest
    // place would show.
    const int max = openfilemax;
    errno = 0;
    EXPECT_EQ(d_open(s.path("missing").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(openfilemax, max);
}

TEST(DOpen, RegistersThePathWithFlags65AndCloseClearsIt) {
    clitest::Scratch s;
    const std::string path = s.path("f");
    clitest::write_file(path, "data");
    const int fd = d_open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errno, 0);
    // The pointer is used again after d_close: the record outlives the descriptor, with only its
    // flags and offset cleared.
    openfile* r = d_openfile(fd);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name.v, path);
    EXPECT_EQ(r->flgs, 65);

    // The buffer is larger than the file, so an offset of 4 shows that the bytes returned are
    // counted, not the 8 asked for.
    char buf[8];
    EXPECT_EQ(d_read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(r->offset, 4u);
    // A leftover error is planted to show that a successful close sets errno to 0 rather than
    // leaving it alone.
    errno = 5;
    EXPECT_EQ(d_close(fd), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(r->flgs, 0);
    EXPECT_EQ(r->offset, 0u);
    EXPECT_EQ(r->name.v, path);  // the name stays
}

TEST(DClose, NegativeOrClosedDescriptorFailsWithEbadf) {
    // -1 is out of range, while 200 is a valid number assumed not to be open in the test process.
    for (int fd : {-1, 200}) {
        errno = 0;
        EXPECT_EQ(d_close(fd), -1) << fd;
        EXPECT_EQ(errno, EBADF) << fd;
    }
}

TEST(DRead, CountsEveryReadAndMovesTheOffsetOnlyForBytesRead) {
    Pipe p;
    registerpipe(p);
    openfile* r = d_openfile(p.rd);
    ASSERT_EQ(::write(p.wr, "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(d_read(p.rd, buf, sizeof buf), 5);
    EXPECT_EQ(r->reads, 1);
    EXPECT_EQ(r->offset, 5u);

    ::close(p.wr);
    // With the only write end closed, the next read returns 0 instead of blocking. The -1 keeps
    // the destructor from closing a number that may have been given out again.
    p.wr = -1;
    EXPECT_EQ(d_read(p.rd, buf, sizeof buf), 0);  // end of file
    EXPECT_EQ(r->reads, 2);
    EXPECT_EQ(r->offset, 5u);

    errno = 0;
    EXPECT_EQ(d_read(200, buf, sizeof buf), -1);  // no such descriptor, no record
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(r->offset, 5u);
}

TEST(DRead, FailedReadCountsButMovesNothing) {
    Pipe p;
    registerpipe(p);
    openfile* w = d_openfile(p.wr);
    char buf[4];
    // The record belongs to the descriptor, not to a direction, so a read tried on the write end
    // is counted there.
    EXPECT_EQ(d_read(p.wr, buf, sizeof buf), -1);  // the write end can't be read
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(w->reads, 1);
    EXPECT_EQ(w->offset, 0u);
}

TEST(DWrite, CountsEveryWriteAndMovesTheOffsetByBytesWritten) {
    Pipe p;
    registerpipe(p);
    openfile* w = d_openfile(p.wr);
    errno = 0;
    EXPECT_EQ(d_write(p.wr, "0123456789", 10), 10);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(w->writes, 1);
    EXPECT_EQ(w->offset, 10u);
    // A write of no bytes is still a call: writes goes to 2 while the offset stays at 10.
    EXPECT_EQ(d_write(p.wr, "", 0), 0);
    EXPECT_EQ(w->writes, 2);
    EXPECT_EQ(w->offset, 10u);
    EXPECT_EQ(d_write(p.rd, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(Vlvl, 1);  // lowered only for the call
}

TEST(DFopen, NullPathOrModeGivesNullWithErrnoZero) {
    struct Case {
        const char* path;
        const char* mode;
        const char* what;
    };
    const Case cases[] = {{nullptr, "r", "Filename"}, {"x", nullptr, "Mode"}};
    for (const Case& c : cases) {
        TraceCapture cap;
        // The whole text is compared below, so at this level the call may trace nothing but the
        // one message.
        Vlvl = 2;
        errno = 7;
        EXPECT_EQ(d_fopen(c.path, c.mode), nullptr);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(cap.text(), std::string("d_fopen:\t### Null <") + c.what + "> pointer.\n\n");
        // Back to 1, the level the DWrite test above expects to find.
        Vlvl = 1;
    }
}

TEST(DFopen, RegistersTheStreamsDescriptorAndFcloseClosesIt) {
    clitest::Scratch s;
    const std::string path = s.path("log");
    Vframe* top = Vfcts;
    FILE* f = d_fopen(path.c_str(), "a+");
    ASSERT_NE(f, nullptr);
    // The frame on top of the function stack must be the same as before, so whatever the call
    // pushed has been popped.
    EXPECT_EQ(Vfcts, top);
    // Looked up while the stream is open: f can't be passed to fileno after d_fclose, but the
    // record can still be read.
    openfile* r = d_openfile(fileno(f));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name.v, path);
    EXPECT_EQ(r->flgs, 65);
    errno = 5;
    EXPECT_EQ(d_fclose(f), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(r->flgs, 0);
}

TEST(DFopen, MissingDirectoryFailsWithEnoent) {
    errno = 0;
    EXPECT_EQ(d_fopen("/nonexistent-dir/x", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(DFclose, RefusesAStreamOutsideTheRegistryAndLeavesItOpen) {
    clitest::Scratch s;
    FILE* raw = std::fopen(s.path("f").c_str(), "w");
    ASSERT_NE(raw, nullptr);
    // F_DUPFD gives the lowest free number from 50 up. The number fopen picked could be one that
    // an earlier test registered, and then the refusal would not be tested.
    const int high = ::fcntl(fileno(raw), F_DUPFD, 50);
    ASSERT_GE(high, 50);
    // The duplicate is independent, so closing the first stream leaves high open.
    std::fclose(raw);
    FILE* f = ::fdopen(high, "w");
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_EQ(d_fclose(f), -1);
    EXPECT_EQ(errno, EBADF);
    // F_GETFD fails on a closed descriptor, so any other result shows that the refused call closed
    // nothing.
    EXPECT_NE(::fcntl(high, F_GETFD), -1);  // still open
    EXPECT_EQ(d_fclose(nullptr), -1);
    // After the refusal the stream still belongs to the test, which closes it with the plain call.
    std::fclose(f);
}

TEST(DDup2, NewDescriptorCarriesTheOldNameAndFlags) {
    clitest::Scratch s;
    const std::string path = s.path("x.log");
    const int fd = d_open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The gap keeps target apart from fd: if fd is 5, target is 8.
    const int target = fd + 3;
    EXPECT_EQ(d_dup2(fd, target), target);
    const openfile* r = d_openfile(target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name.v, path);
    EXPECT_EQ(r->flgs, d_openfile(fd)->flgs);

    // Taken after the successful call, which may itself have raised the mark.
    const int max = openfilemax;
    errno = 0;
    // 201 is assumed not to be open, so dup2 fails on the old descriptor and target + 1 must get
    // no record.
    EXPECT_EQ(d_dup2(201, target + 1), -1);  // failing dup2 registers nothing
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(openfilemax, max);
    ::close(target);
    ::close(fd);
}
