// --jobs: a walk by several workers comes to what a walk by one thread comes
// to, files, links, modes, times, backups and exit status alike; a directory's
// work after its entries waits for all of them; the descriptors stay few.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

// The time every file of the trees is given: a copy that keeps it shows it.
constexpr time_t old_time = 978307200;

// Every entry below root with what a run may change of it: kind, mode,
// whether it kept the old time, data or link text.
std::map<std::string, std::string> state(const std::string& root) {
    std::map<std::string, std::string> m;
    if (!exists(root)) return m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        std::ostringstream o;
        if (::lstat(it->path().c_str(), &st) != 0) {
            m[it->path().lexically_relative(root).string()] = "gone: " + std::string(std::strerror(errno));
            continue;
        }
        o << std::oct << st.st_mode << std::dec << " ";
        if (S_ISREG(st.st_mode)) o << st.st_nlink << " names ";  // hard links kept or not, alike
        o << (st.st_mtim.tv_sec == old_time ? "old " : "new ");
        if (S_ISLNK(st.st_mode)) o << "l:" << fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode)) o << read_file(it->path().string());
        m[it->path().lexically_relative(root).string()] = o.str();  // the name itself: no link followed
    }
    return m;
}

// The first entry where two states differ, as a line that says how; "" where none.
std::string first_difference(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b) {
    for (const auto& [name, what] : a) {
        const auto it = b.find(name);
        if (it == b.end()) return name + ": only with --jobs (" + what + ")";
        if (it->second != what) return name + ": " + what + " with --jobs, " + it->second + " without";
    }
    for (const auto& [name, what] : b)
        if (!a.contains(name)) return name + ": only without --jobs (" + what + ")";
    return "";
}

// The lines of a text, as a set: workers may write them in another order.
std::multiset<std::string> lines(const std::string& text) {
    std::multiset<std::string> s;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) s.insert(l);
    return s;
}

// A tree of a few directories of many files, with old generations, links,
// hard links, a FIFO and a large file among them, and a target tree where some names are taken.
void make_trees(const Scratch& here) {
    for (int d = 0; d < 4; ++d) {
        const std::string dir = here.path("src/d" + std::to_string(d));
        make_dir(dir);
        make_dir(dir + "/sub");
        for (int f = 0; f < 120; ++f) {
            write_file(dir + "/f" + std::to_string(f), std::to_string(d * 1000 + f));
            if (f % 10 == 0) write_file(dir + "/f" + std::to_string(f) + "-", "old");
        }
        write_file(dir + "/sub/g", "g");
        ::symlink("f1", (dir + "/link").c_str());
        ::symlink("nowhere", (dir + "/dangling").c_str());
    }
    // Files of two names, in one directory and in two.
    ::link(here.path("src/d0/f7").c_str(), here.path("src/d0/h7").c_str());
    ::link(here.path("src/d0/f8").c_str(), here.path("src/d3/sub/h8").c_str());
    make_fifo(here.path("src/d1/fifo"));
    write_file(here.path("src/d3/large"), pattern((3 << 20) + 5, 3));  // in pieces across file systems
    make_dir(here.path("dst/src/d2"));
    write_file(here.path("dst/src/d2/f3"), "taken");
    ::symlink("nowhere", here.path("dst/src/d2/f4").c_str());
    make_dir(here.path("dst/src/d2/f5"));
    const struct timespec t[2] = {{old_time, 0}, {old_time, 0}};
    for (const auto& e : fs::recursive_directory_iterator(here.dir()))
        ::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
}

