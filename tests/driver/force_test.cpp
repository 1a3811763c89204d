// --force means for each command what it means to a user of the system's own:
// rm takes a missing name and asks nothing, mv asks nothing, cp replaces a
// target it can't open, ln and lc replace an existing target (no directory)
// by renaming the new link over it, so that its name is never missing. The
// letter -f, --quiet and --silent turn the messages off, and --force does not.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

ino_t inode(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string link_text(const std::string& p) {
    std::error_code ec;
    return std::filesystem::read_symlink(p, ec).string();
}

// The names in a directory: a hidden name left behind by a replacement shows here.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

using Force = ScratchTest;

TEST_F(Force, RmTakesAMissingNameAsksNothingAndStillSaysWhatFailed) {
    write_file(p("a"), "A");
    make_dir(p("dir"));
    Options no;
    no.input = "n\n";
    // A missing name is no failure and no line; an existing one goes, without a question.
    auto r = run(s.dir(), "rm", {"-i", "--force", "missing", "a"}, no);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");  // no prompt
    EXPECT_FALSE(exists(p("a")));
    // With backups on too: a missing name is no failure.
    r = run(s.dir(), "RM", {"--force", "missing"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Other failures are failures, with their line: --force is not -f.
    r = run(s.dir(), "rm", {"--force", "dir"});
    EXPECT_EQ(r.status, EISDIR);
    EXPECT_EQ(r.err, "rm: unlink \"dir\" failed" + errsuffix(EISDIR) + "\n");
    EXPECT_TRUE(exists(p("dir")));
    // Without --force a missing name is a failure.
    EXPECT_EQ(run(s.dir(), "rm", {"missing"}).status, ENOENT);
}

TEST_F(Force, MvAsksNothingOnOneFileSystemOrAcrossThem) {
    OtherFs other;
    std::vector<std::string> targets = {p("t")};
    if (other.why().empty()) targets.push_back(other.path("t"));
    for (const std::string& t : targets) {
        write_file(p("a"), "new");
        write_file(t, "old");
        Options no;
        no.input = "n\n";
        const auto r = run(s.dir(), "mv", {"-i", "--force", "a", t}, no);
        EXPECT_EQ(r.status, 0) << t << "\n" << r.err;
        EXPECT_EQ(r.out, "") << t;
        EXPECT_EQ(read_file(t), "new") << t;
        EXPECT_FALSE(exists(p("a"))) << t;
        // -i alone asks, and the answer no leaves both.
        write_file(p("a"), "new");
        write_file(t, "old");
        const auto asked = run(s.dir(), "mv", {"-i", "a", t}, no);
        EXPECT_NE(asked.out.find("Overwrite "), std::string::npos) << t;
        EXPECT_EQ(read_file(t), "old") << t;
    }
}

// A target its user can't write is replaced by the copy with --force (a new
// file with the source's mode); without it the copy fails and the target stays.
TEST_F(Force, CpReplacesATargetItCannotOpen) {
    SKIP_IF(why_not_unprivileged());
    ::chmod(s.dir().c_str(), 0777);
    write_file(p("a"), "new data\n", 0644);
    write_file(p("ro"), "old\n", 0444);
    make_dir(p("d"), 0777);
    make_dir(p("d/a"), 0555);
    Options o;
    o.unprivileged = true;
    auto r = run(s.dir(), "cp", {"a", "ro"}, o);
    EXPECT_EQ(r.status, EACCES);
    EXPECT_EQ(read_file(p("ro")), "old\n");
    r = run(s.dir(), "cp", {"--force", "a", "ro"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(p("ro")), "new data\n");
    EXPECT_EQ(file_mode(p("ro")), 0644);
    // -n wins: the target is not touched.
    write_file(p("ro2"), "old\n", 0444);
    r = run(s.dir(), "cp", {"-n", "--force", "a", "ro2"}, o);
    EXPECT_EQ(read_file(p("ro2")), "old\n");
    // A directory is never replaced.
    r = run(s.dir(), "cp", {"--force", "a", "d"}, o);
    EXPECT_EQ(r.status, EISDIR) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(p("d/a")));
    EXPECT_EQ(names(s.dir()), (std::vector<std::string>{"a", "d", "ro", "ro2"}));
    EXPECT_EQ(names(p("d")), std::vector<std::string>{"a"});
}

TEST_F(Force, LnAndLcReplaceAnExistingTargetThatIsNoDirectory) {
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::string> args;
        int status;
        // After the run: "=a" the target is a's inode, "->a" a link with text a,
        // "dir" a directory, else the target's data.
        const char* target_is;
        const char* target;
    };
    const Case cases[] = {
        {"a file", "ln", {"--force", "a", "t"}, 0, "=a", "t"},
        {"a link", "ln", {"--force", "a", "s"}, 0, "=a", "s"},
        {"symbolic over a file", "ln", {"--force", "-s", "a", "t"}, 0, "->a", "t"},
        {"symbolic over a link", "ln", {"--force", "-s", "a", "s"}, 0, "->a", "s"},
        {"into a directory", "ln", {"--force", "a", "d"}, 0, "=a", "d/a"},
        {"a directory there", "ln", {"--force", "a", "e"}, EEXIST, "dir", "e/a"},
        {"lc over a file", "lc", {"--force", "a", "t"}, 0, "=a", "t"},
        {"lc -s over a file", "lc", {"--force", "-s", "a", "t"}, 0, "->a", "t"},
        // The source itself, or for a hard link another name of it: nothing changes.
        {"the source itself", "ln", {"--force", "a", "a"}, 0, "A", "a"},
        {"a symbolic link over itself", "ln", {"--force", "-s", "a", "a"}, 0, "A", "a"},
        {"another name of the source", "ln", {"--force", "a", "same"}, 0, "=a", "same"},
        {"lc over itself", "lc", {"--force", "-s", "a", "a"}, 0, "A", "a"},
        // Without --force an existing target is no link.
        {"no --force", "ln", {"a", "t"}, EEXIST, "T", "t"},
    };
    for (const Case& c : cases) {
        Scratch here;
        write_file(here.path("a"), "A");
        write_file(here.path("t"), "T");
        ::symlink("elsewhere", here.path("s").c_str());
        ::link(here.path("a").c_str(), here.path("same").c_str());
        make_dir(here.path("d"));
        write_file(here.path("d/a"), "old");
        make_dir(here.path("e"));
        make_dir(here.path("e/a"));
        const auto before = names(here.dir());
        const auto r = run(here.dir(), c.name, c.args);
        const std::string t = here.path(c.target);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        const std::string want = c.target_is;
        if (want == "=a") EXPECT_EQ(inode(t), inode(here.path("a"))) << c.what;
        else if (want == "->a") EXPECT_EQ(link_text(t), "a") << c.what;
        else if (want == "dir") EXPECT_TRUE(std::filesystem::is_directory(t)) << c.what;
        else EXPECT_EQ(read_file(t), want) << c.what;
        EXPECT_EQ(read_file(here.path("a")), "A") << c.what;
        // Nothing left beside the names that were there.
        EXPECT_EQ(names(here.dir()), before) << c.what;
        EXPECT_EQ(names(here.path("d")), std::vector<std::string>{"a"}) << c.what;
    }
}

// lc --force where no link can be made (another file system): the copy takes
// the existing target as a copy does.
TEST_F(Force, LcCopiesOverATargetOnAnotherFileSystem) {
    OtherFs other;
    SKIP_IF(other.why());
    write_file(p("a"), "A");
    write_file(other.path("t"), "old");
    const auto r = run(s.dir(), "lc", {"--force", "a", other.path("t")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(other.path("t")), "A");
    EXPECT_EQ(names(other.dir()), std::vector<std::string>{"t"});
}

// A second process looks at the name all the while ln --force replaces it, by
// hard and by symbolic links in turn: it never finds the name missing.
TEST_F(Force, TheNameLnReplacesIsNeverMissing) {
    write_file(p("a"), "A");
    write_file(p("b"), "B");
    write_file(p("t"), "T");
    const std::string t = p("t"), stop = p("stop");
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        struct stat st;
        for (unsigned long n = 0;; ++n) {
            if (::lstat(t.c_str(), &st) != 0) _exit(1);
            if (n % 64 == 0 && ::access(stop.c_str(), F_OK) == 0) _exit(0);
        }
    }
    // Ends the watcher whatever happens to the test.
    struct Reaper {
        pid_t pid;
        int status = -1;
        int end() {
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            pid = 0;
            return status;
        }
        ~Reaper() { end(); }
    } reaper{watcher};
    int failures = 0;
    for (int i = 0; i < 60; ++i) {
        std::vector<std::string> args = {"--force"};
        if (i % 3 == 2) args.push_back("-s");
        args.push_back(i % 2 == 0 ? "a" : "b");
        args.push_back("t");
        const auto r = run(s.dir(), "ln", args);
        failures += r.status != 0;
        if (i % 3 == 2) EXPECT_EQ(link_text(t), args[2]) << i;
        else EXPECT_EQ(inode(t), inode(p(args[1]))) << i;
    }
    EXPECT_EQ(failures, 0);
    write_file(stop, "");
    // The watcher sees the stop file within a few lookups, unless it ended before.
    for (int n = 0; n < 500 && ::waitpid(watcher, &reaper.status, WNOHANG) == 0; ++n) ::usleep(10000);
    reaper.pid = 0;
    ASSERT_TRUE(WIFEXITED(reaper.status)) << reaper.status;
    EXPECT_EQ(WEXITSTATUS(reaper.status), 0) << "the name was missing once";
    EXPECT_EQ(names(s.dir()), (std::vector<std::string>{"a", "b", "stop", "t"}));
}

// The letter -f and the words --quiet and --silent turn messages off; --force
// leaves them on. Commands without a meaning for --force refuse it.
TEST_F(Force, QuietAndSilentAreTheLetterFAndForceIsNot) {
    write_file(p("a"), "A");
    for (const char* quiet : {"-f", "--quiet", "--silent", "--sil"}) {
        const auto r = run(s.dir(), "cp", {quiet, "a", "nodir/b"});
        EXPECT_EQ(r.status, ENOENT) << quiet;
        EXPECT_EQ(r.err, "") << quiet;
    }
    const auto loud = run(s.dir(), "cp", {"--force", "a", "nodir/b"});
    EXPECT_EQ(loud.status, ENOENT);
    EXPECT_EQ(loud.err, "cp: Can't write \"nodir/b\"" + errsuffix(ENOENT) + "\n");
    for (const char* name : {"bp", "rs", "bl"}) {
        const auto r = run(s.dir(), name, {"--force", "a"});
        EXPECT_EQ(r.status, EINVAL) << name;
        EXPECT_EQ(r.err.rfind(std::string(name) + ": Unknown option \"--force\"\n", 0), 0u) << r.err;
        EXPECT_EQ(read_file(p("a")), "A");
        EXPECT_FALSE(exists(p("a-")));
    }
}

}  // namespace
