// A second process swaps a sub-directory of the walked tree for a symbolic
// link to an outside directory of canary files while rm -r, RM -r, bp -r,
// mv -r (to another file system) and cp -r run. Whatever the timing, no canary
// is removed, renamed, moved or changed, and nothing appears beside them.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

// Every entry below root with its contents ("d" for a directory, "l:" and the
// text for a link).
std::map<std::string, std::string> listing(const std::string& root) {
    std::map<std::string, std::string> m;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) m[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) m[rel] = "d";
        else m[rel] = read_file(it->path().string());
    }
    return m;
}

enum class Attack {
    exchange,  // swaps sub and a link to the outside, back and forth, as fast as it can
    once,      // waits until the walk has begun, then renames sub away and puts the link there
};

struct Op {
    const char* name;
    std::vector<std::string> args;  // "TREE" and "OTHER" stand for the tree and another file system
};

class WalkRace : public ::testing::Test {
protected:
    Scratch s;
    clitest::OtherFs other;
    std::map<std::string, std::string> canaries;

    // The tree (owned by owner), the outside canaries, the link to them.
    void prepare(const std::string& tree, uid_t owner) {
        make_dir(p("outside/inner"));
        for (int i = 0; i < 4; ++i) write_file(p("outside/c" + std::to_string(i)), "canary " + std::to_string(i));
        write_file(p("outside/inner/c9"), "canary 9");
        canaries = listing(p("outside"));
        make_dir(tree + "/sub/deep");
        for (int i = 0; i < 12; ++i) write_file(tree + "/a" + std::to_string(i), "a");
        for (int i = 0; i < 6; ++i) write_file(tree + "/sub/s" + std::to_string(i), "s");
        write_file(tree + "/sub/deep/x", "x");
        ASSERT_EQ(::symlink(p("outside").c_str(), (tree + "/swap").c_str()), 0);
        if (owner != 0) {
            std::error_code ec;
            ::lchown(tree.c_str(), owner, owner);
            for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                ::lchown(it->path().c_str(), owner, owner);
        }
    }

    // Starts the attacker as user `as` (0: as the test runs).
    pid_t attacker(const std::string& tree, Attack how, uid_t as, const std::string& trigger) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(as, as, as) != 0 || ::setresuid(as, as, as) != 0))
            _exit(1);
        const int t = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
        if (how == Attack::exchange) {
            for (;;) ::renameat2(t, "sub", t, "swap", RENAME_EXCHANGE);
        }
        struct stat before, now;
        ::fstat(t, &before);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            ::fstat(t, &now);
            if (now.st_mtim.tv_nsec != before.st_mtim.tv_nsec || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                ::access(trigger.c_str(), F_OK) == 0) {
                ::renameat(t, "sub", t, "../away");
                ::symlinkat(p("outside").c_str(), t, "sub");
                _exit(0);
            }
        }
        _exit(0);
    }

    std::string p(const std::string& rel) const { return s.path(rel); }

    // Runs op on a fresh tree `trials` times under the attack; checks the canaries after each.
    void trials(const Op& op, Attack how, int count, const std::string& where = "", uid_t owner = 0) {
        for (int n = 0; n < count; ++n) {
            remove_tree(p("outside"));
            remove_tree(p("away"));
            remove_tree(p("dst"));
            const std::string base = where.empty() ? s.dir() : p(where);
            const std::string tree = base + "/tree";
            remove_tree(tree);
            const std::string to = other.path("to" + std::to_string(n));
            make_dir(to);
            make_dir(p("dst"));
            prepare(tree, owner);
            std::vector<std::string> args;
            for (const auto& a : op.args)
                args.push_back(a == "TREE" ? tree : a == "OTHER" ? to : a == "DST" ? p("dst") : a);
            const pid_t pid = attacker(tree, how, owner, p("dst/tree"));
            auto r = run(s.dir(), op.name, args);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            const std::string what = std::string(op.name) + " trial " + std::to_string(n) +
                                     (how == Attack::exchange ? " (exchange)" : " (once)");
            ASSERT_EQ(listing(p("outside")), canaries) << what << ": " << r.err.substr(0, 400);
            // Nothing new beside the tree, the canaries, the target and what the attacker made.
            const std::set<std::string> known = {"outside", "dst", "pub", "away", "tree"};
            for (const auto& e : fs::directory_iterator(s.dir()))
                ASSERT_TRUE(known.contains(e.path().filename().string())) << what << ": " << e.path();
            remove_tree(to);
        }
    }
};

const std::vector<Op> ops = {
    {"rm", {"-r", "TREE"}},
    {"RM", {"-r", "TREE"}},
    {"bp", {"-r", "TREE"}},
    {"mv", {"-r", "TREE", "OTHER"}},
    {"cp", {"-r", "TREE", "DST"}},
};

TEST_F(WalkRace, NoCanaryIsTouchedWhateverTheTiming) {
    for (const Op& op : ops) {
        if (op.args.back() == "OTHER" && !other.why().empty()) continue;  // no second file system here
        trials(op, Attack::exchange, 12);
        trials(op, Attack::once, 12);
    }
}

// The tree belongs to nobody, in a sticky directory open to all, and nobody
// attacks while root walks it.
TEST_F(WalkRace, NobodysTreeInAStickyDirectoryWalkedByRoot) {
    SKIP_IF(why_no_other_user());
    make_dir(p("pub"));
    ::chmod(p("pub").c_str(), 01777);
    ::chmod(s.dir().c_str(), 0755);
    for (const Op& op : ops)
        if (op.args.back() != "OTHER" || other.why().empty()) trials(op, Attack::exchange, 8, "pub", 65534);
}

} // namespace
