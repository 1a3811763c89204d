// Walks short of descriptors, memory or inodes: every walking command, by one
// thread and with --jobs, comes to the same whole result under a low limit of
// open files; a deep chain costs --jobs memory linear in its depth; a target
// that runs out of inodes gives --jobs the status of one thread.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

// The sanitizer build's own runtime reports a false "invalid vptr" (and ends
// the run) where no descriptor is free for it: such a run is not judged.
bool runtime_false_report(const Result& r) {
#if defined(__SANITIZE_ADDRESS__)
    return r.err.find("runtime error: ") != std::string::npos &&
           r.err.find("object has invalid vptr") != std::string::npos;
#else
    (void)r;
    return false;
#endif
}

// Every entry below root: kind, permission bits, data or link text.
std::map<std::string, std::string> state(const std::string& root) {
    std::map<std::string, std::string> m;
    if (!exists(root)) return m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        std::string what;
        if (::lstat(it->path().c_str(), &st) != 0) what = "gone";
        else if (S_ISLNK(st.st_mode)) what = "l:" + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode)) what = "f:" + read_file(it->path().string());
        else what = S_ISDIR(st.st_mode) ? "d" : "other";
        m[it->path().lexically_relative(root).string()] = what + " " + std::to_string(st.st_mode & 07777);
    }
    return m;
}

// A tree with a chain of 40 levels (a file on either side of each next
// level in the listing) and a wide part of 10 directories of 24 files, a
// link among them and one into the chain; with backups, every file has a
// first generation beside it.
void make_tree(const std::string& src, bool backups) {
    auto file = [&](const std::string& path, const std::string& data) {
        write_file(path, data);
        if (backups) write_file(path + "-", "old " + data);
    };
    make_dir(src);
    std::string at = src + "/chain";
    make_dir(at);
    for (int i = 0; i < 40; ++i) {
        file(at + "/a", "a" + std::to_string(i));
        at += "/d";
        make_dir(at);
        file(at + "/../z", "z" + std::to_string(i));
    }
    for (int d = 0; d < 10; ++d) {
        const std::string dir = src + "/w" + std::to_string(d);
        make_dir(dir);
        for (int f = 0; f < 24; ++f) file(dir + "/f" + std::to_string(f), std::to_string(d * 100 + f));
    }
    ::symlink("f1", (src + "/w0/link").c_str());
    // A walk that follows it comes back up by names, not through "..".
    ::symlink("chain/d/d/d/d/d", (src + "/deep").c_str());
}

struct Command {
    const char* name;
    std::vector<std::string> args;  // "far": a directory on another file system
    bool backups = false;           // the tree holds backups to restore
};

const Command commands[] = {
    {"cp", {"-r", "src", "dst"}}, {"cp", {"-rp", "src", "dst"}}, {"ln", {"-r", "src", "dst"}},
    {"lc", {"-r", "src", "dst"}}, {"mv", {"-r", "src", "dst"}},  {"mv", {"-r", "src", "far"}},
    {"rm", {"-r", "src"}},        {"bp", {"-r", "src"}},         {"rs", {"-r", "src"}, true},
    {"CP", {"-r", "src", "dst"}},
};

// At each limit of open files, by one thread and with --jobs=8, a command
// comes to what it comes to without the limit: status 0 and the whole tree.
TEST(FewDescriptors, EveryWalkingCommandDoesItsWholeWorkAtLowLimits) {
    OtherFs far;
    for (const Command& c : commands) {
        std::string what = c.name;
        for (const std::string& a : c.args) what += " " + a;
        const bool to_far = c.args.back() == "far";
        if (to_far && !far.why().empty()) continue;
        // One run: the tree made anew, the command under the limit (0: none),
        // what it left in the scratch and on the other file system.
        auto once = [&](int limit, bool jobs, std::map<std::string, std::string>* left) {
            Scratch here;
            make_tree(here.path("src"), c.backups);
            make_dir(here.path("dst"));
            if (std::string(c.name) == "CP") {  // all to back up, but the link that is no directory there
                make_tree(here.path("dst/src"), false);
                ::unlink(here.path("dst/src/deep").c_str());
            }
            std::string line = limit > 0 ? "ulimit -n " + std::to_string(limit) + " && " : "";
            line += "exec \"$B/" + std::string(c.name) + "\"" + (jobs ? " --jobs=8" : "");
            std::string far_dir;
            for (const std::string& a : c.args) {
                if (a == "far") far_dir = make_unique_dir(far.dir(), "target");
                line += " " + (a == "far" ? far_dir : a);
            }
            const Result r = sh(here.dir(), line);
            *left = state(here.dir());
            if (!far_dir.empty()) {
                for (auto& [name, kind] : state(far_dir)) (*left)["far/" + name] = kind;
                remove_tree(far_dir);
            }
            return r;
        };
        std::map<std::string, std::string> want;
        const Result plain = once(0, false, &want);
        ASSERT_EQ(plain.status, 0) << what << "\n" << plain.err.substr(0, 600);
        ASSERT_GT(want.size(), std::string(c.name) == "rm" ? 0u : 300u) << what;
        for (const int limit : {12, 16, 23, 32, 48})
            for (const bool jobs : {false, true}) {
                const std::string how =
                    what + " at ulimit -n " + std::to_string(limit) + (jobs ? " --jobs=8" : "");
                std::map<std::string, std::string> got;
                const Result r = once(limit, jobs, &got);
                if (runtime_false_report(r)) {
                    std::cout << "not judged (the sanitizer's runtime short of descriptors): " << how << "\n";
                    continue;
                }
                EXPECT_EQ(r.status, 0) << how << "\n" << r.err.substr(0, 600);
                EXPECT_EQ(r.err.find("changed under the walk"), std::string::npos) << how;
                EXPECT_TRUE(got == want) << how << ": " << got.size() << " entries, want " << want.size();
            }
    }
}

