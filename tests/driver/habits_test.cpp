// The letters and words a user of the system's cp, mv, ln and rm types by
// habit: what each leaves on disk, against the system's own command on the
// same tree where the two mean the same.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using clitest::exists;
using clitest::make_dir;
using clitest::read_file;
using clitest::Result;
using clitest::run;
using clitest::Scratch;
using clitest::write_file;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every entry below dir: a file's data, "d" for a directory, "-> text" for a
// link (never followed: a link may lead back into itself).
void tree_into(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& got) {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/" + rel)) {
        const std::string name =
            rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
        struct stat st;
        ::lstat(e.path().c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            got[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            got[name] = "d";
            tree_into(dir, name, got);
        } else {
            got[name] = read_file(e.path());
        }
    }
}
std::map<std::string, std::string> tree_of(const std::string& dir) {
    std::map<std::string, std::string> got;
    tree_into(dir, "", got);
    return got;
}

// The system's own command of that name, or "" where the one found is tulk.
std::string peer(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) != 0) continue;
        const std::string real = std::filesystem::canonical(path).filename();
        return real == "tulk" ? "" : path;
    }
    return "";
}

// A command run by tulk and by the system's command, each on a tree of its own.
struct Both {
    Result ours, theirs;
    std::map<std::string, std::string> our_tree, their_tree;
};

// The quoted words of a shell command line.
std::string words(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += " '" + a + "'";
    return line;
}

Both both(const std::function<void(const std::string&)>& make, const std::string& name,
          const std::vector<std::string>& args, const std::vector<std::string>& peer_args) {
    Both b;
    Scratch ours, theirs;
    make(ours.dir());
    make(theirs.dir());
    b.ours = run(ours.dir(), name, args);
    b.theirs = clitest::sh(theirs.dir(), peer(name) + words(peer_args));
    b.our_tree = tree_of(ours.dir());
    b.their_tree = tree_of(theirs.dir());
    return b;
}

#define NEED_PEER(name) \
    if (peer(name).empty()) GTEST_SKIP() << "no system " << name << " to compare with"

class Habits : public ::testing::Test {
protected:
    Scratch s;
    std::string p(const std::string& rel) const { return s.path(rel); }
};

// Two files, a directory d with one of the names, an empty directory e, a
// directory src with a file.
void small_tree(const std::string& dir) {
    write_file(dir + "/a", "A");
    write_file(dir + "/b", "B");
    make_dir(dir + "/d");
    write_file(dir + "/d/a", "old A");
    make_dir(dir + "/e");
    make_dir(dir + "/src");
    write_file(dir + "/src/f", "F");
}

// -u leaves a newer target alone and replaces an older one; -v says what it did.
TEST_F(Habits, UpdateAndVerboseLettersDoWhatThePeersDo) {
    for (const char* name : {"cp", "mv"}) {
        SCOPED_TRACE(name);
        NEED_PEER(name);
        auto make = [](const std::string& dir) {
            write_file(dir + "/old", "old");
            write_file(dir + "/new", "new");
            write_file(dir + "/older", "older");
            const struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
            ::utimensat(AT_FDCWD, (dir + "/old").c_str(), past, 0);
            const struct timespec older[2] = {{900000, 0}, {900000, 0}};
            ::utimensat(AT_FDCWD, (dir + "/older").c_str(), older, 0);
        };
        // old onto new: new stays; old onto older: older is replaced.
        for (const auto& [src, dst] : {std::pair{"old", "new"}, std::pair{"old", "older"}}) {
            const Both b = both(make, name, {"-uv", src, dst}, {"-u", src, dst});
            EXPECT_EQ(b.ours.status, 0) << b.ours.err;
            EXPECT_EQ(b.theirs.status, 0) << b.theirs.err;
            EXPECT_EQ(b.our_tree, b.their_tree) << src << " " << dst;
            EXPECT_EQ(b.ours.out.empty(), std::string(dst) == "new") << b.ours.out;
        }
    }
}

