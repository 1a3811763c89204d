// A second process swaps a sub-directory of the walked tree for a symbolic
// link to an outside directory of canary files while rm -r, RM -r, bp -r,
// mv -r (to another file system) and cp -r run. Whatever the timing, no canary
// is removed, renamed, moved or changed, and nothing appears beside them.
// And rm -ri of a chain deeper than the levels a walk keeps open, whose closed
// levels are moved away or replaced while it waits for an answer.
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
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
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
        for (int i = 0; i < 4; ++i)
            write_file(p("outside/c" + std::to_string(i)), "canary " + std::to_string(i));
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
            for (auto it = fs::recursive_directory_iterator(tree, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                ::lchown(it->path().c_str(), owner, owner);
        }
    }

    // Starts the attacker as user `as` (0: as the test runs).
    pid_t attacker(const std::string& tree, Attack how, uid_t as, const std::string& trigger) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (as != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(as, as, as) != 0 || ::setresuid(as, as, as) != 0))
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
            if (now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                now.st_mtim.tv_sec != before.st_mtim.tv_sec || ::access(trigger.c_str(), F_OK) == 0) {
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
    {"rm", {"-r", "TREE"}},          {"RM", {"-r", "TREE"}},        {"bp", {"-r", "TREE"}},
    {"mv", {"-r", "TREE", "OTHER"}}, {"cp", {"-r", "TREE", "DST"}},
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

// Twelve levels, deeper than the walk keeps open: at the deepest one the
// directories of levels 1 to 4 are closed, and the walk climbs back into them
// through ".." of level 5 or, failing that, down from the top by their names.
constexpr int chain_depth = 12;
const char* const chain_files[] = {"f0", "f1", "f2", "f3"};

std::string chain_path(int level) {
    std::string p = "tree";
    for (int i = 1; i <= level; ++i) p += "/d" + std::to_string(i);
    return p;
}

void fill_level(const std::string& dir, const std::string& what) {
    for (const char* f : chain_files) write_file(dir + "/" + f, what + " " + f);
}

class ClosedLevels : public ::testing::Test {
protected:
    Scratch s;
    std::string p(const std::string& rel) const { return s.path(rel); }

    // The chain, and outside it a place for what the second process moves away:
    // out/o1/o2/o3/o4, every level holding files of the chain's names, so that
    // a walk that took one of them for a level of its own would find them there.
    void SetUp() override {
        make_dir(p("tree"));
        for (int i = 1; i <= chain_depth; ++i) {
            make_dir(p(chain_path(i)));
            fill_level(p(chain_path(i)), "level " + std::to_string(i));
        }
        std::string o = "out";
        make_dir(p(o));
        for (int i = 1; i <= 4; ++i) {
            o += "/o" + std::to_string(i);
            make_dir(p(o));
            fill_level(p(o), "outside " + std::to_string(i));
        }
    }

    // rm -ri of the tree, with every question answered yes; `attack` runs once,
    // while the first question about a file of the deepest level waits.
    Result remove_under_attack(const std::function<void()>& attack) {
        Options o;
        o.timeout_sec = 20;
        bool attacked = false;
        const std::string deepest = chain_path(chain_depth) + "/";
        o.answer = [&](const std::string& prompt) {
            if (!attacked && prompt.find(deepest) != std::string::npos) {
                attacked = true;
                attack();
            }
            return std::string("y\n");
        };
        Result r = run(s.dir(), "rm", {"-ri", "tree"}, o);
        EXPECT_TRUE(attacked) << r.out;
        return r;
    }
};

// Level 5 moved out of level 4 into the outside place: its ".." now leads there,
// and the walk must find level 4 again by its names, not take the outside for it.
TEST_F(ClosedLevels, ALevelMovedOutIsNotFollowedBackThroughDotDot) {
    const auto outside = listing(p("out"));
    const Result r = remove_under_attack(
        [&] { ASSERT_EQ(::rename(p(chain_path(5)).c_str(), p("out/o1/o2/o3/o4/d5").c_str()), 0); });
    // Everything outside the tree stays; the moved level too, emptied of the
    // files the walk held open and was told to remove.
    auto left = listing(p("out"));
    EXPECT_EQ(left.erase("o1/o2/o3/o4/d5"), 1u) << r.err;
    EXPECT_EQ(left, outside) << r.err;
    // What stayed in the tree goes: levels 1 to 4, found again by their names.
    EXPECT_FALSE(exists(p("tree"))) << r.err;
    EXPECT_EQ(r.status, ENOENT) << r.err;
    EXPECT_NE(r.err.find("rm: Can't remove directory \"" + chain_path(5) + "\"" + errsuffix(ENOENT)),
              std::string::npos)
        << r.err;
}

// Level 5 moved out as above, and level 2 (with 3 and 4 in it) moved away too,
// a decoy chain of the same names in its place: the walk that looks for level
// 4 by its names meets the decoy and must leave it alone.
TEST_F(ClosedLevels, ADecoyInPlaceOfClosedLevelsIsLeftAlone) {
    const Result r = remove_under_attack([&] {
        ASSERT_EQ(::rename(p(chain_path(5)).c_str(), p("out/o1/o2/o3/o4/d5").c_str()), 0);
        ASSERT_EQ(::rename(p(chain_path(2)).c_str(), p("out/d2").c_str()), 0);
        for (int i = 2; i <= 5; ++i) make_dir(p(chain_path(i)));
        for (int i = 2; i <= 4; ++i) fill_level(p(chain_path(i)), "decoy " + std::to_string(i));
    });
    std::map<std::string, std::string> decoy = {
        {"d2", "d"}, {"d2/d3", "d"}, {"d2/d3/d4", "d"}, {"d2/d3/d4/d5", "d"}};
    for (int i = 2; i <= 4; ++i) {
        std::string at = "d2";
        for (int k = 3; k <= i; ++k) at += "/d" + std::to_string(k);
        for (const char* f : chain_files) decoy[at + "/" + f] = "decoy " + std::to_string(i) + " " + f;
    }
    EXPECT_EQ(listing(p("tree/d1")), decoy) << r.err;
    EXPECT_TRUE(exists(p("out/o1/o2/o3/o4/d5"))) << r.err;
    for (int i = 1; i <= 4; ++i) {
        std::string at = "out";
        for (int k = 1; k <= i; ++k) at += "/o" + std::to_string(k);
        for (const char* f : chain_files)
            EXPECT_EQ(read_file(p(at + "/" + f)), "outside " + std::to_string(i) + " " + f) << r.err;
    }
    // Each level above it that the walk could not find again says so; the status
    // is the last failure, of the top that still holds the decoy.
    for (int i = 4; i >= 2; --i)
        EXPECT_NE(r.err.find("rm: Can't walk \"" + chain_path(i) + "\": it changed under the walk" +
                             errsuffix(ESTALE)),
                  std::string::npos)
            << r.err;
    EXPECT_EQ(r.status, ENOTEMPTY) << r.err;
}

}  // namespace