// Below what a walk needs at least, it fails with EMFILE and says so: never
// that the tree changed under it, and nothing is lost. At each limit the run
// either does all its work or fails so.
TEST(FewDescriptors, AWalkWithTooFewSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime itself fails where no descriptor is free";
#endif
    for (const char* op : {"cp", "mv", "rm"}) {
        int failed = 0;
        for (int limit = 5; limit <= 12; ++limit) {
            Scratch here;
            make_tree(here.path("src"), false);
            ::unlink(here.path("src/deep").c_str());  // the source's entries are the target's
            make_dir(here.path("dst"));
            const auto before = state(here.path("src"));
            const bool rm = std::string(op) == "rm";
            const Result r = sh(here.dir(), "ulimit -n " + std::to_string(limit) + " && exec \"$B/" + op +
                                                "\" -r src" + (rm ? "" : " dst"));
            const std::string how = std::string(op) + " at ulimit -n " + std::to_string(limit);
            EXPECT_EQ(r.err.find("changed under the walk"), std::string::npos) << how << "\n" << r.err;
            if (r.status == 0) {
                EXPECT_EQ(r.err, "") << how;
                EXPECT_EQ(exists(here.path("src")), std::string(op) == "cp") << how;
                if (!rm) {
                    EXPECT_EQ(state(here.path("dst/src")).size(), before.size()) << how;
                }
                continue;
            }
            // The failure for want of a descriptor, and (mv, rm) the directories
            // above it that could not go then.
            ++failed;
            EXPECT_TRUE(r.status == EMFILE || (r.status == ENOTEMPTY && std::string(op) != "cp"))
                << how << "\n"
                << r.err.substr(0, 600);
            EXPECT_NE(r.err.find(errsuffix(EMFILE)), std::string::npos) << how;
            // What is not in the target is still in the source.
            for (const auto& [name, kind] : before) {
                if (rm || kind[0] != 'f') continue;
                EXPECT_TRUE(exists(here.path("src/" + name)) || exists(here.path("dst/src/" + name)))
                    << how << ": " << name << " lost";
            }
        }
        EXPECT_GT(failed, 0) << op << " at five descriptors";
    }
}

// The levels of the chain below root that hold every one of `names`.
int levels_holding(const std::string& root, const std::vector<std::string>& names) {
    int n = 0;
    for (int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0;) {
        bool all = true;
        for (const std::string& name : names) all = all && ::faccessat(fd, name.c_str(), F_OK, 0) == 0;
        n += all ? 1 : 0;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ::close(fd);
        fd = next;
    }
    return n;
}

// The sanitizer's allocator holds freed memory back (its quarantine, and a
// cache for each thread): the memory of its runs says nothing of the tool's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool measures_memory = false;
#else
constexpr bool measures_memory = true;
#endif

struct Measured {
    int status = -1;
    long max_rss_kb = 0;
};

// Runs the tool as `name` in dir with a limit of open files, its output
// dropped, and measures the most memory it held. Killed after two minutes.
Measured measured(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                  rlim_t files) {
    const std::string bin = TULK_BIN;
    const std::string exe = bin.substr(0, bin.rfind('/')) + "/" + name;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        const struct rlimit lim = {files, files};
        if (::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
        std::vector<char*> av{const_cast<char*>(name.c_str())};
        for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* env[] = {path, nullptr};
        ::execve(exe.c_str(), av.data(), env);
        _exit(127);
    }
    Measured m;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    struct rusage use {};
    for (;;) {
        const pid_t got = ::wait4(pid, &status, WNOHANG, &use);
        if (got == pid) break;
        if (got < 0) return m;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &use);
            ADD_FAILURE() << name << " timed out";
            return m;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.max_rss_kb = use.ru_maxrss;
    return m;
}