// -t DIR takes every file argument as a source; -T takes the second of two as
// the target itself. The same trees as the peers', and failure where they fail.
TEST_F(Habits, TargetDirectoryAndNoTargetDirectoryLeaveWhatThePeersLeave) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool fails;
        std::vector<std::string> peer_args{};  // where the peer's differ (its mv takes no -r)
    };
    const Case cases[] = {
        {"cp", {"-t", "e", "a", "b"}, false},
        {"cp", {"--target-directory=e", "a", "b"}, false},
        {"cp", {"-te", "a"}, false},
        {"mv", {"-t", "e", "a", "b"}, false},
        {"mv", {"a", "b", "--target-directory", "e"}, false},
        {"ln", {"-t", "e", "a", "b"}, false},
        {"ln", {"-s", "-t", "e", "../a"}, false},
        {"cp", {"-r", "-t", "e", "src", "a"}, false},
        {"cp", {"-t", "missing", "a"}, true},
        {"cp", {"-t", "a", "b"}, true},  // a file is no target directory
        {"mv", {"-t", "a", "b"}, true},
        {"cp", {"-T", "a", "b"}, false},
        {"cp", {"-T", "a", "e"}, true},     // a directory where a file is needed
        {"mv", {"-T", "src", "e"}, false},  // the directory takes the empty one's place
        {"mv", {"-T", "src", "d"}, true},   // ... not one with entries
        {"mv", {"-T", "a", "new"}, false},
        {"mv", {"-rT", "src", "new"}, false, {"-T", "src", "new"}},  // renamed, not walked into new/src
        {"cp", {"-rT", "src", "e"}, false},  // its entries go into the directory itself
        {"ln", {"-sT", "a", "e"}, true},
        {"cp", {"-T", "a", "b", "e"}, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.name) + words(c.args);
        SCOPED_TRACE(what);
        NEED_PEER(c.name);
        const Both b = both(small_tree, c.name, c.args, c.peer_args.empty() ? c.args : c.peer_args);
        EXPECT_EQ(b.ours.status != 0, c.fails) << b.ours.err;
        EXPECT_EQ(b.theirs.status != 0, c.fails) << b.theirs.err;
        EXPECT_EQ(b.our_tree, b.their_tree);
    }
}

