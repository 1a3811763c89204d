// Copies within one copy-on-write file system share the source's blocks: cp of
// a file and of a tree (also by --jobs workers), mv -r where a rename is refused and lc where a link is,
// to another mount of the same file system or another btrfs subvolume. On a
// btrfs or XFS image the test makes and loop-mounts, as root. --reflink=always
// shares them or fails that file, also on the file systems that can't share
// (ext4, tmpfs: as any user); --reflink=never shares none.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

constexpr long long big_size = 64LL << 20;
// What a copy that shares its source's blocks may still take: metadata, far below the data.
constexpr long long slack = 8LL << 20;

struct Place {
    const char* fs;    // btrfs or xfs
    const char* mkfs;  // the command that makes it
    const char* far;   // the other place in the same file system: "bind" (another mount), "subvolume"
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.fs << " with " << p.far; }

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The file system's blocks in use, in bytes, after its pending changes are written.
long long used_bytes(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    struct statfs sf;
    const bool ok = ::syncfs(fd) == 0 && ::fstatfs(fd, &sf) == 0;
    ::close(fd);
    return ok ? static_cast<long long>(sf.f_blocks - sf.f_bfree) * sf.f_bsize : -1;
}

// The bytes of a file's extents, and those of them marked shared with another file (FIEMAP).
struct Sharing {
    long long mapped = 0;
    long long shared = 0;
    int err = 0;
};

Sharing sharing(const std::string& path) {
    Sharing s;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {0, 0, errno};
    constexpr unsigned batch = 64;
    std::vector<char> buf(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    auto* fm = reinterpret_cast<fiemap*>(buf.data());
    for (unsigned long long at = 0;;) {
        std::memset(buf.data(), 0, buf.size());
        fm->fm_start = at;
        fm->fm_length = FIEMAP_MAX_OFFSET - at;
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0) {
            s.err = errno;
            break;
        }
        bool last = fm->fm_mapped_extents == 0;
        for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
            const fiemap_extent& e = fm->fm_extents[i];
            s.mapped += static_cast<long long>(e.fe_length);
            if (e.fe_flags & FIEMAP_EXTENT_SHARED) s.shared += static_cast<long long>(e.fe_length);
            at = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last) break;
    }
    ::close(fd);
    return s;
}

// A loop-mounted image of a fresh file system at m/, with `far` a directory of
// the same file system that a rename or a link from m/ can't reach: m/far
// mounted once more at far/, or a btrfs subvolume m/far. Unmounted, and the
// image removed, whatever the test did.
class Reflink : public ::testing::TestWithParam<Place> {
protected:
    Scratch s;
    std::string m = s.path("m");
    std::string far;
    bool mounted = false;
    bool bound = false;

    std::string p(const std::string& rel) const { return m + "/" + rel; }

    // The image's mounts are for the runs after them: made where the test lives.
    static Options host_mounts() {
        Options o;
        o.host_mounts = true;
        return o;
    }

    void SetUp() override {
        const Place& pl = GetParam();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make and mount a file system image (mount -o loop)";
        const Result have = sh(s.dir(), std::string("command -v ") + pl.mkfs);
        if (have.status != 0) GTEST_SKIP() << "needs " << pl.mkfs << " to make a " << pl.fs << " image";
        make_dir(m);
        write_file(s.path("img"), "", 0600);
        ASSERT_EQ(::truncate(s.path("img").c_str(), 512LL << 20), 0) << std::strerror(errno);  // sparse
        const Result made = sh(s.dir(), std::string(pl.mkfs) + " -q img 2>&1 >/dev/null");
        if (made.status != 0) GTEST_SKIP() << pl.mkfs << " failed: " << first_line(made.out + made.err);
        const Result mount = sh(s.dir(), "mount -o loop img m", host_mounts());
        if (mount.status != 0)
            GTEST_SKIP() << "can't mount a " << pl.fs << " image: " << first_line(mount.err);
        mounted = true;
        if (std::string(pl.far) == "subvolume") {
            const Result sub = sh(s.dir(), "btrfs -q subvolume create m/far");
            ASSERT_EQ(sub.status, 0) << sub.err;
            far = p("far");
        } else {
            make_dir(p("far"));
            far = s.path("far");
            make_dir(far);
            const Result bind = sh(s.dir(), "mount --bind m/far far", host_mounts());
            ASSERT_EQ(bind.status, 0) << bind.err;
            bound = true;
        }
    }