// Walks of a chain of 6,000 levels: with --jobs=8 as by one thread, under
// the common limit of 1,024 descriptors, whole; and under the highest limit
// the process may set, in memory of the order of one thread's (a text for each
// level held at once, for bp and rs, would be over a hundred megabytes).
TEST(FewDescriptors, ADeepChainCostsJobsWhatItCostsOneThread) {
    Scratch here;
    // Deep enough for a descriptor held for each level to pass 1,024; where
    // the memory is not measured, no deeper.
    constexpr int depth = measures_memory ? 6000 : 2000;
    struct rlimit most {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &most), 0);
    const rlim_t high = std::min<rlim_t>(most.rlim_max, 1 << 20);
    // t0 by one thread, t1 with --jobs=8 at 1,024, t2 with --jobs=8 at the highest limit.
    for (const char* t : {"t0", "t1", "t2"}) {
        make_chain(here.path(t), depth, "d", [](int) { return std::string("x"); });
        make_dir(here.path(std::string("u") + t));
    }
    struct Step {
        const char* name;
        std::vector<std::string> names;  // what each level holds afterwards
    };
    const Step steps[] = {{"bp", {"f-"}}, {"rs", {"f", "f-"}}, {"cp", {"f", "f-"}}, {"rm", {}}};
    for (const Step& step : steps) {
        const std::string op = step.name;
        Measured m[3];
        for (int w = 0; w < 3; ++w) {
            if (w == 2 && (op == "cp" || op == "ln")) continue;
            const std::string t = "t" + std::to_string(w), u = "u" + t;
            std::vector<std::string> args = {"-r", t};
            if (op == "cp" || op == "rm") args.push_back(u);
            if (w > 0) args.insert(args.begin(), "--jobs=8");
            m[w] = measured(here.dir(), op, args, w == 2 ? high : 1024);
            const std::string what =
                op + (w > 0 ? " --jobs=8" : "") + (w == 2 ? " at the highest limit" : "");
            EXPECT_EQ(m[w].status, 0) << what;
            if (op == "bp" || op == "rs") {
                EXPECT_EQ(levels_holding(here.path(t), step.names), depth + 1) << what;
            } else if (op == "cp") {
                EXPECT_EQ(levels_holding(here.path(u + "/" + t), step.names), depth + 1) << what;
            } else {
                EXPECT_FALSE(exists(here.path(t)) || exists(here.path(u))) << what;
            }
        }
        for (int w = 1; w < 3 && m[w].status >= 0 && measures_memory; ++w)
            EXPECT_LT(m[w].max_rss_kb, 2 * m[0].max_rss_kb + 48 * 1024)
                << op << ": " << m[w].max_rss_kb << " KB with --jobs=8, " << m[0].max_rss_kb << " KB without";
    }
}

// A target file system that runs out of inodes part way: whichever
// directories and files the workers got to, --jobs ends with the status
// of a walk by one thread.
TEST(FewInodes, JobsGiveTheStatusOfOneThread) {
    SKIP_IF(why_no_user_namespace());
    Scratch here;
    make_dir(here.path("src"));
    // Directories of 15 files, which the walk does itself, and of 24, which go to the workers.
    for (int d = 0; d < 6; ++d) {
        const std::string dir = here.path("src/d" + std::to_string(d));
        make_dir(dir);
        make_dir(dir + "/sub");
        for (int f = 0; f < (d % 2 ? 24 : 15); ++f)
            write_file(dir + "/f" + std::to_string(f), std::to_string(f));
        write_file(dir + "/sub/g", "g");
    }
    for (const char* op : {"cp", "lc", "CP"})
        for (int inodes = 8; inodes <= 160; inodes += 14) {
            // Each run on a new small file system of its own, in a mount namespace
            // of its own; the tool is killed where it does not end by itself.
            auto status = [&](const std::string& jobs) {
                const std::string script =
                    "mkdir -p m && exec unshare -rm sh -c 'mount -t tmpfs -o size=4m,nr_inodes=" +
                    std::to_string(inodes) + " none m && timeout -s KILL 50 \"$B/" + op + "\" -r " + jobs +
                    " src m; echo $?' ";
                const Result r = sh(here.dir(), script);
                return r.out;
            };
            const std::string serial = status("");
            ASSERT_FALSE(serial.empty());
            for (int round = 0; round < 3; ++round)
                EXPECT_EQ(status("--jobs=8"), serial) << op << " with " << inodes << " inodes";
        }
}

}  // namespace
