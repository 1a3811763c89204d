// A file's status kept on its copy (mode, times, owner, extended attributes),
// on regular files, directories and entries without a descriptor, and special
// files made anew, across the build tree and /dev/shm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "common/need.h"
#include "places.h"
#include "common/trace_capture.h"
#include "child.h"
#include "common/cli.h"
#include "sys/fdcall.h"
#include "sys/meta.h"
#include "trace/trace.h"

using namespace tulk;
using systest::ChildRun;
using systest::Places;
using systest::say;
using systest::Shm;

namespace {

// A umask for the length of a scope.
struct Umask {
    // The umask belongs to the whole process, so the value that umask() returns is kept here and
    // put back by the destructor, also when an ASSERT leaves the test early.
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

// Looks at the entry itself and does not follow a symbolic link. ASSERT cannot be used in a
// function that returns a value, so a failed lstat is recorded and the zeroed status is returned.
struct stat lstatus(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Times no copy would get by accident: 2001, to the nanosecond.
constexpr struct timespec old_times[2] = {{988000000, 123456789}, {978307200, 987654321}};

// AT_SYMLINK_NOFOLLOW dates a symbolic link itself, which also works when its target does not
// exist. A failed ASSERT ends only this helper, and the calling test goes on.
void set_old_times(const std::string& path) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Access and modification time differ in both seconds and nanoseconds, so swapped or truncated
// times are caught. Take the status before reading the entry, since a read may move the access
// time.
void expect_old_times(const struct stat& st) {
    EXPECT_EQ(st.st_atim.tv_sec, old_times[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, old_times[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, old_times[1].tv_nsec);
}

// An error comes back as its text in angle brackets, so a failed comparison shows the reason. A
// value longer than the buffer counts as an error too (ERANGE).
std::string xattr(const std::string& path, const char* name) {
    char buf[8192];
    const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "<" + std::string(std::strerror(errno)) + ">" : std::string(buf, static_cast<size_t>(n));
}

constexpr Places places[] = {
    {"within_the_build_tree", false, false},
    {"build_tree_to_shm", false, true},
    {"shm_to_build_tree", true, false},
};

class KeepStatus : public systest::TwoPlaces {
protected:
    // Gives the new file to (created as a copy would create it) what `what`
    // keeps of from; returns keep_status's result.
    int keep(const std::string& from, const std::string& to, unsigned what) {
        const int in = d_open(from.c_str(), O_RDONLY, 0);
        // The new file asks for 0777 and gets what the umask leaves: under 022 that is 0777 & ~022
        // = 0755. Any other mode on the copy must come from keep_status.
        const int out = d_open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0777);
        EXPECT_GE(in, 0);
        EXPECT_GE(out, 0);
        // The status is read from the open source descriptor, so it describes the very file whose
        // attributes are kept. No data is read, so the source's access time stays as set.
        struct stat st;
        EXPECT_EQ(::fstat(in, &st), 0);
        const int r = keep_status(in, out, st, what, &Vf);
        d_close(out);
        d_close(in);
        return r;
    }
};

}  // namespace

TEST_P(KeepStatus, ExactModeAndNanosecondTimesUnderAUmask) {
    Umask mask(022);
    clitest::write_file(src("a"), "data\n");
    // Set by chmod, which ignores the umask. The group and other write bits are the ones that
    // umask 022 takes from a new file, so a copy with 0777 proves that the mode was set
    // explicitly.
    ASSERT_EQ(::chmod(src("a").c_str(), 0777), 0);
    set_old_times(src("a"));

    // Only what is selected: the times alone leave the mode as the umask made it.
    ASSERT_EQ(keep(src("a"), dst("times"), keep_times), 0);
    EXPECT_EQ(lstatus(dst("times")).st_mode & 07777, 0755u);
    expect_old_times(lstatus(dst("times")));

    testsup::TraceCapture cap;
    // The report checked below is wanted from this one call. The level goes back to 1 before the
    // first ASSERT, so a failure cannot leave it raised.
    Vlvl = 5;
    const int r = keep(src("a"), dst("b"), keep_mode | keep_times);
    Vlvl = 1;
    ASSERT_EQ(r, 0);
    const struct stat b = lstatus(dst("b"));
    EXPECT_EQ(b.st_mode & 07777, 0777u);
    expect_old_times(b);
    EXPECT_NE(cap.text().find("Kept mode 0777 times of \"" + dst("b") + "\"\n"), std::string::npos)
        << cap.text();
}

TEST_P(KeepStatus, OwnerAndSetIdBitsAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    clitest::write_file(src("a"), "data\n");
    // The owner is changed before the mode, because chown clears the set-id bits of an executable
    // file, even for root.
    ASSERT_EQ(::chown(src("a").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(src("a").c_str(), 06755), 0);
    ASSERT_EQ(keep(src("a"), dst("b"), keep_mode | keep_times | keep_owner), 0);
    const struct stat b = lstatus(dst("b"));
    EXPECT_EQ(b.st_uid, 65534u);
    EXPECT_EQ(b.st_gid, 65534u);
    EXPECT_EQ(b.st_mode & 07777, 06755u);  // set after the owner, which clears them
}

TEST_P(KeepStatus, AnOwnerThatMayNotBeGivenStaysAndTakesNoSetIdBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
    clitest::write_file(src("a"), "data\n");
    ASSERT_EQ(::chmod(src("a").c_str(), 06755), 0);  // root's
    set_old_times(src("a"));
    // The child is no longer root when it creates its copy, so the directory must be writable by
    // everyone.
    clitest::make_dir(dst("w"), 0777);
    const ChildRun run = systest::in_child([&](int report) {
        // The order matters: after setuid the process may no longer change its groups. The
        // supplementary groups are dropped as well, since a file's owner may give it to any group
        // it belongs to, and root's group could then be kept after all.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        // Cleared so that the number reported is what keep leaves behind, not a remnant of the
        // calls above.
        errno = 0;
        const int r = keep(src("a"), dst("w/b"), keep_all);
        say(report, std::to_string(r) + " " + std::to_string(errno));
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report, "0 0");  // refused owner and group are no failure
    const struct stat b = lstatus(dst("w/b"));
    EXPECT_EQ(b.st_uid, 65534u);
    EXPECT_EQ(b.st_gid, 65534u);
    // 06755 without the set-id bits 06000 is 0755. With them the copy would run with the rights of
    // user 65534, not with those of the source's owner.
    EXPECT_EQ(b.st_mode & 07777, 0755u);
    expect_old_times(b);
}

TEST_P(KeepStatus, ExtendedAttributesWhereTheyAreSelected) {
    clitest::write_file(src("a"), "data\n");
    // One value of a single byte and one of 3000 bytes show that the length is carried over
    // properly; both fit the buffer of xattr().
    const std::string big(3000, 'v');
    if (::setxattr(src("a").c_str(), "user.small", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes on " << src("a") << ": " << std::strerror(errno);
    ASSERT_EQ(::setxattr(src("a").c_str(), "user.big", big.data(), big.size(), 0), 0);
    ASSERT_EQ(keep(src("a"), dst("with"), keep_all), 0);
    EXPECT_EQ(xattr(dst("with"), "user.small"), "1");
    EXPECT_EQ(xattr(dst("with"), "user.big"), big);
    // The same selection as keep_all but for the extended attributes, so these must be the only
    // thing missing.
    ASSERT_EQ(keep(src("a"), dst("without"), keep_mode | keep_times | keep_owner), 0);
    // With no buffer and size 0, listxattr returns the bytes its names would need, so 0 means that
    // no attribute is there.
    EXPECT_EQ(::listxattr(dst("without").c_str(), nullptr, 0), 0);
}

TEST_P(KeepStatus, ADirectoryGetsItsStatusAfterItsEntries) {
    // Under 077 the mkdir below gives 0777 & ~077 = 0700, so 0751 can only appear if keep_status
    // sets it.
    Umask mask(077);
    clitest::make_dir(src("d"), 0751);
    // A file system without user attributes is accepted, and the rest of the test still runs; any
    // other error fails it.
    if (::setxattr(src("d").c_str(), "user.tag", "dir", 3, 0) != 0) {
        ASSERT_EQ(errno, ENOTSUP);
    }
    set_old_times(src("d"));
    const struct stat st = lstatus(src("d"));
    ASSERT_EQ(::mkdir(dst("e").c_str(), 0777), 0);
    clitest::write_file(dst("e/entry"), "x");  // entries first: they change the times
    const int in = d_open(src("d").c_str(), O_RDONLY | O_DIRECTORY, 0);
    // A directory cannot be opened for writing, so keep_status has to do its work through a
    // read-only descriptor here.
    const int fd = d_open(dst("e").c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(keep_status(in, fd, st, keep_all, &Vf), 0);
    d_close(fd);
    d_close(in);
    const struct stat e = lstatus(dst("e"));
    EXPECT_TRUE(S_ISDIR(e.st_mode));
    EXPECT_EQ(e.st_mode & 07777, 0751u);
    expect_old_times(e);
    // Asks for the length alone: 3 is the length of "dir", so the copy is checked only where the
    // source could take the tag.
    if (::getxattr(src("d").c_str(), "user.tag", nullptr, 0) == 3) {
        EXPECT_EQ(xattr(dst("e"), "user.tag"), "dir");
    }
}

// Each TEST_P above runs once for every entry of places. The name becomes part of the test's name,
// so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Places, KeepStatus, ::testing::ValuesIn(places),
                         [](const auto& info) { return std::string(info.param.name); });

// The source has an attribute and the target's file system can store none. keep_status must still
// return 0, leave errno at 0 and apply the mode.
TEST(KeepXattrs, ATargetWithoutAttributesTakesTheRestSilently) {
    clitest::Scratch s;
    clitest::write_file(s.path("a"), "data\n");
    if (::setxattr(s.path("a").c_str(), "user.small", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    ::chmod(s.path("a").c_str(), 0640);
    const std::string mnt = s.path("m");
    clitest::make_dir(mnt);
    // ramfs keeps no extended attributes at all.
    const ChildRun run = systest::in_private_mount(mnt, "ramfs", "", [&](int report) {
        const int in = d_open(s.path("a").c_str(), O_RDONLY, 0);
        // Created with 0600, so the 0640 seen later has to come from keep_status.
        const int out = d_open((mnt + "/b").c_str(), O_WRONLY | O_CREAT, 0600);
        struct stat st;
        ::fstat(in, &st);
        errno = 0;
        const int r = keep_status(in, out, st, keep_all, &Vf);
        struct stat b;
        ::fstat(out, &b);
        // The mode is read through the open descriptor and sent as text, because the mount is
        // private to the child and the parent cannot look at the file. to_string prints decimal:
        // 6*64 + 4*8 = 416.
        say(report,
            std::to_string(r) + " " + std::to_string(errno) + " " + std::to_string(b.st_mode & 07777));
        return 0;
    });
    if (run.skipped) GTEST_SKIP() << "no private mount: " << run.report;
    EXPECT_EQ(run.report, "0 0 416");  // 0640
}

namespace {

// A socket node at path, made as a server makes one.
bool make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind() creates the node in the file system, and it stays there after the descriptor is
    // closed.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TEST(MakeSpecial, EachKindIsMadeAnewWithItsStatus) {
    clitest::Scratch s;
    Shm shm;
    SKIP_IF(shm.fs.why());
    // Makes creation alone insufficient: the fifo's 0747 would come out as 0747 & ~022 = 0745
    // unless keep_status_at sets the mode afterwards.
    Umask mask(022);
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool needs_root;
    };
    ASSERT_EQ(::mkfifo(s.path("fifo").c_str(), 0741), 0);
    ASSERT_EQ(::chmod(s.path("fifo").c_str(), 0747), 0);
    const bool sock = make_socket(s.path("sock"));
    if (sock) {
        ASSERT_EQ(::chmod(s.path("sock").c_str(), 0777), 0);
    }
    // Neither link leads to an existing file, so a call that followed one instead of handling the
    // link itself would fail.
    ASSERT_EQ(::symlink("some/target text", s.path("link").c_str()), 0);
    ASSERT_EQ(::symlink("../nowhere/at/all", s.path("dangling").c_str()), 0);
    if (root) {
        // mknod is subject to the umask, so the source really has 0662 & ~022 = 0640. The checks
        // compare with the status read from it, not with this literal.
        ASSERT_EQ(::mknod(s.path("null").c_str(), S_IFCHR | 0662, makedev(1, 3)), 0);
    }
    const Case cases[] = {
        {"fifo", false}, {"sock", false}, {"link", false}, {"dangling", false}, {"null", true}};

    // The targets are made relative to a descriptor of their directory.
    const int dir = ::open(shm.dir.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        if (std::strcmp(c.name, "sock") == 0 && !sock) continue;
        const std::string from = s.path(c.name), to = shm.path(c.name);
        if (root) {
            ASSERT_EQ(::lchown(from.c_str(), 65534, 65534), 0);
        }
        set_old_times(from);
        // Read after the owner and times are set, since this status is what both calls below pass
        // on to the target.
        const struct stat st = lstatus(from);
        const Entry target{dir, c.name, to.c_str()};
        ASSERT_EQ(make_special(cwd_entry(from.c_str()), st, target), 0) << std::strerror(errno);
        ASSERT_EQ(keep_status_at(target, st, keep_all, &Vf), 0) << std::strerror(errno);
        const struct stat t = lstatus(to);
        EXPECT_EQ(t.st_mode & S_IFMT, st.st_mode & S_IFMT);
        // Linux has no settable mode for symbolic links, so only the other kinds are compared.
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(t.st_mode & 07777, st.st_mode & 07777);
        }
        expect_old_times(t);
        if (root) {
            EXPECT_EQ(t.st_uid, 65534u);
        }
        if (S_ISCHR(st.st_mode)) {
            EXPECT_EQ(t.st_rdev, st.st_rdev);
        }
        if (S_ISLNK(st.st_mode)) {
            // readlink adds no terminating NUL; the zeroed arrays and the size less one provide
            // it.
            char a[256] = "", b[256] = "";
            ASSERT_GT(::readlink(from.c_str(), a, sizeof a - 1), 0);
            ASSERT_GT(::readlink(to.c_str(), b, sizeof b - 1), 0);
            EXPECT_STREQ(a, b);
        }
    }
    ::close(dir);
}

// make_special must refuse kinds that hold data or entries with EINVAL, and a name already in use
// with EEXIST.
TEST(MakeSpecial, RegularFilesDirectoriesAndTakenNamesAreRefused) {
    clitest::Scratch s;
    clitest::write_file(s.path("f"), "x");
    clitest::make_dir(s.path("d"));
    ASSERT_EQ(::mkfifo(s.path("fifo").c_str(), 0644), 0);
    for (const char* name : {"f", "d"}) {
        const struct stat st = lstatus(s.path(name));
        errno = 0;
        EXPECT_EQ(make_special(cwd_entry(s.path(name).c_str()), st, cwd_entry(s.path("new").c_str())), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    const struct stat st = lstatus(s.path("fifo"));
    EXPECT_EQ(make_special(cwd_entry(s.path("fifo").c_str()), st, cwd_entry(s.path("f").c_str())), -1);
    EXPECT_EQ(errno, EEXIST);
    // The refusal must not have replaced or emptied the file that held the name.
    EXPECT_EQ(clitest::read_file(s.path("f")), "x");
}