TEST(Jobs, EveryOperationComesToWhatOneThreadComesTo) {
    OtherFs far;
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "dst" is the target tree; "far" the other file system's
    };
    const Case cases[] = {
        {"cp", {"-r", "src", "dst"}},
        {"CP", {"-r", "src", "dst"}},
        {"cp", {"-rp", "src", "dst"}},
        {"cp", {"-rn", "src", "dst"}},
        {"cp", {"-r", "--update", "src", "dst"}},
        {"ln", {"-r", "src", "dst"}},
        {"ln", {"-rs", "src", "dst"}},
        {"lc", {"-r", "src", "far"}},
        {"mv", {"-r", "src", "dst"}},
        {"MV", {"-r", "src", "dst"}},
        {"mv", {"-r", "src", "far"}},
        {"rm", {"-r", "src"}},
        {"RM", {"-r", "src"}},
        {"bp", {"-r", "src"}},
        {"rs", {"-r", "src"}},
        {"rm", {"-r", "src", "missing"}},
    };
    for (const Case& c : cases) {
        std::string what = c.name;
        for (const std::string& a : c.args) what += " " + a;
        if (std::find(c.args.begin(), c.args.end(), "far") != c.args.end() && !far.why().empty()) continue;
        std::map<std::string, std::string> trees[2], far_trees[2];
        Result r[2];
        for (int w = 0; w < 2; ++w) {
            Scratch here;
            make_trees(here);
            std::vector<std::string> args = c.args;
            std::string far_dir;
            for (std::string& a : args)
                if (a == "far") {
                    far_dir = make_unique_dir(far.dir(), "target");
                    a = far_dir;
                }
            if (w == 1) args.insert(args.begin(), "--jobs=4");
            r[w] = run(here.dir(), c.name, args);
            trees[w] = state(here.dir());
            if (!far_dir.empty()) {
                far_trees[w] = state(far_dir);
                remove_tree(far_dir);
            }
        }
        EXPECT_EQ(r[1].status, r[0].status) << what << "\n" << r[0].err << "\n--jobs=4:\n" << r[1].err;
        EXPECT_EQ(lines(r[1].err), lines(r[0].err)) << what;
        EXPECT_EQ(first_difference(trees[1], trees[0]), "") << what;
        EXPECT_EQ(first_difference(far_trees[1], far_trees[0]), "") << what;
    }
}

// The failure that counts is the one a run by one thread meets last, not the
// one a worker happens to meet last: a walk that meets an unreadable file early
// and a missing one at the end ends with the missing one's status, always.
TEST(Jobs, TheStatusIsThatOfTheLastFailureInTheWalksOrder) {
    SKIP_IF(why_not_unprivileged());
    Scratch here;
    make_dir(here.path("a"));
    make_dir(here.path("dst"));
    for (int f = 0; f < 400; ++f) write_file(here.path("a/f" + std::to_string(f)), "x", f == 0 ? 0 : 0644);
    write_file(here.path("b"), "b");
    ::chmod(here.path("dst").c_str(), 0777);
    Options o;
    o.unprivileged = true;
    for (int round = 0; round < 5; ++round) {
        const Result serial = run(here.dir(), "cp", {"-r", "a", "missing", "dst"}, o);
        const Result jobs = run(here.dir(), "cp", {"-r", "--jobs=8", "a", "missing", "dst"}, o);
        EXPECT_EQ(serial.status, ENOENT) << serial.err;
        EXPECT_EQ(jobs.status, serial.status) << jobs.err;
        // And the other way round: the unreadable file last.
        const Result late = run(here.dir(), "cp", {"-r", "--jobs=8", "missing", "a", "dst"}, o);
        EXPECT_EQ(late.status, EACCES) << late.err;
        remove_tree(here.path("dst/a"));
    }
}

