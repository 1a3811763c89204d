// The directories a copy or a move makes are never more open than their
// sources: a new one gets its source's permission bits under the umask (with
// -p and for a move the source's bits exactly), is open to its owner alone
// while its entries come in, and a directory that was there keeps its mode.
// A walk killed at any moment leaves no private directory open to others.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

// Gives a tree to user nobody, who runs the tool where the tests run as root.
void give_to_nobody(const std::string& root) {
    if (::geteuid() != 0) return;
    ::lchown(root.c_str(), 65534, 65534);
    for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), 65534, 65534);
}

// The permission bits of every directory below root, by its path there.
std::map<std::string, mode_t> dir_modes(const std::string& root) {
    std::map<std::string, mode_t> m;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            m[it->path().lexically_relative(root).string()] = st.st_mode & 07777;
    }
    return m;
}

// A mode as a test line shows it: "0750", "missing".
std::string octal(int mode) {
    if (mode < 0) return "missing";
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
}

// Runs the tool under a umask of its own.
Result run_masked(mode_t mask, const std::string& cwd, const std::string& name,
                  const std::vector<std::string>& args, const Options& o) {
    const mode_t old = ::umask(mask);
    Result r = run(cwd, name, args, o);
    ::umask(old);
    return r;
}

TEST(DirModes, ANewDirectoryIsNoMoreOpenThanItsSource) {
    SKIP_IF(why_not_unprivileged());
    OtherFs far;
    SKIP_IF(far.why());
    struct Row {
        const char* op;
        std::vector<std::string> flags;
        bool across;  // the target on another file system
        mode_t mask;
        mode_t top, sub;            // the source directories' modes
        mode_t want_top, want_sub;  // their copies'
    };
    const Row rows[] = {
        {"cp", {"-r"}, false, 022, 0700, 0750, 0700, 0750},
        {"cp", {"-r"}, true, 022, 0777, 0500, 0755, 0500},
        {"cp", {"-r", "--jobs=4"}, true, 022, 0711, 0500, 0711, 0500},
        {"cp", {"-r"}, true, 077, 0755, 0711, 0700, 0700},
        {"cp", {"-r"}, false, 0277, 0755, 0777, 0500, 0500},  // no write for the owner: filled all the same
        {"cp", {"-rp"}, true, 077, 0755, 0500, 0755, 0500},
        {"cp", {"-rp"}, false, 022, 0500, 0701, 0500, 0701},
        {"ln", {"-r"}, false, 022, 0750, 0500, 0750, 0500},
        {"lc", {"-r"}, true, 027, 0700, 0777, 0700, 0750},
        {"mv", {"-r"}, true, 0, 0700, 0711, 0700, 0711},
        {"mv", {"-r"}, true, 077, 0751, 0705, 0751, 0705},
        {"mv", {"-r", "--jobs=4"}, true, 022, 0700, 0750, 0700, 0750},
    };
    Options o;
    o.unprivileged = true;
    for (const Row& row : rows) {
        std::string what = row.op;
        for (const std::string& f : row.flags) what += " " + f;
        what +=
            (row.across ? " across" : " within") + std::string(" under umask ") + std::to_string(row.mask);
        Scratch here;
        make_dir(here.path("p/q"));
        for (const char* f : {"p/f", "p/q/g"}) write_file(here.path(f), "data\n");
        ::chmod(here.path("p/q").c_str(), row.sub);
        ::chmod(here.path("p").c_str(), row.top);
        const std::string target = row.across ? make_unique_dir(far.dir(), "t") : here.path("t");
        if (!row.across) make_dir(target);
        give_to_nobody(here.dir());
        give_to_nobody(target);
        std::vector<std::string> args = row.flags;
        args.insert(args.end(), {"p", target});
        const Result r = run_masked(row.mask, here.dir(), row.op, args, o);
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(octal(file_mode(target + "/p")), octal(static_cast<int>(row.want_top))) << what;
        EXPECT_EQ(octal(file_mode(target + "/p/q")), octal(static_cast<int>(row.want_sub))) << what;
        EXPECT_TRUE(exists(target + "/p/f") && exists(target + "/p/q/g")) << what << ": its entries are in";
        remove_tree(target);
    }
}