// What -t and -T refuse is refused before anything is touched, with a line.
TEST_F(Habits, TargetOptionsThatMakeNoCommandTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {{"-t"}, 255, "cp: No directory given to \"-t\"\n"},
        {{"a", "--target-directory"}, 255, "cp: No directory given to \"--target-directory\"\n"},
        {{"-t", "e", "-T", "a", "b"}, EINVAL, "cp: -t and -T don't go together\n"},
        {{"-T", "a", "b", "e"}, 255, "cp: -T takes exactly two files, a source and its target\n"},
        {{"-t", "missing", "a", "b"}, 255, "cp: Target \"missing\" is not a directory\n"},
        {{"-t", "e"}, 255, "Usage: cp"},
        {{"-rT", "src", "new"},
         255,
         "cp: -T copies a directory into a directory that is there: mkdir \"new\" first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words(c.args));
        Scratch here;
        small_tree(here.dir());
        const auto before = tree_of(here.dir());
        const Result r = run(here.dir(), "cp", c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_TRUE(has(r.err, "\nUsage: cp ") || has(r.err.substr(0, 10), "Usage: cp")) << r.err;
        EXPECT_EQ(tree_of(here.dir()), before);
    }
}

// ln -n: a last argument that is a link to a directory is a name, not a
// directory to enter. Without -n the new link goes into that directory.
TEST_F(Habits, LinkNoDereferenceNeverPutsALinkInsideTheLinkedDirectory) {
    NEED_PEER("ln");
    auto make = [](const std::string& dir) {
        make_dir(dir + "/v1");
        make_dir(dir + "/v2");
        ASSERT_EQ(::symlink("v1", (dir + "/cur").c_str()), 0);
    };
    // The name exists: both refuse, and nothing appears in v1.
    for (const char* letters : {"-sn", "-sfn"}) {
        SCOPED_TRACE(letters);
        Both b = both(make, "ln", {letters, "v2", "cur"}, {"-sn", "v2", "cur"});
        EXPECT_EQ(b.ours.status, EEXIST) << b.ours.err;
        EXPECT_NE(b.theirs.status, 0);
        EXPECT_EQ(b.our_tree, b.their_tree);
        EXPECT_EQ(b.our_tree.count("v1/v2"), 0u);
    }
    Both b = both(make, "ln", {"--no-dereference", "-s", "v2", "cur"}, {"-sn", "v2", "cur"});
    EXPECT_EQ(b.our_tree, b.their_tree);
    // Without -n the link goes inside, as the peer puts it.
    b = both(make, "ln", {"-s", "v2", "cur"}, {"-s", "v2", "cur"});
    EXPECT_EQ(b.ours.status, 0) << b.ours.err;
    EXPECT_EQ(b.our_tree, b.their_tree);
    EXPECT_EQ(b.our_tree["v1/v2"], "-> v2");

    // With backups on, the link moves to its backup name and the new one takes its place,
    // as the peer's ln -sfn leaves cur; lc -n as ln -n.
    for (const char* name : {"LN", "LC"}) {
        SCOPED_TRACE(name);
        Scratch here;
        make(here.dir());
        const Result r = run(here.dir(), name, {"-sn", "v2", "cur"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto got = tree_of(here.dir());
        EXPECT_EQ(got.at("cur"), "-> v2");
        EXPECT_EQ(got.at("cur-"), "-> v1");
        EXPECT_EQ(got.size(), 4u);
    }
    // Given to tulk before =ln, -n is ln's -n, and --no-clobber stays no-clobber.
    {
        Scratch here;
        make(here.dir());
        write_file(here.path("f"), "F");
        write_file(here.path("g"), "G");
        Result r = run(here.dir(), "tulk", {"-n", "--no-clobber", "=ln", "-s", "v2", "cur"});
        EXPECT_EQ(r.status, 0) << r.err;                       // left alone
        r = run(here.dir(), "tulk", {"-n", "=LN", "f", "g"});  // backups on, no no-clobber
        EXPECT_EQ(r.status, 0) << r.err;
        r = run(here.dir(), "tulk", {"--no-clobber", "-n", "=LN", "-s", "v2", "cur"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto got = tree_of(here.dir());
        EXPECT_EQ(got.count("v1/v2"), 0u);
        EXPECT_EQ(got.at("cur"), "-> v1");  // no-clobber wins over backups
        EXPECT_EQ(got.at("g"), "F");
        EXPECT_EQ(got.at("g-"), "G");
    }
    // One word in two rows (no-clobber for cp and for ln) is no ambiguity for tulk.
    {
        Scratch here;
        write_file(here.path("f"), "F");
        write_file(here.path("g"), "G");
        const Result r = run(here.dir(), "tulk", {"--no-c", "=cp", "f", "g"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(here.path("g")), "G");
    }
    // More than two files and the last a link to a directory: with -n no directory.
    Scratch here;
    make(here.dir());
    write_file(here.path("f"), "F");
    const Result r = run(here.dir(), "ln", {"-n", "f", "v2", "cur"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(tree_of(here.dir()).count("v1/f"), 0u);
}

// rm -d removes an empty directory as a file; one with entries fails with ENOTEMPTY.
TEST_F(Habits, RemoveDirTakesEmptyDirectoriesOnly) {
    NEED_PEER("rm");
    auto make = [](const std::string& dir) {
        small_tree(dir);
        make_dir(dir + "/src/empty");
    };
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-d", "e"}, 0},         {{"--dir", "e", "a", "src/empty"}, 0},
        {{"-d", "d"}, ENOTEMPTY}, {{"-d", "e", "d", "b"}, ENOTEMPTY},
        {{"-rd", "d"}, 0},        {{"-di", "e"}, 0},  // no answer: the directory stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words(c.args));
        const Both b = both(make, "rm", c.args, c.args);
        EXPECT_EQ(b.ours.status, c.status) << b.ours.err;
        EXPECT_EQ(b.theirs.status != 0, c.status != 0) << b.theirs.err;
        EXPECT_EQ(b.our_tree, b.their_tree);
    }
    // Without -d a directory is still refused.
    small_tree(s.dir());
    EXPECT_EQ(run(s.dir(), "rm", {"e"}).status, EISDIR);
    EXPECT_TRUE(exists(p("e")));
}

// -x: a walk never enters a directory on another file system than its top (a
// private tmpfs mounted inside the tree). rm -r and mv -r leave it and the
// directories above it, with a line naming it; cp -r makes it, empty.
TEST_F(Habits, OneFileSystemNeverCrossesAMountPoint) {
    SKIP_IF(clitest::why_no_user_namespace());
    NEED_PEER("cp");
    const std::string peer_cp = peer("cp"), peer_rm = peer("rm");
    const clitest::OtherFs other;
    SKIP_IF(other.why());
    auto r = clitest::sh(s.dir(),
                         "unshare -rm sh -c '"
                         "mkdir -p a/m a/k x out && echo 1 > a/k/f && echo 2 > a/top && "
                         "mount -t tmpfs none a/m && echo 3 > a/m/g && mkdir a/m/sub || exit 99\n"
                         "\"$B/cp\" -rx a out; echo \"cp: $?\"\n" +
                             peer_cp +
                             " -rx a peer; echo \"peer: $?\"\n"
                             "\"$B/cp\" -r a x; echo \"all: $?\"\n"
                             "far=\"" +
                             other.path("x") +
                             "\" && mkdir \"$far\" || exit 98\n"
                             "\"$B/mv\" -rx a \"$far\"; echo \"mv: $?\"\n"
                             "ls \"$far/a\"; rm -rf \"$far\"\n"
                             "\"$B/rm\" --one-file-system -r a; echo \"rm: $?\"\n"
                             "find a out peer x | sort'");
    if (r.status == 99) GTEST_SKIP() << "a private tmpfs can't be mounted here";
    const std::string skipped = ": Skipped \"a/m\": it is on another file system" + clitest::errsuffix(EXDEV);
    // mv across file systems copies what it may (not the mount point) and
    // removes only what it copied: the source keeps the mount point's tree.
    EXPECT_EQ(
        r.out,
        "cp: 0\npeer: 0\nall: 0\nmv: " + std::to_string(EXDEV) + "\nk\ntop\nrm: " + std::to_string(EXDEV) +
            "\na\na/m\na/m/g\na/m/sub\nout\nout/a\nout/a/k\nout/a/k/f\nout/a/m\nout/a/top\npeer\npeer/k\n"
            "peer/k/f\npeer/m\npeer/top\nx\nx/a\nx/a/k\nx/a/k/f\nx/a/m\nx/a/m/g\nx/a/m/sub\nx/a/top\n")
        << r.err;
    EXPECT_EQ(r.err, "mv" + skipped + "\nrm" + skipped + "\n");
    (void)peer_rm;
}

}  // namespace

namespace {

// Every entry below dir with what an archive keeps: kind and mode, link count
// among the tree's names (by inode), modification time, data or link text.
std::map<std::string, std::string> archive_of(const std::string& dir, bool times = true) {
    std::map<std::string, std::string> got;
    std::map<ino_t, std::string> first;  // the first name of each inode
    for (const auto& [rel, what] : tree_of(dir)) {
        struct stat st;
        ::lstat((dir + "/" + rel).c_str(), &st);
        std::string line = std::to_string(st.st_mode) + " " + what;
        if (times && !S_ISLNK(st.st_mode)) line += " " + std::to_string(st.st_mtim.tv_sec);
        if (!S_ISDIR(st.st_mode)) {
            const auto [it, fresh] = first.emplace(st.st_ino, rel);
            if (!fresh) line += " = " + it->second;
        }
        got[rel] = line;
    }
    return got;
}

// A tree with what an archive must keep: a file of two names, links to a
// file, to a directory outside and to nothing, a private directory, old times.
void archive_tree(const std::string& dir) {
    make_dir(dir + "/out");
    write_file(dir + "/out/x", "X");
    make_dir(dir + "/src");
    make_dir(dir + "/src/d", 0750);
    write_file(dir + "/src/f", "F", 0640);
    write_file(dir + "/src/d/g", "G");
    ASSERT_EQ(::link((dir + "/src/f").c_str(), (dir + "/src/d/h").c_str()), 0);
    ASSERT_EQ(::symlink("f", (dir + "/src/l").c_str()), 0);
    ASSERT_EQ(::symlink("../out", (dir + "/src/lo").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir + "/src/dl").c_str()), 0);
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    for (const char* p : {"/src/f", "/src/d/g", "/src/d", "/src"})
        ::utimensat(AT_FDCWD, (dir + p).c_str(), old, AT_SYMLINK_NOFOLLOW);
    make_dir(dir + "/dst");
}

}  // namespace

// cp -a and cp -d: links copied as links (in a walk and named), hard links
// kept, and with -a mode and times: the same tree as the system's cp leaves.
TEST_F(Habits, ArchiveAndNoDereferenceCopyLinksAsLinksAndKeepHardLinks) {
    NEED_PEER("cp");
    struct Case {
        std::vector<std::string> args;
        bool times;                            // -a: times kept, so compared
        std::vector<std::string> peer_args{};  // the peer's --no-dereference keeps no hard links: its -d
    };
    const Case cases[] = {
        {{"-a", "src", "dst"}, true},
        {{"--archive", "src", "dst"}, true},
        {{"-rd", "src", "dst"}, false},
        {{"-r", "--no-dereference", "src", "dst"}, false, {"-rd", "src", "dst"}},
        {{"-d", "src/l", "src/lo", "src/dl", "dst"}, false},
        {{"-a", "src/lo", "src/f", "dst"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words(c.args));
        Scratch ours, theirs;
        archive_tree(ours.dir());
        archive_tree(theirs.dir());
        const Result r = run(ours.dir(), "cp", c.args);
        const Result t =
            clitest::sh(theirs.dir(), peer("cp") + words(c.peer_args.empty() ? c.args : c.peer_args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.status, 0) << t.err;
        const auto mine = archive_of(ours.path("dst"), c.times);
        const auto peers = archive_of(theirs.path("dst"), c.times);
        EXPECT_EQ(mine, peers);
    }
    // Without them cp -r follows the links, as it always has.
    archive_tree(s.dir());
    ASSERT_EQ(run(s.dir(), "cp", {"-r", "src", "dst"}).status, ENOENT);  // the dangling link fails
    EXPECT_FALSE(clitest::is_symlink(p("dst/src/l")));
    EXPECT_EQ(read_file(p("dst/src/lo/x")), "X");
}

// cp -a keeps extended attributes; -p does not; lc -a across file systems
// copies as cp -a does.
TEST_F(Habits, ArchiveKeepsExtendedAttributes) {
    write_file(p("f"), "F");
    if (::setxattr(p("f").c_str(), "user.tulk", "yes", 3, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    ASSERT_EQ(run(s.dir(), "cp", {"-a", "f", "a"}).status, 0);
    ASSERT_EQ(run(s.dir(), "cp", {"-p", "f", "p"}).status, 0);
    char value[8] = {};
    EXPECT_EQ(::getxattr(p("a").c_str(), "user.tulk", value, sizeof value), 3);
    EXPECT_EQ(std::string(value), "yes");
    EXPECT_LT(::getxattr(p("p").c_str(), "user.tulk", value, sizeof value), 0);
}

// lc -a: links where it can, else copies as cp -a does (another file system).
TEST_F(Habits, LinkOrCopyArchiveCopiesAcrossFileSystemsAsCpArchive) {
    const clitest::OtherFs other;
    SKIP_IF(other.why());
    const std::string far = clitest::make_unique_dir(other.dir(), "tulk-lc");
    archive_tree(s.dir());
    const Result r = run(s.dir(), "lc", {"-a", "src", far});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run(s.dir(), "cp", {"-a", "src", "dst"}).status, 0);
    EXPECT_EQ(archive_of(far), archive_of(p("dst")));
    EXPECT_TRUE(clitest::is_symlink(far + "/src/lo"));
    clitest::remove_tree(far);
}

// --preserve=LIST keeps what it names, --no-preserve=LIST drops it: the mode and
// time the system's cp gives with the same list (under a umask that shows the
// mode). A mode not kept is the source's bits less the umask, as every plain copy's.
TEST_F(Habits, PreserveListKeepsWhatItNames) {
    NEED_PEER("cp");
    const std::vector<std::vector<std::string>> cases = {
        {"--preserve=mode"},
        {"--preserve=timestamps"},
        {"--preserve=mode,timestamps"},
        {"--preserve"},
        {"--preserve=all"},
        {"-p", "--no-preserve=timestamps"},
        {"-a", "--no-preserve=timestamps"},
        {"--preserve=links"},
    };
    for (const auto& opts : cases) {
        SCOPED_TRACE(words(opts));
        std::string got[2];
        for (int peer_run = 0; peer_run < 2; ++peer_run) {
            Scratch here;
            write_file(here.path("f"), "F", 0751);
            const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
            ::utimensat(AT_FDCWD, here.path("f").c_str(), old, 0);
            const std::string cmd = peer_run ? peer("cp") : "\"$B/cp\"";
            const Result r = clitest::sh(here.dir(), "umask 077; " + cmd + words(opts) + " f g");
            EXPECT_EQ(r.status, 0) << r.err;
            struct stat st;
            ASSERT_EQ(::stat(here.path("g").c_str(), &st), 0);
            got[peer_run] =
                std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec == 1000000);
        }
        EXPECT_EQ(got[0], got[1]);
    }
    // A name that is none, or no list for --no-preserve: refused, nothing touched.
    write_file(p("f"), "F");
    for (const char* bad : {"--preserve=mod", "--preserve=", "--no-preserve", "--no-preserve=mode,x"}) {
        const Result r = run(s.dir(), "cp", {bad, "f", "g"});
        EXPECT_EQ(r.status, EINVAL) << bad;
        EXPECT_TRUE(has(r.err, "Not a list of mode, ownership, timestamps, links, xattr or all in")) << r.err;
        EXPECT_FALSE(exists(p("g")));
    }
}

namespace {

// Every entry below dir with its permission bits, and whether its time is the old one.
std::map<std::string, std::string> modes_of(const std::string& dir) {
    std::map<std::string, std::string> got;
    for (const auto& [rel, what] : tree_of(dir)) {
        struct stat st;
        ::lstat((dir + "/" + rel).c_str(), &st);
        got[rel] =
            std::to_string(st.st_mode & 07777) + (st.st_mtim.tv_sec == 1000000 ? " old " : " new ") + what;
    }
    return got;
}

// Sources a/b/c and a/x below directories of their own modes and old times, and an empty dir.
void parents_tree(const std::string& dir) {
    make_dir(dir + "/a", 0750);
    make_dir(dir + "/a/b", 0705);
    write_file(dir + "/a/b/c", "C");
    write_file(dir + "/a/x", "X");
    make_dir(dir + "/a/b/sub");
    write_file(dir + "/a/b/sub/s", "S");
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    for (const char* rel : {"/a/b/sub", "/a/b", "/a"}) ::utimensat(AT_FDCWD, (dir + rel).c_str(), old, 0);
    make_dir(dir + "/dir");
}

}  // namespace

// cp --parents puts each source below the directory by its path, the
// directories of the path made with the source's modes under the umask (with
// -p its times too): the tree, modes and times the system's cp leaves.
TEST_F(Habits, ParentsMakesEachSourcesPathBelowTheDirectory) {
    NEED_PEER("cp");
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"--parents", "a/b/c", "dir"}},
        {{"--parents", "a/b/c", "a/x", "dir"}},       // a shared directory, made once
        {{"--parents", "./a//b/c", "dir"}},           // "." and empty names are no directories
        {{"-r", "--parents", "a/b", "dir"}},          // the walk below the made directories
        {{"-r", "--parents", "a/b/", "a/x", "dir"}},  // a trailing slash: the directory itself
        {{"-p", "--parents", "a/b/c", "dir"}},
        {{"-a", "--parents", "a/b/sub", "dir"}},
        {{"--parents", "-t", "dir", "a/b/c"}},
        {{"--parents", "--jobs=3", "-r", "a", "dir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words(c.args));
        std::vector<std::string> peer_args = c.args;
        std::erase(peer_args, "--jobs=3");
        std::map<std::string, std::string> got[2];
        for (int peer_run = 0; peer_run < 2; ++peer_run) {
            Scratch here;
            parents_tree(here.dir());
            const std::string cmd = peer_run ? peer("cp") + words(peer_args) : "\"$B/cp\"" + words(c.args);
            const Result r = clitest::sh(here.dir(), "umask 022; " + cmd);
            EXPECT_EQ(r.status, 0) << r.err;
            got[peer_run] = modes_of(here.path("dir"));
        }
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(got[0].count("a/b"), 1u);
    }
}

// A directory with no write for its owner is made open to the owner until
// every source is in it: two files copied into it by one unprivileged run.
TEST_F(Habits, ParentsGivesTheModeOnlyOnceEverySourceIsIn) {
    SKIP_IF(clitest::why_not_unprivileged());
    ::chmod(s.dir().c_str(), 0777);
    clitest::Options o;
    o.unprivileged = true;
    const Result made = clitest::sh(s.dir(),
                                    "umask 022; mkdir -p a/b dir && echo 1 > a/b/f && echo 2 > a/b/g && "
                                    "chmod 555 a && chmod 555 a/b && chown -R 65534:65534 a dir");
    ASSERT_EQ(made.status, 0) << made.err;
    const Result r = run(s.dir(), "cp", {"--parents", "a/b/f", "a/b/g", "dir"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("dir/a/b/g")), "2\n");
    struct stat st;
    ASSERT_EQ(::stat(p("dir/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
}

// What --parents refuses: a "..", a last argument that is no directory, -T;
// before anything is made. An absolute source loses its leading "/"; a name of
// the made part that is a link is never followed.
TEST_F(Habits, ParentsRefusesWhatWouldLeaveTheDirectory) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {{"--parents", "../x", "dir"},
         EINVAL,
         "cp: --parents refuses \"../x\": its \"..\" would take the copy out of the target directory\n"},
        {{"--parents", "a/x", "a/../../x", "dir"},
         EINVAL,
         "cp: --parents refuses \"a/../../x\": its \"..\" would take the copy out of the target directory\n"},
        {{"--parents", "a/x", "new"}, 255, "cp: Target \"new\" is not a directory\n"},
        {{"--parents", "a/x", "a/b/c"}, 255, "cp: Target \"a/b/c\" is not a directory\n"},
        {{"--parents", "a/x", "a/b/c", "a/x"}, 255, "cp: Target \"a/x\" is not a directory\n"},
        {{"--parents", "a/x"}, 255, "Usage: cp "},
        {{"--parents", "-T", "a/x", "dir"}, EINVAL, "cp: --parents and -T don't go together\n"},
        {{"--parents", "-t", "a/x", "a/b/c"}, 255, "cp: Target \"a/x\" is not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words(c.args));
        Scratch here;
        parents_tree(here.dir());
        const auto before = modes_of(here.dir());
        const Result r = run(here.dir(), "cp", c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_TRUE(has(r.err, "Usage: cp ")) << r.err;
        EXPECT_EQ(modes_of(here.dir()), before);
    }

    // An absolute path: below the directory without its leading "/".
    parents_tree(s.dir());
    Result r = run(s.dir(), "cp", {"--parents", p("a/b/c"), "dir"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("dir") + p("a/b/c")), "C");

    // dir/a a link to elsewhere: refused, nothing written through it.
    make_dir(p("other"));
    make_dir(p("l"));
    ASSERT_EQ(::symlink("../other", p("l/a").c_str()), 0);
    r = run(s.dir(), "cp", {"-r", "--parents", "a/b/c", "a/b", "a/x", "l"});
    EXPECT_EQ(r.status, ENOTDIR) << r.err;
    const std::string refused = "cp: Can't enter \"l/a\": it is no directory (a link there is not followed)" +
                                clitest::errsuffix(ENOTDIR) + "\n";
    EXPECT_EQ(r.err, refused + refused + refused);  // each of the three sources
    EXPECT_TRUE(tree_of(p("other")).empty());
}

// What the README's and the man page's list of differences from the system's
// commands says each habit does here, and what to type instead: run on a small
// tree with links, each case on its own. `tree` holds the entries the case
// looks at after the run: "-> text" for a link, "d", the data, or "" for none.
TEST_F(Habits, TheDifferencesFromTheSystemsCommandsHold) {
    auto make = [](const std::string& dir) {
        small_tree(dir);  // a b d/a e src/f
        ASSERT_EQ(::symlink("f", (dir + "/src/l").c_str()), 0);
        ASSERT_EQ(::symlink("a", (dir + "/la").c_str()), 0);
        ASSERT_EQ(::symlink("d", (dir + "/ld").c_str()), 0);
        make_dir(dir + "/x");
        write_file(dir + "/x/q", "Q");
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::map<std::string, std::string> tree;
        const char* out = "";  // standard output, the prompts
    };
    const Case cases[] = {
        // -b turns backups off; +b, --backup=STRING or the upper-case name turn them on.
        {"cp", {"-b", "a", "b"}, 0, {{"b", "A"}, {"b~", ""}, {"b-", ""}}},
        {"CP", {"a", "b"}, 0, {{"b", "A"}, {"b-", "B"}}},
        {"cp", {"+b", "a", "b"}, 0, {{"b", "A"}, {"b-", "B"}}},
        {"cp", {"--backup=.bak", "a", "b"}, 0, {{"b.bak", "B"}}},
        {"mv", {"--backup=.9", "a", "b"}, 0, {{"b", "A"}, {"b.1", "B"}}},
        {"ln", {"--backup", "a", "b"}, 0, {{"b", "A"}, {"b-", "B"}}},
        // -P is -p: a named link is followed; -d copies it as a link.
        {"cp", {"-P", "la", "c"}, 0, {{"c", "A"}}},
        {"cp", {"-d", "la", "c"}, 0, {{"c", "-> a"}}},
        // -f turns messages off; --force replaces, for ln too.
        {"ln", {"-f", "a", "b"}, EEXIST, {{"b", "B"}}},
        {"ln", {"-sf", "a", "b"}, EEXIST, {{"b", "B"}}},
        {"ln", {"-sfn", "e", "ld"}, EEXIST, {{"ld", "-> d"}, {"d/e", ""}}},
        {"ln", {"--force", "-sn", "e", "ld"}, 0, {{"ld", "-> e"}}},
        {"ln", {"--force", "-s", "a", "b"}, 0, {{"b", "-> a"}}},
        {"cp", {"-f", "missing", "c"}, ENOENT, {{"c", ""}}},
        // ln -r walks; the link's text is as given, never made relative.
        {"ln", {"-rs", "a", "d/c"}, 0, {{"d/c", "-> a"}}},
        {"ln", {"-s", "../a", "d/c"}, 0, {{"d/c", "-> ../a"}}},
        {"ln", {"-r", "src", "e"}, 0, {{"e/src/f", "F"}}},
        {"ln", {"-S", "a", "c"}, 0, {{"c", "-> a"}}},
        // cp makes no links: ln and lc do.
        {"cp", {"-l", "a", "c"}, EINVAL, {{"c", ""}}},
        {"cp", {"-s", "a", "c"}, EINVAL, {{"c", ""}}},
        {"cp", {"-L", "la", "c"}, EINVAL, {{"c", ""}}},
        {"lc", {"a", "c"}, 0, {{"c", "A"}}},
        // The prompt: one for each file, on standard output, rm -I as -i; -i wins over -f.
        {"rm", {"-I", "a", "b"}, 0, {{"a", "A"}, {"b", "B"}}, "Overwrite a? Overwrite b? "},
        {"mv", {"-if", "a", "b"}, 0, {{"a", "A"}, {"b", "B"}}, "Overwrite b? "},
        // Statuses are errno values.
        {"rm", {"missing"}, ENOENT, {}},
        {"rm", {"d"}, EISDIR, {{"d", "d"}}},
        {"cp", {"a", "b", "c"}, 255, {{"c", ""}}},
        // cp -r follows links; -d and -a copy them as links.
        {"cp", {"-r", "src", "e"}, 0, {{"e/src/l", "F"}}},
        {"cp", {"-rd", "src", "e"}, 0, {{"e/src/l", "-> f"}}},
        {"cp", {"-a", "src", "e"}, 0, {{"e/src/l", "-> f"}}},
        // A walk makes no top of another name; a trailing slash copies the entries.
        {"cp", {"-r", "src", "new"}, ENOENT, {{"new", ""}}},
        {"cp", {"-r", "src/", "e"}, 0, {{"e/f", "F"}, {"e/src", ""}}},
        // One file goes into the current directory; onto itself is no failure.
        {"cp", {"x/q"}, 0, {{"q", "Q"}, {"x/q", "Q"}}},
        {"mv", {"x/q"}, 0, {{"q", "Q"}, {"x/q", ""}}},
        {"cp", {"a", "a"}, 0, {{"a", "A"}}},
        // Arguments tulk reads itself: "+", "=" before the first file, a lone "-".
        {"cp", {"+x", "a", "c"}, EINVAL, {{"c", ""}}},
        {"cp", {"-", "a", "c"}, 0, {{"c", "A"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + words(c.args));
        Scratch here;
        make(here.dir());
        const Result r = run(here.dir(), c.name, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        const auto got = tree_of(here.dir());
        for (const auto& [rel, want] : c.tree) {
            const auto it = got.find(rel);
            EXPECT_EQ(it == got.end() ? "" : it->second, want) << rel;
        }
    }

    // A missing source says nothing at the default trace level: the status does; %V2 shows the line.
    write_file(p("a"), "A");
    Result r = run(s.dir(), "cp", {"missing", "c"});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err, "");
    r = run(s.dir(), "cp", {"missing", "c", "%V2"});
    EXPECT_EQ(r.err, "cp: Can't get status of \"missing\"" + clitest::errsuffix(ENOENT) + "\n");
    r = run(s.dir(), "ln", {"a", "a2"});
    r = run(s.dir(), "ln", {"a", "a2"});
    EXPECT_EQ(r.status, EEXIST);
    EXPECT_EQ(r.err, "");
    // A file named as an option or an operation: after "--" it is a file.
    write_file(p("+x"), "X");
    r = run(s.dir(), "cp", {"--", "+x", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("-")), "X");
}

// A directory to another file system moves only with -r.
TEST_F(Habits, MoveOfADirectoryAcrossFileSystemsNeedsRecursive) {
    const clitest::OtherFs other;
    SKIP_IF(other.why());
    const std::string far = clitest::make_unique_dir(other.dir(), "tulk-habits");
    small_tree(s.dir());
    Result r = run(s.dir(), "mv", {"src", far});
    EXPECT_EQ(r.status, EISDIR) << r.err;
    EXPECT_TRUE(exists(p("src/f")));
    r = run(s.dir(), "mv", {"-r", "src", far});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(p("src")));
    EXPECT_EQ(read_file(far + "/src/f"), "F");
    clitest::remove_tree(far);
}