// A directory split among workers goes only once all of them are done with
// it, and takes its status (mv -r across file systems) after its entries.
TEST(Jobs, ADirectorysWorkAfterItsEntriesWaitsForEveryWorker) {
    OtherFs far;
    SKIP_IF(far.why());
    for (int round = 0; round < 3; ++round) {
        Scratch here;
        make_dir(here.path("d"));
        for (int f = 0; f < 2000; ++f) write_file(here.path("d/f" + std::to_string(f)), "x");
        ::chmod(here.path("d").c_str(), 0705);
        const struct timespec t[2] = {{978307200, 0}, {978307200, 0}};
        ::utimensat(AT_FDCWD, here.path("d").c_str(), t, 0);
        const std::string target = make_unique_dir(far.dir(), "moved");
        const Result mv = run(here.dir(), "mv", {"-r", "--jobs=2", "d", target});
        EXPECT_EQ(mv.status, 0) << mv.err;
        EXPECT_FALSE(exists(here.path("d")));
        struct stat st;
        ASSERT_EQ(::stat((target + "/d").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0705u);
        EXPECT_EQ(st.st_mtim.tv_sec, 978307200);
        EXPECT_EQ(std::distance(fs::directory_iterator(target + "/d"), fs::directory_iterator()), 2000);
        remove_tree(target);

        make_dir(here.path("e"));
        for (int f = 0; f < 2000; ++f) write_file(here.path("e/f" + std::to_string(f)), "x");
        const Result rm = run(here.dir(), "rm", {"-r", "--jobs=2", "e"});
        EXPECT_EQ(rm.status, 0) << rm.err;
        EXPECT_FALSE(exists(here.path("e")));
    }
}

// However many workers, a walk of many directories holds few descriptors.
TEST(Jobs, TheDescriptorsStayFewWhateverTheWorkers) {
    Scratch here;
    make_dir(here.path("src"));
    for (int d = 0; d < 200; ++d) {
        const std::string dir = here.path("src/d" + std::to_string(d));
        make_dir(dir);
        for (int f = 0; f < 3; ++f) write_file(dir + "/f" + std::to_string(f), "x");
    }
    // And directories with files enough to go to the workers, each holding descriptors for them.
    for (int d = 0; d < 80; ++d) {
        const std::string dir = here.path("src/w" + std::to_string(d));
        make_dir(dir);
        for (int f = 0; f < 20; ++f) write_file(dir + "/f" + std::to_string(f), "x");
    }
    // A chain of 400 levels, a file beside each next directory, listed before
    // it or after: a level the walk is below holds nothing for the workers.
    std::string at = here.path("chain");
    make_dir(at);
    for (int i = 0; i < 400; ++i) {
        const std::string file = at + "/f" + std::to_string(i);
        if (i % 2 == 1) write_file(file, "x");
        at += "/d" + std::to_string(i);
        make_dir(at);
        if (i % 2 == 0) write_file(file, "x");
    }
    // Directories whose work after their entries waits hold descriptors too:
    // under a low limit the walk waits for them rather than fail. Three rounds,
    // as the workers' timing decides how many wait at once; the test's own
    // descriptors are closed first, so that the limit is the walk's alone.
    const Result r =
        sh(here.dir(),
           "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ $n -gt 2 ] && eval \"exec $n>&-\"; done; "
           "ulimit -n 64 && for round in 1 2 3; do mkdir dst && \"$B/cp\" -r --jobs=8 src chain dst && "
           "\"$B/rm\" -r --jobs=8 dst || exit; done && echo done");
    EXPECT_EQ(r.out, "done\n") << r.err.substr(0, 400);
}

// -i keeps --jobs to one thread: the prompts come in the walk's order, so that
// answers fed in advance go to the same files run after run, as without --jobs.
TEST(Jobs, PromptsOfIComeInTheWalksOrder) {
    Scratch here;
    make_dir(here.path("src"));
    make_dir(here.path("dst"));
    make_dir(here.path("dst/src"));
    constexpr int files = 60;
    std::string answers;
    for (int f = 0; f < files; ++f) {
        write_file(here.path("src/f" + std::to_string(f)), "new");
        answers += f % 3 == 0 ? "y\n" : "n\n";
    }
    // Which targets the answers overwrote, in the order of the prompts.
    auto overwritten = [&](const std::vector<std::string>& jobs) {
        for (int f = 0; f < files; ++f) write_file(here.path("dst/src/f" + std::to_string(f)), "old");
        Options o;
        o.input = answers;
        std::vector<std::string> args = {"-r", "-i"};
        args.insert(args.end(), jobs.begin(), jobs.end());
        args.insert(args.end(), {"src", "dst"});
        const Result r = run(here.dir(), "cp", args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string got = r.out + "\n";
        for (int f = 0; f < files; ++f)
            if (read_file(here.path("dst/src/f" + std::to_string(f))) == "new")
                got += " f" + std::to_string(f);
        return got;
    };
    const std::string serial = overwritten({});
    for (int round = 0; round < 5; ++round) EXPECT_EQ(overwritten({"--jobs=4"}), serial) << "round " << round;
}

// A new file whose close fails (what was written may not all be there) is a
// failure on every way a walk takes, with workers or without: cp -r ends with
// EIO, and mv -r across file systems keeps that source, and moves the rest.
TEST(Jobs, AFailedCloseOfANewFileFailsTheWalk) {
    OtherFs far;
    SKIP_IF(far.why());
    const std::string data = pattern(25000, 9);
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        SCOPED_TRACE(jobs);
        Scratch here;
        make_dir(here.path("src"));
        make_dir(here.path("src/a"));
        make_dir(here.path("src/b"));
        write_file(here.path("src/a/f"), data);
        write_file(here.path("src/b/g"), "g\n");
        make_dir(here.path("dst"));
        Options o;
        o.close_fails = here.path("dst/src/a/f");
        // -n and --update never take the half-written file for one that was there.
        for (const std::vector<std::string>& opts :
             {std::vector<std::string>{"-r"}, {"-rn"}, {"-r", "--update"}, {"-rp"}}) {
            SCOPED_TRACE(opts.back());
            remove_tree(here.path("dst"));
            make_dir(here.path("dst"));
            std::vector<std::string> args = opts;
            args.insert(args.end(), {jobs, "src", "dst"});
            const Result cp = run(here.dir(), "cp", args, o);
            EXPECT_EQ(cp.status, EIO) << cp.err;
            EXPECT_NE(cp.err.find("cp: Write to \"dst/src/a/f\" failed" + errsuffix(EIO)), std::string::npos)
                << cp.err;
            EXPECT_EQ(read_file(here.path("dst/src/b/g")), "g\n");
        }

        const std::string target = make_unique_dir(far.dir(), "moved");
        o.close_fails = target + "/src/a/f";
        const Result mv = run(here.dir(), "mv", {"-r", jobs, "src", target}, o);
        EXPECT_NE(mv.status, 0) << mv.err;
        EXPECT_NE(mv.err.find("Write to \"" + target + "/src/a/f\" failed" + errsuffix(EIO)),
                  std::string::npos)
            << mv.err;
        EXPECT_TRUE(read_file(here.path("src/a/f")) == data) << "the source of the failed copy stays";
        EXPECT_FALSE(exists(target + "/src/a/f"));
        EXPECT_FALSE(exists(here.path("src/b/g")));
        EXPECT_EQ(read_file(target + "/src/b/g"), "g\n");
    }
}

// The names of a directory, as a set.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// bp -r holds each directory's lock until every file of it is done, with
// workers too: a second process that takes the lock meanwhile never sees a
// name of it change while it holds it. Every tenth file has a generation
// already, and goes the full way, which takes the lock again itself; the
// others' renames rely on the walk's.
TEST(Jobs, ABackupWalkHoldsItsDirectorysLockToTheEnd) {
    Scratch here;
    make_dir(here.path("tree/d"));
    for (int f = 0; f < 3000; ++f) {
        write_file(here.path("tree/d/f" + std::to_string(f)), "new");
        if (f % 10 == 0) write_file(here.path("tree/d/f" + std::to_string(f) + "-"), "old");
    }
    const std::string dir = here.path("tree/d");
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        // The second process: takes the lock whenever it is free, and looks
        // twice at the names while it holds it, until the run is over.
        ::close(done[1]);
        ::fcntl(done[0], F_SETFL, O_NONBLOCK);
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char c;
        while (fd >= 0 && ::read(done[0], &c, 1) < 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                const std::set<std::string> before = names_in(dir);
                ::usleep(20000);
                const bool changed = names_in(dir) != before;
                ::flock(fd, LOCK_UN);
                if (changed) ::_exit(1);
            }
            ::usleep(2000);  // the run's own wait for the lock gets its turn
        }
        ::_exit(fd >= 0 ? 0 : 2);
    }
    ::close(done[0]);
    const Result r = run(here.dir(), "bp", {"-r", "--jobs=4", "tree"});
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(here.path("tree/d/f10--")), "old");
    EXPECT_EQ(read_file(here.path("tree/d/f10-")), "new");
    EXPECT_EQ(read_file(here.path("tree/d/f7-")), "new");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a name changed while the second process held the directory's lock";
}

// The words of --jobs, and where it is kept to one thread.
TEST(Jobs, TheWordAndWhereItIsKeptToOneThread) {
    Scratch here;
    make_dir(here.path("d"));
    write_file(here.path("d/f"), "x");
    for (const char* bad : {"--jobs=0", "--jobs=65", "--jobs=x", "--jobs=4x", "--jobs="}) {
        const Result r = run(here.dir(), "rm", {"-r", bad, "d"});
        EXPECT_EQ(r.status, EINVAL) << bad;
        EXPECT_NE(r.err.find("Not a number of workers from 1 to 64 in \"" + std::string(bad) + "\""),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(exists(here.path("d/f")));
    }
    const Result traced = run(here.dir(), "cp", {"%V2", "-r", "--jobs", "d", "e"});
    EXPECT_NE(traced.err.find("One thread for the trace, a log file or --verbose, in spite of --jobs."),
              std::string::npos)
        << traced.err;
    Options o;
    o.input = "n\n";
    make_dir(here.path("e"));
    const Result asked = run(here.dir(), "cp", {"%D2", "-ri", "--jobs=3", "d", "e"}, o);
    EXPECT_NE(asked.err.find("One thread for"), std::string::npos) << asked.err;
}

}  // namespace
