// The directory walk through the command line: cp, mv, rm, bp and lc with -r,
// hidden names, unreadable and unremovable parts, symbolic links inside the
// tree, and walks whose target lies inside their own source.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

// Every entry below root: "d" for a directory, "l:text" for a link, else the contents.
std::map<std::string, std::string> listing(const std::string& root) {
    std::map<std::string, std::string> m;
    if (!exists(root)) return m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) m[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) m[rel] = "d";
        else m[rel] = read_file(it->path().string());
    }
    return m;
}

// A small tree with a sub-directory and hidden names.
void make_tree(const std::string& d) {
    make_dir(d);
    make_dir(d + "/sub");
    make_dir(d + "/sub/deep");
    make_dir(d + "/.hid");
    write_file(d + "/f", "f\n");
    write_file(d + "/.profile", "profile\n");
    write_file(d + "/..x", "dotdotx\n");
    write_file(d + "/sub/g", "g\n");
    write_file(d + "/sub/deep/h", "h\n");
    write_file(d + "/.hid/.x", "x\n");
}

class Dr : public ::testing::Test {
protected:
    Scratch s;
    Result run_in(const std::string& name, const std::vector<std::string>& args, const Options& opt = {}) {
        return run(s.dir(), name, args, opt);
    }
};

TEST_F(Dr, CopyRecursiveCopiesTheTreeIntoTheTargetDirectory) {
    make_tree(s.path("src"));
    make_dir(s.path("dst"));
    Result r = run_in("cp", {"-r", "src", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(s.path("dst/src")), listing(s.path("src")));
    EXPECT_EQ(listing(s.path("dst/src")).size(), 9u);
}

TEST_F(Dr, CopyRecursiveFillsAnExistingTargetDirectory) {
    make_tree(s.path("src"));
    make_dir(s.path("dst"));
    make_dir(s.path("dst/src"));
    write_file(s.path("dst/src/own"), "own\n");
    Result r = run_in("cp", {"%V2", "-r", "src", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cp: Can't make directory \"dst/src\" [Err 17=EEXIST="), std::string::npos) << r.err;
    auto got = listing(s.path("dst/src"));
    EXPECT_EQ(got.erase("own"), 1u);
    EXPECT_EQ(got, listing(s.path("src")));
}

// A directory named with a trailing slash has no last field: its entries go
// into the target directory itself, where a move leaves none behind.
TEST_F(Dr, TrailingSlashPutsTheEntriesIntoTheTargetItself) {
    for (const char* op : {"cp", "mv"}) {
        Scratch t;
        make_tree(t.path("top/src"));
        make_dir(t.path("dst"));
        const auto tree = listing(t.path("top/src"));
        Result r = run(t.dir(), op, {"-r", "top/src/", "dst"});
        EXPECT_EQ(r.status, 0) << op << "\n" << r.err;
        EXPECT_EQ(listing(t.path("dst")), tree) << op;
        EXPECT_EQ(exists(t.path("top/src")), std::string(op) == "cp") << op;
    }
}

// Every level's target directory is named after its source, also where the
// walk's path text grows while a level is entered: chains of names of several
// lengths, and several directory arguments in one run.
TEST_F(Dr, EveryTargetDirectoryIsNamedAfterItsSource) {
    struct Case {
        std::vector<std::string> dirs;  // made under the scratch directory, each with a file at its bottom
        std::vector<std::string> args;  // the sources, before the target dst
    };
    const std::string longname(200, 'n');
    const Case cases[] = {
        {{"tttt/xx0/xx1/xx2"}, {"tttt"}},
        {{"s1/abc/d", "e/ff/g"}, {"s1/abc", "e"}},
        {{"a/b/c/d/e/f/g/h/i/j"}, {"a"}},
        {{"q/" + longname + "/r/" + longname + "/s"}, {"q"}},
        {{"x1/y", "x22/yy/z", "x333/yyy/zz/w"}, {"x1", "x22", "x333"}},
    };
    for (const char* op : {"cp", "ln", "lc", "mv"}) {
        for (const Case& c : cases) {
            Scratch here;
            std::map<std::string, std::map<std::string, std::string>> want;
            for (const std::string& d : c.dirs) {
                fs::create_directories(here.path(d));
                write_file(here.path(d + "/leaf"), d + "\n");
            }
            for (const std::string& a : c.args) want[a] = listing(here.path(a));
            make_dir(here.path("dst"));
            std::vector<std::string> args = {"-r"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back("dst");
            Result r = run(here.dir(), op, args);
            const std::string what = std::string(op) + " -r " + c.args.front() + "...";
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_EQ(r.err, "") << what;
            for (const std::string& a : c.args)
                EXPECT_EQ(listing(here.path("dst/" + fs::path(a).filename().string())), want[a]) << what;
        }
    }
}

// The directories a copy makes get what the umask leaves of every permission.
TEST_F(Dr, DirectoriesACopyMakesTakeTheUmask) {
    make_tree(s.path("src"));
    for (const auto& [mask, mode] : {std::pair{022, 0755}, std::pair{027, 0750}}) {
        make_dir(s.path("dst"));
        const mode_t old = ::umask(static_cast<mode_t>(mask));
        Result r = run_in("cp", {"-r", "src", "dst"});
        ::umask(old);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* d : {"dst/src", "dst/src/sub", "dst/src/sub/deep", "dst/src/.hid"})
            EXPECT_EQ(file_mode(s.path(d)), mode) << d << " under umask 0" << std::oct << mask;
        remove_tree(s.path("dst"));
    }
}

TEST_F(Dr, RemoveRecursiveRemovesEverything) {
    make_tree(s.path("d"));
    Result r = run_in("rm", {"-r", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(s.path("d")));
}

TEST_F(Dr, MoveRecursiveMovesTheTreeAndRemovesTheSource) {
    make_tree(s.path("d"));
    auto before = listing(s.path("d"));
    make_dir(s.path("dst"));
    Result r = run_in("mv", {"-r", "d", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(s.path("dst/d")), before);
    EXPECT_FALSE(exists(s.path("d")));
}

// A move whose target directory can't be made (the two-argument form with a
// missing target) moves nothing, and removes no source directory, empty or not.
TEST_F(Dr, MoveRecursiveWithoutItsTargetLeavesTheWholeSource) {
    make_tree(s.path("d"));
    make_dir(s.path("d/empty"));
    const auto before = listing(s.path("d"));
    Result r = run_in("mv", {"-r", "d", "missing"});
    EXPECT_EQ(r.status, ENOENT) << r.err;
    EXPECT_EQ(listing(s.path("d")), before);
    EXPECT_FALSE(exists(s.path("missing")));
}

TEST_F(Dr, MoveRecursiveAcrossFileSystems) {
    make_tree(s.path("d"));
    auto before = listing(s.path("d"));
    OtherFs far;
    SKIP_IF(far.why());
    Result r = run_in("mv", {"-r", "d", far.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(far.path("d")), before);
    EXPECT_FALSE(exists(s.path("d")));
}

TEST_F(Dr, BackupRecursiveBacksUpEveryFileAndKeepsTheDirectories) {
    make_tree(s.path("d"));
    Result r = run_in("bp", {"-r", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> want = {
        {"f-", "f\n"},       {".profile-", "profile\n"}, {"..x-", "dotdotx\n"},  {"sub", "d"},
        {"sub/g-", "g\n"},   {"sub/deep", "d"},          {"sub/deep/h-", "h\n"}, {".hid", "d"},
        {".hid/.x-", "x\n"},
    };
    EXPECT_EQ(listing(s.path("d")), want);
}

TEST_F(Dr, LinkOrCopyRecursiveLinksEveryFile) {
    make_tree(s.path("src"));
    make_dir(s.path("dst"));
    Result r = run_in("lc", {"-r", "src", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(s.path("dst/src")), listing(s.path("src")));
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(s.path("src/sub/deep/h").c_str(), &a), 0);
    ASSERT_EQ(::stat(s.path("dst/src/sub/deep/h").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

// Sockets, FIFOs and links to them are removed like files, never walked or
// opened; so is such an entry named as an argument.
TEST_F(Dr, RemoveRecursiveTakesSocketsFifosAndLinksToThem) {
    make_tree(s.path("d"));
    ASSERT_TRUE(make_socket(s.path("d/sock")));
    ASSERT_TRUE(make_fifo(s.path("d/sub/fifo")));
    ASSERT_EQ(::symlink("sock", s.path("d/lsock").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", s.path("d/sub/lfifo").c_str()), 0);
    ASSERT_TRUE(make_socket(s.path("top")));
    ASSERT_TRUE(make_fifo(s.path("topfifo")));
    Options opt;
    opt.timeout_sec = 20;  // opening the FIFO would wait for a writer
    Result r = run_in("rm", {"-r", "d", "top", "topfifo"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(s.path("d")));
    EXPECT_FALSE(exists(s.path("top")));
    EXPECT_FALSE(exists(s.path("topfifo")));
}

TEST_F(Dr, RemoveRecursiveTakesDeviceNodes) {
    SKIP_IF(why_no_device_nodes());
    make_tree(s.path("d"));
    ASSERT_EQ(::mknod(s.path("d/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(s.path("d/sub/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(::symlink("blk", s.path("d/sub/lblk").c_str()), 0);
    ASSERT_EQ(::mknod(s.path("topblk").c_str(), S_IFBLK | 0600, makedev(7, 201)), 0);
    Result r = run_in("rm", {"-r", "d", "topblk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(s.path("d")));
    EXPECT_FALSE(exists(s.path("topblk")));
}

// Unprivileged runs: the scratch tree must be open to uid 65534.
void open_up(const std::string& root) {
    ::chmod(root.c_str(), 0777);
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0777);
}

TEST_F(Dr, UnreadableDirectoryIsReportedAndSkipped) {
    SKIP_IF(clitest::why_not_unprivileged());
    make_tree(s.path("src"));
    make_dir(s.path("src/locked"));
    write_file(s.path("src/locked/secret"), "s\n");
    make_dir(s.path("dst"));
    open_up(s.dir());
    ::chmod(s.path("src/locked").c_str(), 0);
    Options opt;
    opt.unprivileged = true;
    Result r = run_in("cp", {"-r", "src", "dst"}, opt);
    EXPECT_EQ(r.status, EACCES) << r.err;
    EXPECT_NE(r.err.find("cp: Can't read "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("src/locked"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[Err 13=EACCES="), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.path("dst/src/sub/deep/h")), "h\n");
    EXPECT_FALSE(exists(s.path("dst/src/locked/secret")));
}

// A target directory that can't be made fails the run, even where the source
// directory holds nothing whose own copy could fail.
TEST_F(Dr, ATargetDirectoryThatCantBeMadeFails) {
    SKIP_IF(clitest::why_not_unprivileged());
    make_dir(s.path("empty"));
    make_dir(s.path("ro"));
    open_up(s.dir());
    ::chmod(s.path("ro").c_str(), 0555);
    Options opt;
    opt.unprivileged = true;
    for (const char* op : {"cp", "mv"}) {
        Result r = run_in(op, {"-r", "empty", "ro"}, opt);
        EXPECT_EQ(r.status, EACCES) << op << "\n" << r.err;
        EXPECT_EQ(r.err, std::string(op) + ": Can't make directory \"ro/empty\"" + errsuffix(EACCES) + "\n");
        EXPECT_TRUE(exists(s.path("empty"))) << op;
    }
}

TEST_F(Dr, RemoveRecursiveReportsWhatItMayNotRemoveAndRemovesTheRest) {
    SKIP_IF(clitest::why_not_unprivileged());
    make_tree(s.path("d"));
    make_dir(s.path("d/ro"));
    write_file(s.path("d/ro/stuck"), "stuck\n");
    open_up(s.dir());
    ::chmod(s.path("d/ro").c_str(), 0555);
    Options opt;
    opt.unprivileged = true;
    Result r = run_in("rm", {"-r", "d"}, opt);
    EXPECT_EQ(r.status, ENOTEMPTY);  // the last failure: d itself could not go
    EXPECT_NE(r.err.find("rm: unlink \"d/ro/stuck\" failed [Err 13=EACCES="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rm: Can't remove directory \"d/ro\" [Err 39=ENOTEMPTY="), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("rm: Can't remove directory \"d\" [Err 39=ENOTEMPTY="), std::string::npos) << r.err;
    std::map<std::string, std::string> left = {{"ro", "d"}, {"ro/stuck", "stuck\n"}};
    EXPECT_EQ(listing(s.path("d")), left);
}

TEST_F(Dr, StickyDirectoryKeepsAnotherUsersFile) {
    SKIP_IF(clitest::why_no_other_user());
    make_dir(s.path("d"));
    make_dir(s.path("d/tmp"));
    write_file(s.path("d/tmp/roots"), "r\n");
    write_file(s.path("d/mine"), "m\n");
    open_up(s.dir());
    ::chmod(s.path("d/tmp").c_str(), 01777);
    Options opt;
    opt.unprivileged = true;
    Result r = run_in("rm", {"-r", "d"}, opt);
    EXPECT_EQ(r.status, ENOTEMPTY);
    EXPECT_NE(r.err.find("rm: unlink \"d/tmp/roots\" failed [Err 1=EPERM="), std::string::npos) << r.err;
    std::map<std::string, std::string> left = {{"tmp", "d"}, {"tmp/roots", "r\n"}};
    EXPECT_EQ(listing(s.path("d")), left);
}

// A tree holding a link to a directory outside it.
class DrLink : public Dr {
protected:
    std::map<std::string, std::string> outside;
    void SetUp() override {
        make_dir(s.path("out"));
        write_file(s.path("out/precious"), "p\n");
        make_dir(s.path("out/more"));
        write_file(s.path("out/more/q"), "q\n");
        outside = listing(s.path("out"));
        make_tree(s.path("d"));
        ASSERT_EQ(::symlink("../../out", s.path("d/sub/away").c_str()), 0);
        make_dir(s.path("dst"));
    }
};

TEST_F(DrLink, RemoveRecursiveRemovesTheLinkNotWhatItPointsAt) {
    Result r = run_in("rm", {"-r", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(s.path("d")));
    EXPECT_EQ(listing(s.path("out")), outside);
}

TEST_F(DrLink, MoveRecursiveMovesTheLinkItself) {
    Result r = run_in("mv", {"-r", "d", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(s.path("d")));
    EXPECT_TRUE(is_symlink(s.path("dst/d/sub/away")));
    EXPECT_EQ(listing(s.path("dst/d"))["sub/away"], "l:../../out");
    EXPECT_EQ(listing(s.path("out")), outside);
}

TEST_F(DrLink, MoveRecursiveAcrossFileSystemsKeepsTheOutsideTree) {
    OtherFs far;
    SKIP_IF(far.why());
    Result r = run_in("mv", {"-r", "d", far.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(s.path("d")));
    EXPECT_EQ(listing(far.path("d"))["sub/away"], "l:../../out");
    EXPECT_FALSE(exists(s.path("d/sub/deep/h")));
    EXPECT_EQ(read_file(far.path("d/sub/deep/h")), "h\n");
    EXPECT_EQ(listing(s.path("out")), outside);
}

TEST_F(DrLink, BackupRecursiveLeavesTheOutsideTreeAlone) {
    Result r = run_in("bp", {"-r", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(s.path("out")), outside);
    EXPECT_TRUE(exists(s.path("d/sub/g-")));
}

TEST_F(DrLink, CopyRecursiveStillCopiesThroughTheLink) {
    Result r = run_in("cp", {"-r", "d", "dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(s.path("dst/d/sub/away/precious")), "p\n");
    EXPECT_EQ(read_file(s.path("dst/d/sub/away/more/q")), "q\n");
    EXPECT_FALSE(is_symlink(s.path("dst/d/sub/away")));
    EXPECT_EQ(listing(s.path("out")), outside);
}

// A target directory that is a symbolic link, at the top of the copy or below
// it, is not entered: nothing is written where it points.
TEST_F(Dr, ATargetDirectoryThatIsALinkIsNotEntered) {
    struct Case {
        const char* link;  // below dst, to the outside directory
        const char* text;
        const char* walked;  // the source directory whose target it is
    } cases[] = {
        {"src", "../outside", "src/"},
        {"src/sub", "../../outside", "src/sub/"},
    };
    for (const Case& c : cases) {
        make_tree(s.path("src"));
        make_dir(s.path("outside"));
        make_dir(s.path("dst"));
        if (std::string(c.link) != "src") make_dir(s.path("dst/src"));
        const std::string link = s.path(std::string("dst/") + c.link);
        ASSERT_EQ(::symlink(c.text, link.c_str()), 0);
        Result r = run_in("cp", {"-r", "src", "dst"});
        EXPECT_EQ(r.status, ENOTDIR) << c.link << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("cp: Can't walk \"") + c.walked + "\": its target \"dst/" + c.link +
                             "\" is not a directory" + errsuffix(ENOTDIR)),
                  std::string::npos)
            << c.link << ": " << r.err;
        EXPECT_EQ(listing(s.path("outside")), (std::map<std::string, std::string>{})) << c.link;
        EXPECT_TRUE(is_symlink(link)) << c.link;
        for (const char* d : {"src", "outside", "dst"}) remove_tree(s.path(d));
    }
}

TEST_F(Dr, LinkBackToAnAncestorIsWalkedOnce) {
    make_tree(s.path("d"));
    ASSERT_EQ(::symlink("..", s.path("d/sub/loop").c_str()), 0);
    make_dir(s.path("dst"));
    Result r = run_in("cp", {"-r", "d", "dst"});
    EXPECT_EQ(r.status, 40);  // ELOOP
    EXPECT_NE(r.err.find("cp: Can't walk \"d/sub/loop\""), std::string::npos) << r.err;
    EXPECT_EQ(read_file(s.path("dst/d/sub/deep/h")), "h\n");
    EXPECT_FALSE(exists(s.path("dst/d/sub/loop")));
}

// Runs a walk into itself, which must be refused at once. One that went on
// would copy until the disk is full, thousands of levels deep: it is stopped
// after a few seconds, and then d, too deep for the tests' own removal (a
// descriptor a level), goes with the system's rm; the status tells the test.
Result walk_into_itself(const std::string& dir, const char* name, const std::vector<std::string>& args) {
    std::string script = "timeout -s KILL 2 \"$B/" + std::string(name) + "\"";
    for (const std::string& a : args) script += " " + a;
    return sh(dir, script + "; s=$?; [ $s -eq 22 ] || /bin/rm -rf d; exit $s");
}

TEST_F(Dr, WalkIntoItselfIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"cp", {"-r", "d", "d/sub"}},
        {"cp", {"-r", "d", "d/new"}},
        {"cp", {"-r", "d/", "d"}},
        {"mv", {"-r", "d", "d"}},
        {"mv", {"-r", "d", "d/sub/deep"}},
        {"lc", {"-r", "d", "d/x"}},
        {"cp", {"-r", "d", "d/sub/../sub/deep"}},
    };
    for (const Case& c : cases) {
        make_tree(s.path("d"));
        auto before = listing(s.path("d"));
        std::string cmd = std::string(c.name) + " " + c.args[1] + " " + c.args[2];
        Result r = walk_into_itself(s.dir(), c.name, c.args);
        ASSERT_EQ(r.status, 22) << cmd << ": " << r.err.substr(0, 300);
        EXPECT_NE(r.err.find("into itself"), std::string::npos) << cmd << ": " << r.err;
        EXPECT_NE(r.err.find("[Err 22=EINVAL="), std::string::npos) << cmd << ": " << r.err;
        EXPECT_EQ(listing(s.path("d")), before) << cmd;
        remove_tree(s.path("d"));
    }
}

TEST_F(Dr, WalkIntoALinkedPlaceInsideTheSourceIsRefused) {
    make_tree(s.path("d"));
    ASSERT_EQ(::symlink("d/sub", s.path("alias").c_str()), 0);
    auto before = listing(s.path("d"));
    Result r = walk_into_itself(s.dir(), "cp", {"-r", "d", "alias"});
    ASSERT_EQ(r.status, 22) << r.err.substr(0, 300);
    EXPECT_EQ(listing(s.path("d")), before);
}

TEST_F(Dr, RefusedWalkDoesNotStopTheNextArgument) {
    make_tree(s.path("d"));
    make_tree(s.path("e"));
    Result r = walk_into_itself(s.dir(), "cp", {"-r", "d", "e", "d/sub"});
    ASSERT_EQ(r.status, 22) << r.err.substr(0, 300);
    EXPECT_FALSE(exists(s.path("d/sub/d")));
    EXPECT_EQ(read_file(s.path("d/sub/e/sub/deep/h")), "h\n");
}

}  // namespace