    void TearDown() override {
        // A lazy unmount where something still holds the file system open.
        if (bound) sh(s.dir(), "umount far || umount -l far", host_mounts());
        if (mounted) sh(s.dir(), "umount m || umount -l m", host_mounts());
    }

    // A file of big_size bytes that differ from block to block.
    void write_big(const std::string& path) { write_file(path, pattern(static_cast<size_t>(big_size), 7)); }

    // Expects none of the file's data to be shared with another file.
    void expect_unshared(const std::string& path) {
        const Sharing sh = sharing(path);
        if (sh.err == EOPNOTSUPP) return;
        ASSERT_EQ(sh.err, 0) << path << ": " << std::strerror(sh.err);
        EXPECT_GE(sh.mapped, big_size) << path;
        EXPECT_EQ(sh.shared, 0) << path << ": " << sh.shared << " bytes shared";
    }

    // Expects every byte of the file's data to be in extents shared with another file.
    void expect_shared(const std::string& path) {
        const Sharing sh = sharing(path);
        if (sh.err == EOPNOTSUPP) return;  // no extent map here: the space used tells alone
        ASSERT_EQ(sh.err, 0) << path << ": " << std::strerror(sh.err);
        EXPECT_GE(sh.mapped, big_size) << path;
        EXPECT_EQ(sh.shared, sh.mapped)
            << path << ": " << sh.shared << " of " << sh.mapped << " bytes shared";
    }
};

TEST_P(Reflink, CopiesOfAFileAndOfATreeShareTheSourcesBlocks) {
    write_big(p("big"));
    make_dir(p("d"));
    make_dir(p("d/sub"));
    write_big(p("d/sub/big"));
    write_file(p("d/small"), "small\n");
    make_dir(p("e"));
    make_dir(p("j"));
    const long long before = used_bytes(m);
    ASSERT_GT(before, 2 * big_size);

    struct Case {
        std::vector<std::string> args;
        std::string copy;  // the copy of a big file it makes
    };
    const std::vector<Case> cases = {
        {{"big", "copy"}, p("copy")},
        {{"-r", "d", "e"}, p("e/d/sub/big")},              // into the directory e
        {{"--jobs=4", "-r", "d", "j"}, p("j/d/sub/big")},  // the walk's workers
        {{"big", far + "/copy"}, far + "/copy"},           // where a rename or link would be refused
    };
    long long grown = 0;
    for (const Case& c : cases) {
        const Result r = run(m, "cp", c.args);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(read_file(c.copy), read_file(p("big"))) << c.copy;
        expect_shared(c.copy);
        const long long now = used_bytes(m);
        EXPECT_LT(now - before - grown, slack) << c.copy << " took " << (now - before - grown) << " bytes";
        grown = now - before;
    }
    EXPECT_EQ(read_file(p("e/d/small")), "small\n");
    EXPECT_EQ(read_file(p("j/d/small")), "small\n");
}

