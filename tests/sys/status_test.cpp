// Status, link and unlink wrappers: results, errno, and symbolic links followed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/scratch.h"
#include "sys/status.h"
#include "trace/trace.h"

using namespace tulk;

// The failing call comes first and leaves ENOENT behind, so the 0 after the second call shows that
// success resets errno, which plain stat() does not do.
TEST(DStat, MissingPathFailsWithEnoentAndSuccessClearsErrno) {
    clitest::Scratch s;
    struct stat st;
    errno = 0;
    EXPECT_EQ(d_stat(s.path("none").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(d_stat(s.dir().c_str(), &st), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Unlike the system's lstat(), d_lstat follows the link: both results must be the directory, with
// its inode number, and not the link.
TEST(DStat, BothStatCallsFollowASymbolicLink) {
    clitest::Scratch s;
    clitest::make_dir(s.path("d"));
    ASSERT_EQ(::symlink("d", s.path("l").c_str()), 0);
    struct stat viastat, vialstat, dir;
    ASSERT_EQ(::stat(s.path("d").c_str(), &dir), 0);
    ASSERT_EQ(d_stat(s.path("l").c_str(), &viastat), 0);
    ASSERT_EQ(d_lstat(s.path("l").c_str(), &vialstat), 0);
    for (const struct stat* st : {&viastat, &vialstat}) {
        EXPECT_TRUE(S_ISDIR(st->st_mode));
        EXPECT_EQ(st->st_ino, dir.st_ino);
    }
}

// Descriptor 2 is expected to be open and 200 not to be. The stale 3 in errno must be gone after
// the success.
TEST(DFstat, DescribesAnOpenDescriptorAndFailsOnAClosedOne) {
    struct stat st;
    errno = 3;
    EXPECT_EQ(d_fstat(2, &st), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(d_fstat(200, &st), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(DLinkUnlink, LinkThenUnlinkWithErrnoDefined) {
    clitest::Scratch s;
    const std::string a = s.path("a"), b = s.path("b");
    clitest::write_file(a, "x");
    errno = 9;
    EXPECT_EQ(d_link(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(errno, 0);
    // The name b exists by now, so the second link fails with EEXIST and leaves that error for the
    // unlink below to clear.
    EXPECT_EQ(d_link(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(d_unlink(b.c_str()), 0);
    EXPECT_EQ(errno, 0);  // cleared although the link before had failed
    EXPECT_FALSE(clitest::exists(b));
    EXPECT_EQ(d_unlink(b.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}