// A target directory that was there before the run is not the run's to open
// or close: it keeps its mode, while the new one below it gets its own.
TEST(DirModes, ADirectoryThatWasThereKeepsItsMode) {
    OtherFs far;
    SKIP_IF(far.why());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cp", "-r"}, {"cp", "-rp"}, {"mv", "-r"}}) {
        Scratch here;
        make_dir(here.path("p/q"));
        write_file(here.path("p/q/g"), "g\n");
        ::chmod(here.path("p/q").c_str(), 0700);
        ::chmod(here.path("p").c_str(), 0700);
        const std::string target = make_unique_dir(far.dir(), "t");
        make_dir(target + "/p");
        ::chmod((target + "/p").c_str(), 0775);
        const Result r = run(here.dir(), args[0], {args[1], "p", target});
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_EQ(octal(file_mode(target + "/p")), "0775") << args[0] << " " << args[1];
        EXPECT_EQ(octal(file_mode(target + "/p/q")), "0700") << args[0] << " " << args[1];
        EXPECT_EQ(read_file(target + "/p/q/g"), "g\n") << args[0] << " " << args[1];
        remove_tree(target);
    }
}

// A tree of private directories with many files each, to be caught half-way.
void private_tree(const std::string& top) {
    const mode_t modes[] = {0700, 0750, 0711, 0710, 0705, 0700, 0751, 0701};
    make_dir(top);
    for (int d = 0; d < 8; ++d) {
        const std::string dir = top + "/d" + std::to_string(d);
        make_dir(dir);
        make_dir(dir + "/inner");
        for (int f = 0; f < 120; ++f) write_file(dir + "/f" + std::to_string(f), pattern(2048, f));
        write_file(dir + "/inner/g", "g\n");
        ::chmod((dir + "/inner").c_str(), modes[(d + 3) % 8]);
        ::chmod(dir.c_str(), modes[d]);
    }
    ::chmod(top.c_str(), 0700);
}

// Starts the command, kills it after `delay` (SIGKILL), and waits for it.
void run_killed(const std::string& cwd, const std::vector<std::string>& argv,
                std::chrono::microseconds delay) {
    std::string script = "\"$B/" + argv[0] + "\"";
    for (std::size_t i = 1; i < argv.size(); ++i) script += " '" + argv[i] + "'";
    char pause[32];
    std::snprintf(pause, sizeof pause, "%.6f", static_cast<double>(delay.count()) / 1e6);
    script += " & p=$!; sleep " + std::string(pause) + "; kill -KILL $p; wait $p";
    Options o;
    o.timeout_sec = 60;
    sh(cwd, script, o);
}

// Killed at a random moment, a move or a copy with -p across file systems
// leaves every directory it made open to others no more than its source.
TEST(DirModes, AKilledWalkLeavesNoDirectoryMoreOpenThanItsSource) {
    OtherFs far;
    SKIP_IF(far.why());
    std::mt19937 random(20270104);
    const std::vector<std::vector<std::string>> commands = {
        {"mv", "-r"}, {"cp", "-rp"}, {"mv", "-r", "--jobs=4"}, {"cp", "-rp", "--jobs=4"}, {"cp", "-r"}};
    for (const auto& command : commands) {
        std::string what;
        for (const std::string& a : command) what += a + " ";
        // How long a whole run takes, for kills spread over all of it.
        auto duration = std::chrono::microseconds(0);
        {
            Scratch here;
            private_tree(here.path("t"));
            const auto want = dir_modes(here.dir());
            const std::string target = make_unique_dir(far.dir(), "whole");
            std::vector<std::string> args(command.begin() + 1, command.end());
            args.insert(args.end(), {"t", target});
            const auto start = std::chrono::steady_clock::now();
            const Result r = run(here.dir(), command[0], args);
            duration = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            ASSERT_EQ(r.status, 0) << what << r.err;
            EXPECT_EQ(dir_modes(target), want) << what << "run whole";
            remove_tree(target);
        }
        for (int n = 0; n < 12; ++n) {
            Scratch here;
            private_tree(here.path("t"));
            const auto source = dir_modes(here.dir());
            const std::string target = make_unique_dir(far.dir(), "killed");
            std::vector<std::string> argv = command;
            argv.insert(argv.end(), {"t", target});
            const auto delay = std::chrono::microseconds(random() % (duration.count() + 1));
            run_killed(here.dir(), argv, delay);
            for (const auto& [path, mode] : dir_modes(target)) {
                const auto it = source.find(path);
                ASSERT_NE(it, source.end()) << what << path;
                EXPECT_EQ(mode & 077 & ~it->second, 0u)
                    << what << "killed after " << delay.count() << " us: " << path << " is 0" << std::oct
                    << mode << ", its source 0" << it->second;
            }
            remove_tree(target);
        }
    }
}

}  // namespace