TEST_P(Reflink, MovesAndLinksThatMustCopyShareTheSourcesBlocks) {
    make_dir(p("d"));
    write_big(p("d/big"));
    write_big(p("lone"));
    // A clone of the file the move takes away, so that its blocks stay in use
    // and a copy that shares them shows as shared.
    {
        const int src = ::open(p("d/big").c_str(), O_RDONLY);
        const int dst = ::open(p("keep").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(src, 0);
        ASSERT_GE(dst, 0);
        const int cloned = ::ioctl(dst, FICLONE, src);
        const int e = errno;
        ::close(src);
        ::close(dst);
        ASSERT_EQ(cloned, 0) << "FICLONE: " << std::strerror(e);
    }
    const std::string data = read_file(p("keep"));
    const long long before = used_bytes(m);

    const Result mv = run(m, "mv", {"-r", "d", far});
    ASSERT_EQ(mv.status, 0) << mv.err;
    EXPECT_FALSE(exists(p("d")));
    EXPECT_EQ(read_file(far + "/d/big"), data);
    expect_shared(far + "/d/big");
    const long long moved = used_bytes(m);
    EXPECT_LT(moved - before, slack) << "the move took " << (moved - before) << " bytes";

    const Result lc = run(m, "lc", {"lone", far + "/lone"});
    ASSERT_EQ(lc.status, 0) << lc.err;
    struct stat a, b;
    ASSERT_EQ(::stat(p("lone").c_str(), &a), 0);
    ASSERT_EQ(::stat((far + "/lone").c_str(), &b), 0);
    EXPECT_EQ(a.st_nlink, 1u) << "lc made a link where none can be";
    EXPECT_EQ(read_file(far + "/lone"), read_file(p("lone")));
    expect_shared(far + "/lone");
    EXPECT_LT(used_bytes(m) - moved, slack) << "lc's copy took " << (used_bytes(m) - moved) << " bytes";
}

// --reflink=always shares the blocks of every file it copies, the direct way of
// the walk's workers too, and lc's where no link can be made; where the kernel
// won't (off the image) that file fails with its errno and a line, and the rest goes on.
TEST_P(Reflink, AlwaysSharesTheBlocksOrFailsThatFile) {
    write_big(p("big"));
    make_dir(p("d"));
    make_dir(p("d/sub"));
    write_big(p("d/sub/big"));
    write_file(p("d/small"), "small\n");
    make_dir(p("j"));
    const long long before = used_bytes(m);

    Result r = run(m, "cp", {"--reflink=always", "big", "copy"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_shared(p("copy"));
    r = run(m, "cp", {"--reflink", "--jobs=4", "-r", "d", "j"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_shared(p("j/d/sub/big"));
    EXPECT_EQ(read_file(p("j/d/small")), "small\n");
    r = run(m, "lc", {"--reflink=always", "big", far + "/lone"});  // where no link can be made
    ASSERT_EQ(r.status, 0) << r.err;
    expect_shared(far + "/lone");
    EXPECT_LT(used_bytes(m) - before, slack);
    // Off the image (another file system): the other files are copied all the same.
    make_dir(s.path("off"));
    r = run(m, "cp", {"--reflink=always", "big", "d/small", s.path("off")});
    EXPECT_EQ(r.status, EXDEV) << r.err;
    EXPECT_EQ(r.err, "cp: Can't make \"" + s.path("off") + "/big\" share the blocks of \"big\"" +
                         clitest::errsuffix(EXDEV) + "\ncp: Can't make \"" + s.path("off") +
                         "/small\" share the blocks of \"d/small\"" + clitest::errsuffix(EXDEV) + "\n");
}

// --reflink=never: every copy has blocks of its own, where the kernel's copy would share them.
TEST_P(Reflink, NeverSharesTheBlocks) {
    write_big(p("big"));
    make_dir(p("d"));
    write_big(p("d/big"));
    make_dir(p("j"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string copy;
    };
    const std::vector<Case> cases = {
        {"cp", {"--reflink=never", "big", "copy"}, p("copy")},
        {"cp", {"--reflink=never", "--jobs=4", "-r", "d", "j"}, p("j/d/big")},  // the direct way
        {"lc", {"--reflink=never", "big", far + "/lone"}, far + "/lone"},
        {"cp", {"--reflink=never", "big", far + "/copy"}, far + "/copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy);
        const long long before = used_bytes(m);
        const Result r = run(m, c.name, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(c.copy), read_file(p("big")));
        expect_unshared(c.copy);
        EXPECT_GE(used_bytes(m) - before, big_size - slack);
    }
}

INSTANTIATE_TEST_SUITE_P(CopyOnWrite, Reflink,
                         ::testing::Values(Place{"btrfs", "mkfs.btrfs", "bind"},
                                           Place{"btrfs", "mkfs.btrfs", "subvolume"},
                                           Place{"xfs", "mkfs.xfs", "bind"}),
                         [](const ::testing::TestParamInfo<Place>& i) {
                             return std::string(i.param.fs) + "_" + i.param.far;
                         });

// Where the file system can't share blocks at all, --reflink=always fails
// every file with EOPNOTSUPP and a line (a walk goes on with the rest), and
// never copies as ever. A value that is none is refused before anything is made.
TEST(ReflinkOption, AlwaysFailsWhereBlocksCantBeSharedAndNeverCopies) {
    Scratch s;
    const clitest::OtherFs other;
    std::vector<std::string> places = {s.dir()};
    if (other.why().empty()) places.push_back(clitest::make_unique_dir(other.dir(), "tulk-reflink"));
    for (const std::string& dir : places) {
        SCOPED_TRACE(dir);
        struct statfs sf;
        ASSERT_EQ(::statfs(dir.c_str(), &sf), 0);
        if (sf.f_type != EXT4_SUPER_MAGIC && sf.f_type != TMPFS_MAGIC) continue;  // it may share them
        write_file(dir + "/f", "data\n");
        make_dir(dir + "/d");
        write_file(dir + "/d/a", "A");
        write_file(dir + "/d/b", "B");
        make_dir(dir + "/e");
        Result r = run(dir, "cp", {"--reflink=always", "f", "g"});
        EXPECT_EQ(r.status, EOPNOTSUPP);
        EXPECT_EQ(r.err,
                  "cp: Can't make \"g\" share the blocks of \"f\"" + clitest::errsuffix(EOPNOTSUPP) + "\n");
        r = run(dir, "cp", {"--reflink", "--jobs=2", "-r", "d", "e"});
        EXPECT_EQ(r.status, EOPNOTSUPP);
        EXPECT_TRUE(r.err.find("share the blocks of \"d/a\"") != std::string::npos) << r.err;
        EXPECT_TRUE(r.err.find("share the blocks of \"d/b\"") != std::string::npos) << r.err;
        r = run(dir, "lc", {"-s", "--reflink=always", "f", "h"});  // a link is no copy
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* when : {"never", "auto"}) {
            r = run(dir, "cp", {std::string("--reflink=") + when, "f", "g"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir + "/g"), "data\n");
        }
        for (const std::string bad : {"--reflink=", "--reflink=sometimes", "--reflink=Always"}) {
            r = run(dir, "cp", {bad, "f", "new"});
            EXPECT_EQ(r.status, EINVAL) << bad;
            EXPECT_EQ(r.err.rfind("cp: Not auto, always or never in \"" + bad + "\"\nUsage: cp ", 0), 0u)
                << r.err;
            EXPECT_FALSE(exists(dir + "/new"));
        }
        r = run(dir, "mv", {"--reflink", "f", "new"});  // a move's copy shares where it can
        EXPECT_EQ(r.status, EINVAL);
        EXPECT_TRUE(exists(dir + "/f"));
        if (dir != s.dir()) clitest::remove_tree(dir);
    }
    // A pipe is on a file system of its own: no blocks to share with any file.
    const Result piped = clitest::sh(s.dir(), "echo hi | \"$B/cp\" --reflink=always /dev/stdin p");
    EXPECT_EQ(piped.status, EXDEV) << piped.err;
    EXPECT_EQ(piped.err,
              "cp: Can't make \"p\" share the blocks of \"/dev/stdin\"" + clitest::errsuffix(EXDEV) + "\n");
}

}  // namespace
