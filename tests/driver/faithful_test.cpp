// Moves between file systems keep the file as it was, kind, text, mode, times,
// owner and data; a move killed half way never leaves a part under the target's
// name; copies end at the size their source had, keep holes, never write through
// a dangling link, and keep with -p what they say.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

// What a test compares of a file: its kind, mode, times, owner, and the text or data.
struct Kept {
    mode_t kind = 0;
    mode_t mode = 0;
    long long mtime_ns = 0;
    uid_t uid = 0;
    std::string what;  // a link's text, a regular file's data, a device's numbers
    bool operator==(const Kept&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Kept& k) {
    return o << "kind " << std::oct << k.kind << " mode " << k.mode << std::dec << " mtime " << k.mtime_ns
             << " uid " << k.uid << " [" << k.what.substr(0, 40) << "]";
}

Kept kept(const std::string& path) {
    struct stat st;
    Kept k;
    if (::lstat(path.c_str(), &st) != 0) return k;
    k.kind = st.st_mode & S_IFMT;
    k.mode = S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777;
    k.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    k.uid = st.st_uid;
    if (S_ISLNK(st.st_mode)) {
        char text[256];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        k.what.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        k.what = read_file(path);
    } else if (S_ISCHR(st.st_mode)) {
        k.what = std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    }
    return k;
}

// Gives a name a time of 2001 (to the nanosecond) without following a link.
void age(const std::string& path) {
    const struct timespec t[2] = {{978307200, 111111111}, {978307201, 222222222}};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

using Faithful = ScratchTest;

// Every kind of file, named by a move and met by mv -r: afterwards the target is
// what the source was, and the source is gone.
TEST_F(Faithful, MovesAcrossFileSystemsKeepEveryKindAsItWas) {
    OtherFs far;
    SKIP_IF(far.why());
    const bool root = ::geteuid() == 0;
    struct Kind {
        const char* name;
        bool (*make)(const std::string& path);
    };
    const std::vector<Kind> kinds = {
        {"regular",
         [](const std::string& p) {
             write_file(p, pattern(70000, 1), 0777);
             return true;
         }},
        {"empty",
         [](const std::string& p) {
             write_file(p, "", 0600);
             return true;
         }},
        {"sparse",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
             const bool ok =
                 fd >= 0 && ::pwrite(fd, "data", 4, 8 << 20) == 4 && ::ftruncate(fd, 16 << 20) == 0;
             if (fd >= 0) ::close(fd);
             return ok;
         }},
        {"link", [](const std::string& p) { return ::symlink("some/where else", p.c_str()) == 0; }},
        {"dangling", [](const std::string& p) { return ::symlink("missing", p.c_str()) == 0; }},
        {"dirlink", [](const std::string& p) { return ::symlink("/", p.c_str()) == 0; }},
        {"fifo", [](const std::string& p) { return make_fifo(p); }},
        {"socket", [](const std::string& p) { return make_socket(p); }},
        {"device",
         [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0; }},
    };
    for (const bool walk : {false, true}) {
        make_dir(p("tree"));
        std::vector<std::pair<std::string, Kept>> before;
        for (const Kind& k : kinds) {
            if (std::string(k.name) == "device" && !root) continue;  // mknod of a device needs root
            const std::string at = p("tree/") + k.name;
            ASSERT_TRUE(k.make(at)) << k.name;
            if (root) ::lchown(at.c_str(), 65534, 65534);
            age(at);
            before.emplace_back(k.name, kept(at));
        }
        age(p("tree"));
        ::chmod(p("tree").c_str(), 0751);
        const Kept dir = kept(p("tree"));
        Result r;
        if (walk) {
            r = run(s.dir(), "mv", {"-r", "tree", far.dir()});
        } else {
            make_dir(far.path("tree"));
            std::vector<std::string> args;
            for (const auto& [name, k] : before) args.push_back("tree/" + name);
            args.push_back(far.path("tree"));
            r = run(s.dir(), "mv", args);
        }
        const char* how = walk ? "mv -r" : "mv";
        EXPECT_EQ(r.status, 0) << how << ": " << r.err;
        for (const auto& [name, k] : before) {
            EXPECT_EQ(kept(far.path("tree/" + name)), k) << how << " " << name;
            EXPECT_FALSE(exists(p("tree/" + name))) << how << " " << name;
        }
        if (walk) {
            EXPECT_EQ(kept(far.path("tree")), dir) << "the directory mv -r made";
            EXPECT_FALSE(exists(p("tree")));
        }
        struct stat st;
        ASSERT_EQ(::stat(far.path("tree/sparse").c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << how << ": the holes stay holes";
        remove_tree(p("tree"));
        remove_tree(far.path("tree"));
    }
}

// Writing a file's data clears its set-id bits for a writer without the right to
// keep them: a move by the file's owner must give them back after the data.
TEST_F(Faithful, AMoveByItsOwnerKeepsSetIdBitsThatTheWriteCleared) {
    OtherFs far;
    SKIP_IF(far.why());
    SKIP_IF(why_not_unprivileged());
    Options as_owner;
    as_owner.unprivileged = true;
    const bool root = ::geteuid() == 0;
    for (const std::string& dir : {s.dir(), far.dir()}) {
        if (root) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
    }
    for (const mode_t mode : {04755, 02750, 06711}) {
        write_file(p("f"), "data\n", 0600);
        if (root) {
            ASSERT_EQ(::chown(p("f").c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(p("f").c_str(), mode), 0);
        const Kept before = kept(p("f"));
        const Result r = run(s.dir(), "mv", {"f", far.path("f")}, as_owner);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kept(far.path("f")), before) << std::oct << mode;
        ::unlink(far.path("f").c_str());
    }
}

// A set-user-id bit goes with its owner and a set-group-id bit with its group:
// a copy that did not keep them (every copy without -p) has neither, so root's
// copy of another user's program is no set-user-id root program.
TEST_F(Faithful, ACopyKeepsSetIdBitsOnlyWithTheOwnerItKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
    OtherFs far;
    SKIP_IF(far.why());
    make_dir(p("d"));
    make_dir(p("dst"));
    for (const char* f : {"p", "d/p", "mine"}) {
        write_file(p(f), "#!/bin/sh\nid\n");
        if (std::string(f) != "mine") {
            ASSERT_EQ(::chown(p(f).c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(p(f).c_str(), 06755), 0);
    }
    struct Case {
        const char* op;
        std::vector<std::string> args;
        std::string made;
        mode_t mode;
        uid_t uid;
    };
    const Case cases[] = {
        {"cp", {"p", "q"}, p("q"), 0755, 0},
        {"cp", {"mine", "mine2"}, p("mine2"), 0755, 0},  // the same owner, but not kept
        {"cp", {"-r", "d", "dst"}, p("dst/d/p"), 0755, 0},
        {"lc", {"p", far.path("q")}, far.path("q"), 0755, 0},  // another file system: a copy
        {"cp", {"-p", "p", "kept"}, p("kept"), 06755, 65534},
    };
    for (const Case& c : cases) {
        const Result r = run(s.dir(), c.op, c.args);
        struct stat st;
        ASSERT_EQ(::lstat(c.made.c_str(), &st), 0) << c.op << " " << c.args.front() << "\n" << r.err;
        EXPECT_EQ(st.st_mode & 07777, c.mode)
            << c.op << " " << c.args.front() << " made " << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, c.uid) << c.made;
    }
}

// The set-group-id bit goes with the group, not the owner: a user's cp -p of
// its own file whose group it can't give (not one of its groups) keeps the
// owner but drops that bit, and keeps the set-user-id bit with the owner.
TEST_F(Faithful, ACopyByItsOwnerDropsTheSetGroupIdBitOfAGroupItCannotGive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a user's file a group that user is not in";
    SKIP_IF(why_not_unprivileged());
    ASSERT_EQ(::chown(s.dir().c_str(), 65534, 65534), 0);
    struct Case {
        mode_t mode, kept;
    };
    const Case cases[] = {{02755, 0755}, {06755, 04755}, {02710, 0710}};
    for (const Case& c : cases) {
        write_file(p("f"), "#!/bin/sh\nid\n");
        ASSERT_EQ(::chown(p("f").c_str(), 65534, 0), 0);
        ASSERT_EQ(::chmod(p("f").c_str(), c.mode), 0);
        Options as_owner;
        as_owner.unprivileged = true;
        const Result r = run(s.dir(), "cp", {"-p", "f", "g"}, as_owner);
        struct stat st;
        ASSERT_EQ(::lstat(p("g").c_str(), &st), 0) << r.err;
        EXPECT_EQ(st.st_mode & 07777, c.kept) << std::oct << c.mode << " made " << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        ::unlink(p("f").c_str());
        ::unlink(p("g").c_str());
    }
}

// A target that is a symbolic link is replaced by the move, never written through.
TEST_F(Faithful, AMoveReplacesATargetLinkAndWritesNothingThroughIt) {
    OtherFs far;
    SKIP_IF(far.why());
    write_file(p("outside"), "outside stays\n");
    write_file(far.path("f"), "moved\n");
    ASSERT_EQ(::symlink(p("outside").c_str(), p("t").c_str()), 0);
    auto r = run(s.dir(), "mv", {far.path("f"), "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(is_symlink(p("t")));
    EXPECT_EQ(read_file(p("t")), "moved\n");
    EXPECT_EQ(read_file(p("outside")), "outside stays\n");
}

// Killed at any moment, a move across file systems leaves the old target or the
// whole new one under the target's name, and the source whole until the end.
TEST_F(Faithful, AMoveKilledHalfWayNeverLeavesAPartUnderTheTargetsName) {
    OtherFs far;
    SKIP_IF(far.why());
    const std::string data = pattern(32 << 20, 7);
    for (int n = 0; n < 24; ++n) {
        write_file(far.path("f"), data);
        write_file(p("t"), "old target\n");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string bin = std::string(TULK_BIN).substr(0, std::string(TULK_BIN).rfind('/')) + "/mv";
            ::execl(bin.c_str(), "mv", far.path("f").c_str(), p("t").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 * n));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::string t = read_file(p("t"));
        EXPECT_TRUE(t == "old target\n" || t == data) << "run " << n << ": " << t.size() << " bytes";
        EXPECT_TRUE(!exists(far.path("f")) ? t == data : read_file(far.path("f")) == data) << "run " << n;
        // Nothing partial beside it either: a kill between naming the new file and
        // the rename over the target may leave it whole under its hidden name.
        for (const auto& e : std::filesystem::directory_iterator(s.dir())) {
            if (e.path().filename().string().rfind(".t.", 0) != 0) continue;
            EXPECT_EQ(read_file(e.path().string()), data) << "run " << n << ": " << e.path();
            ::unlink(e.path().c_str());
        }
    }
}

TEST_F(Faithful, ACopyEndsAtTheSizeItsSourceHadAndKeepsHoles) {
    // A source that keeps growing while it is copied: the copy ends.
    const std::string big = pattern(16 << 20, 9);
    write_file(p("grows"), big);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(p("grows").c_str(), O_WRONLY | O_APPEND);
        for (;;) {
            if (::write(fd, big.data(), 64 << 10) < 0) _exit(0);
            ::usleep(1000);
        }
    }
    for (const char* level : {"%V1", "%D5s,1"}) {
        ::unlink(p("copy").c_str());
        Options o;
        o.timeout_sec = 30;
        auto r = run(s.dir(), "cp", {level, "grows", "copy"}, o);
        EXPECT_EQ(r.status, 0) << level << ": " << r.err.substr(0, 300);
        struct stat st;
        ASSERT_EQ(::stat(p("copy").c_str(), &st), 0);
        EXPECT_GE(st.st_size, static_cast<off_t>(big.size())) << level;
        EXPECT_EQ(read_file(p("copy")).substr(0, big.size()), big) << level;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // A sparse source keeps its holes, in the kernel's copy and in the traced loop.
    const int fd = ::open(p("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 32 << 20), 6);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
    struct stat src;
    ASSERT_EQ(::stat(p("sparse").c_str(), &src), 0);
    for (const char* level : {"%V1", "%D5s,1"}) {
        ::unlink(p("holes").c_str());
        auto r = run(s.dir(), "cp", {level, "sparse", "holes"});
        EXPECT_EQ(r.status, 0) << level << ": " << r.err.substr(0, 300);
        struct stat st;
        ASSERT_EQ(::stat(p("holes").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, src.st_size) << level;
        EXPECT_LE(st.st_blocks, src.st_blocks) << level;
        char head[4], middle[6];
        const int h = ::open(p("holes").c_str(), O_RDONLY);
        EXPECT_EQ(::pread(h, head, 4, 0), 4);
        EXPECT_EQ(::pread(h, middle, 6, 32 << 20), 6);
        ::close(h);
        EXPECT_EQ(std::string(head, 4) + std::string(middle, 6), "headmiddle") << level;
    }
}

// A source that shrank after its status was read (here while cp -i waits at its
// prompt) gives a copy of its new size, never one padded to the old: dense or
// sparse, in the kernel's copy and in the traced loop.
TEST_F(Faithful, ASourceThatShrankGivesACopyOfItsNewSize) {
    const off_t now = (1 << 20) + 100;
    for (const char* kind : {"dense", "sparse"}) {
        for (const char* level : {"%V1", "%D5s,1"}) {
            write_file(p("t"), "old target\n");
            const int fd = ::open(p("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::string data = pattern(static_cast<size_t>(now), 5);
            ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
            if (std::string(kind) == "sparse") {
                ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
            } else {
                const std::string more = pattern(2 << 20, 6);
                ASSERT_EQ(::pwrite(fd, more.data(), more.size(), now), static_cast<ssize_t>(more.size()));
            }
            ::close(fd);
            const auto r = clitest::sh(s.dir(), "(sleep 1; truncate -s " + std::to_string(now) +
                                                    " src; echo y) | \"$B/cp\" -i " + level + " src t");
            EXPECT_EQ(r.status, 0) << kind << " " << level << ": " << r.err.substr(0, 300);
            EXPECT_EQ(r.out, "Overwrite t? ") << kind << " " << level;
            struct stat st;
            ASSERT_EQ(::stat(p("t").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, now) << kind << " " << level;
            EXPECT_TRUE(read_file(p("t")) == data) << kind << " " << level;
        }
    }
}

TEST_F(Faithful, NoCopyWritesThroughADanglingLink) {
    write_file(p("f"), "data\n");
    make_dir(p("d"));
    ASSERT_EQ(::symlink("../elsewhere", p("d/t").c_str()), 0);
    // With the open in the trace the name is asked first; without, the open makes sure.
    for (const char* name : {"cp", "lc"}) {
        for (const std::string trace : {"%V1", "%V6s,"}) {
            auto r = run(s.dir(), name, {trace, "f", "d/t"});
            EXPECT_EQ(r.status, EEXIST) << name << " " << trace << ": " << r.err;
            EXPECT_NE(r.err.find("Won't write through the dangling symbolic link \"d/t\""), std::string::npos)
                << name << " " << trace << ": " << r.err;
            EXPECT_FALSE(exists(p("elsewhere"))) << name << " " << trace;
            EXPECT_TRUE(is_symlink(p("d/t"))) << name << " " << trace;
        }
    }
    // A link to a file that is there is written through, as a copy always has.
    write_file(p("there"), "old\n");
    ASSERT_EQ(::symlink("there", p("tl").c_str()), 0);
    auto r = run(s.dir(), "cp", {"f", "tl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("there")), "data\n");
}

TEST_F(Faithful, CopyRecursivePreservingKeepsFilesAndDirectories) {
    make_dir(p("src/sub"));
    write_file(p("src/sub/f"), "f\n", 0604);
    ASSERT_TRUE(make_fifo(p("src/fifo")));
    for (const char* at : {"src/sub/f", "src/fifo", "src/sub", "src"}) age(p(at));
    ::chmod(p("src/sub").c_str(), 0705);
    const Kept f = kept(p("src/sub/f")), sub = kept(p("src/sub")), top = kept(p("src"));
    make_dir(p("dst"));
    Options o;
    o.timeout_sec = 20;  // a FIFO read instead of made anew would wait for a writer
    auto r = run(s.dir(), "cp", {"-rp", "src", "dst"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept(p("dst/src/sub/f")), f);
    EXPECT_EQ(kept(p("dst/src/sub")), sub);
    EXPECT_EQ(kept(p("dst/src")), top);
    struct stat st;
    ASSERT_EQ(::lstat(p("dst/src/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
