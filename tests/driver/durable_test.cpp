// Nothing that existed before a command is removed or replaced before what
// takes its place is on stable storage. A test can't cut the power, so it
// checks the order of the calls, logged by a preloaded library: every removed
// source of a move after a sync that covers its copy, every file renamed over
// another after its data was synced. And a move stopped by SIGINT or SIGTERM
// leaves no hidden name behind, every file whole under one name or both.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;
namespace fs = std::filesystem;

namespace {

// One logged call: its name, its paths (or the device of a syncfs), whether it succeeded.
struct Call {
    std::string op;
    std::vector<std::string> args;
    bool ok;
};

std::vector<Call> parse(const std::string& text) {
    std::vector<Call> calls;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call c;
        words >> c.op;
        std::vector<std::string> rest;
        for (std::string w; words >> w;) rest.push_back(w);
        if (rest.empty()) continue;
        c.ok = rest.back() == "ok";
        rest.pop_back();
        // Paths hold no blanks here, but an unnamed file's does: "/d/#5 (deleted)".
        if (!rest.empty() && rest.back() == "(deleted)") {
            rest.pop_back();
            rest.back() += " (deleted)";
        }
        c.args = rest;
        calls.push_back(c);
    }
    return calls;
}

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? buf : path;
}

std::string dev_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? std::to_string(static_cast<unsigned long>(st.st_dev)) : "?";
}

std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool below(const std::string& path, const std::string& root) {
    return path == root || path.rfind(root + "/", 0) == 0;
}

// The name a call gives: the new name of a link or a rename.
const std::string* named(const Call& c) {
    if (c.op == "link" && c.args.size() == 1) return &c.args[0];
    if (c.op == "rename" && c.args.size() == 2) return &c.args[1];
    return nullptr;
}

// Runs the tool with every sync, rename, link and unlink logged, in order;
// with `limit`, under that descriptor limit (through a shell).
struct Logged {
    Result r;
    std::vector<Call> calls;
};
Logged run_logged(const std::string& cwd, const std::string& name, const std::vector<std::string>& args,
                  int limit = 0) {
    Scratch logs;
    Options o;
    o.env["LD_PRELOAD"] = TULK_SYNC_LOG;
    o.env["TULK_SYNC_LOG"] = logs.path("calls");
#if defined(__SANITIZE_ADDRESS__)
    o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
    Logged l;
    if (limit > 0) {
        std::string script = "ulimit -n " + std::to_string(limit) + "; exec \"$B/" + name + "\"";
        for (const std::string& a : args) script += " '" + a + "'";
        l.r = sh(cwd, script, o);
    } else {
        l.r = run(cwd, name, args, o);
    }
    l.calls = parse(exists(logs.path("calls")) ? read_file(logs.path("calls")) : "");
    return l;
}

// The first removal of a source below `src` (a file or a directory) that no
// sync covers: of the file system `dev` after its copy below `dst` took its
// name (for a directory: after everything below it did), or of the copy's
// directory after it took its name with the copy's data synced before. ""
// where every removal is covered.
std::string unsynced_removal(const std::vector<Call>& calls, const std::string& src, const std::string& dst,
                             const std::string& dev) {
    int removals = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (!c.ok || (c.op != "unlink" && c.op != "rmdir") || !below(c.args[0], src)) continue;
        ++removals;
        const std::string copy = dst + c.args[0].substr(src.size());
        const bool dir = c.op == "rmdir";
        std::ptrdiff_t made = -1;
        for (std::size_t k = 0; k < i; ++k)
            if (const std::string* n = named(calls[k]);
                n && calls[k].ok && (dir ? below(*n, copy) : *n == copy))
                made = static_cast<std::ptrdiff_t>(k);
        if (!dir && made < 0) return c.args[0] + " removed, but its copy " + copy + " was never named";
        bool fs_synced = false, dir_synced = false, data_synced = false;
        for (std::size_t j = 0; j < i; ++j) {
            const Call& s = calls[j];
            const bool after = static_cast<std::ptrdiff_t>(j) > made;
            if (!s.ok) continue;
            if (after && s.op == "syncfs" && s.args[0] == dev) fs_synced = true;
            if (after && s.op == "fsync" && s.args[0] == parent(copy)) dir_synced = true;
            if (!after && s.op == "fdatasync" && parent(s.args[0]) == parent(copy)) data_synced = true;
        }
        if (!fs_synced && !(!dir && dir_synced && data_synced))
            return c.args[0] + " removed before its copy " + copy + " was synced";
    }
    return removals == 0 ? "no source was removed" : "";
}

// The first naming of `target` (a link to it or a rename onto it) that does
// not come after an fdatasync of a file in its directory, or is not followed
// by a sync of that directory or its file system; "" where none.
std::string unsynced_replace(const std::vector<Call>& calls, const std::string& target,
                             const std::string& dev, bool data = true) {
    int namings = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string* n = named(calls[i]);
        if (n == nullptr || *n != target || !calls[i].ok) continue;
        ++namings;
        bool before = false, after = false;
        for (std::size_t j = 0; j < calls.size(); ++j) {
            const Call& s = calls[j];
            if (!s.ok) continue;
            if (j < i && s.op == "fdatasync" && parent(s.args[0]) == parent(target)) before = true;
            if (j > i &&
                ((s.op == "fsync" && s.args[0] == parent(target)) || (s.op == "syncfs" && s.args[0] == dev)))
                after = true;
        }
        if (data && !before) return target + " named before the new file's data was synced";
        if (!after) return target + " named, and its directory never synced";
    }
    return namings == 0 ? target + " was never named" : "";
}

std::string show(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& c : calls) {
        out += c.op;
        for (const std::string& a : c.args) out += " " + a;
        out += c.ok ? " ok\n" : " err\n";
    }
    return out;
}

// A tree of files, a sub-directory, an empty directory and a symbolic link.
void make_tree(const std::string& root, int files) {
    make_dir(root);
    make_dir(root + "/sub");
    make_dir(root + "/empty");
    for (int i = 0; i < files; ++i) write_file(root + "/f" + std::to_string(i), pattern(3000 + i, i));
    for (int i = 0; i < files; ++i) write_file(root + "/sub/g" + std::to_string(i), pattern(100 + i, i + 50));
    ::symlink("f0", (root + "/link").c_str());
}

using Durable = ScratchTest;

TEST_F(Durable, AMoveAcrossFileSystemsRemovesNoSourceBeforeItsCopyIsSynced) {
    OtherFs far;
    SKIP_IF(far.why());
    struct Case {
        std::string what, name;
        std::vector<std::string> args;
        bool tree;
        int limit = 0;  // a descriptor limit: no directory waits for a later sync
    };
    const std::string here = real(s.dir()), there = real(far.dir());
    int n = 0;
    for (const bool into_far : {true, false}) {
        const std::string from = into_far ? here : there, to = into_far ? there : here;
        const std::vector<Case> cases = {
            {"one file", "mv", {"%", "%T"}, false},
            {"a tree", "mv", {"-r", "%", "%T"}, true},
            {"a tree with --jobs", "mv", {"-r", "--jobs=4", "%", "%T"}, true},
            {"a tree with backups", "MV", {"-r", "%", "%T"}, true},
            {"a tree, traced", "mv", {"%V2", "-r", "%", "%T"}, true},
            {"a tree under a low descriptor limit", "mv", {"-r", "%", "%T"}, true, 64},
        };
        for (const Case& c : cases) {
            const std::string what = c.what + (into_far ? " to the other file system" : " from it");
            SCOPED_TRACE(what);
            const std::string src = from + "/s" + std::to_string(n), dst = to + "/t" + std::to_string(n);
            ++n;
            if (c.tree) {
                make_tree(src, 6);
                make_dir(dst);
            } else {
                write_file(src, pattern(70000, 3));
            }
            std::vector<std::string> args;
            for (const std::string& a : c.args) args.push_back(a == "%" ? src : a == "%T" ? dst : a);
            const Logged l = run_logged(s.dir(), c.name, args, c.limit);
            ASSERT_EQ(l.r.status, 0) << l.r.err;
            EXPECT_FALSE(exists(src));
            const std::string copy = c.tree ? dst + "/" + fs::path(src).filename().string() : dst;
            EXPECT_EQ(unsynced_removal(l.calls, src, copy, dev_of(to)), "") << show(l.calls);
        }
    }
}

TEST_F(Durable, AFileRenamedOverAnotherHasItsDataSyncedFirst) {
    OtherFs far;
    SKIP_IF(far.why());
    const std::string here = real(s.dir());
    const std::string dev = dev_of(here);
    struct Case {
        std::string what, name;
        std::vector<std::string> args;
        std::string target, old_in;  // the target, and where its old content must be afterwards
        bool data;
    };
    const std::vector<Case> cases = {
        {"a restore", "rs", {"f"}, "f", "", true},
        {"a restore with backups", "RS", {"f"}, "f", "f-", true},
        {"a move onto a file", "mv", {far.path("n"), "f"}, "f", "", true},
        {"a move onto a file with backups", "MV", {far.path("n"), "f"}, "f", "f-", true},
        {"a move of a tree onto a file", "mv", {"-r", far.path("d"), "."}, "d/f", "", true},
        {"a copy with backups", "CP", {"n", "f"}, "f", "f-", true},
        {"a link or copy with backups", "LC", {far.path("n"), "f"}, "f", "f-", true},
        {"a link with backups", "LN", {"n", "f"}, "f", "f-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch t;
        const std::string dir = real(t.dir());
        write_file(t.path("f"), "old\n");
        write_file(t.path("f-"), "backup\n");
        write_file(t.path("n"), "new\n");
        write_file(far.path("n"), "new\n");
        make_dir(t.path("d"));
        write_file(t.path("d/f"), "old\n");
        make_dir(far.path("d"));
        write_file(far.path("d/f"), "new\n");
        const Logged l = run_logged(t.dir(), c.name, c.args);
        ASSERT_EQ(l.r.status, 0) << l.r.err;
        const bool restore = c.name == "rs" || c.name == "RS";
        EXPECT_EQ(read_file(t.path(c.target)), restore ? "backup\n" : "new\n");
        EXPECT_EQ(unsynced_replace(l.calls, dir + "/" + c.target, dev, c.data), "") << show(l.calls);
        // The old file went to its backup before the new one took the name.
        if (!c.old_in.empty()) {
            EXPECT_EQ(read_file(t.path(c.old_in)), "old\n");
            std::size_t backup = l.calls.size(), naming = l.calls.size();
            for (std::size_t i = 0; i < l.calls.size(); ++i) {
                const std::string* n = named(l.calls[i]);
                if (n && *n == dir + "/" + c.old_in && backup == l.calls.size()) backup = i;
                if (n && *n == dir + "/" + c.target) naming = i;
            }
            EXPECT_LT(backup, naming) << show(l.calls);
            // A file's new copy was whole and synced before the old one left the name.
            std::size_t synced = l.calls.size();
            for (std::size_t i = 0; i < l.calls.size() && synced == l.calls.size(); ++i)
                if (l.calls[i].op == "fdatasync" && parent(l.calls[i].args[0]) == dir) synced = i;
            if (c.data) {
                EXPECT_LT(synced, backup) << show(l.calls);
            }
        }
        fs::remove_all(far.path("d"));
    }
}

TEST_F(Durable, SyncPutsEveryFileSystemOfTheRunOnStableStorage) {
    OtherFs far;
    SKIP_IF(far.why());
    const std::string here = real(s.dir()), there = real(far.dir());
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> synced;  // the file systems, by a directory on each
    };
    write_file(p("a"), "a\n");
    write_file(p("gone"), "gone\n");
    make_tree(p("tree"), 3);
    const std::vector<Case> cases = {
        {"cp", {"--sync", "a", far.path("b")}, {here, there}},
        {"rm", {"--sync", "gone"}, {here}},
        {"mv", {"--sync", "-r", "tree", far.dir()}, {here, there}},
        {"bp", {"--sync", "a"}, {here}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Logged l = run_logged(s.dir(), c.name, c.args);
        EXPECT_EQ(l.r.status, 0) << l.r.err;
        for (const std::string& on : c.synced) {
            bool last = false;  // a syncfs of it after every other call of the run
            for (const Call& call : l.calls) {
                if (call.op == "syncfs" && call.ok && call.args[0] == dev_of(on)) {
                    last = true;
                } else if (call.op != "syncfs" && call.op != "fsync" && call.op != "fdatasync") {
                    last = false;
                }
            }
            EXPECT_TRUE(last) << on << "\n" << show(l.calls);
        }
    }
}

// The hidden names of the new files: "." and the target's name, ".", eight letters.
std::vector<std::string> hidden_below(const std::string& root) {
    static const std::regex hidden(R"(^\..+\.[a-z0-9]{8}$)");
    std::vector<std::string> found;
    if (!exists(root)) return found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (std::regex_match(it->path().filename().string(), hidden)) found.push_back(it->path().string());
    return found;
}

TEST_F(Durable, AMoveStoppedBySigintOrSigtermLeavesNoHiddenName) {
    OtherFs far;
    SKIP_IF(far.why());
    // Files of their own, links and files over old targets (the full way, by a
    // hidden name and a rename), in several directories, moved by eight workers.
    constexpr int dirs = 6, per_dir = 150;
    std::mt19937 rng(25);
    int left = 0, runs = 0;
    for (int n = 0; n < 24; ++n) {
        const std::string src = far.path("src"), dst = p("dst");
        fs::remove_all(src);
        fs::remove_all(dst);
        make_dir(src);
        make_dir(dst);
        make_dir(dst + "/src");
        for (int d = 0; d < dirs; ++d) {
            const std::string sd = src + "/d" + std::to_string(d), td = dst + "/src/d" + std::to_string(d);
            make_dir(sd);
            make_dir(td);
            for (int i = 0; i < per_dir; ++i) {
                const std::string name = "/f" + std::to_string(i);
                write_file(sd + name, pattern(2000 + i, d * per_dir + i));
                if (i % 3 == 0) write_file(td + name, "old\n");
                if (i % 5 == 0) ::symlink(name.c_str() + 1, (sd + "/l" + std::to_string(i)).c_str());
            }
        }
        const int sig = n % 2 == 0 ? SIGTERM : SIGINT;
        // The signal comes from a second process, the shell of the common runner
        // (which ends what it started on a timeout); the tool takes SIGINT as a
        // foreground command does, not ignored as a shell's background job has it.
        const int delay = std::uniform_int_distribution<int>(2000, 40000)(rng);
        char pause[32];
        std::snprintf(pause, sizeof pause, "%d.%06d", delay / 1000000, delay % 1000000);
        const Result r = sh(s.dir(), "env --default-signal=INT \"$B/mv\" -r --jobs=8 '" + src + "' '" + dst +
                                         "' 2>/dev/null & p=$!; sleep " + pause + "; kill -" +
                                         (sig == SIGTERM ? "TERM" : "INT") + " $p; wait $p; echo $?");
        const int status = std::atoi(r.out.c_str());
        if (status > 128) {
            ++runs;
            EXPECT_EQ(status, 128 + sig) << "run " << n;
        }
        const std::vector<std::string> hidden = hidden_below(dst);
        if (!hidden.empty()) ++left;
        EXPECT_TRUE(hidden.empty()) << "run " << n << ": " << hidden.size() << " hidden, " << hidden.front();
        // Every file is whole under its source's name, its target's, or both.
        for (int d = 0; d < dirs; ++d)
            for (int i = 0; i < per_dir; ++i) {
                const std::string rel = "/d" + std::to_string(d) + "/f" + std::to_string(i);
                const std::string data = pattern(2000 + i, d * per_dir + i);
                const bool in_src = exists(src + rel) && read_file(src + rel) == data;
                const bool in_dst = exists(dst + "/src" + rel) && read_file(dst + "/src" + rel) == data;
                EXPECT_TRUE(in_src || in_dst) << "run " << n << ": " << rel << " lost";
            }
    }
    EXPECT_EQ(left, 0) << "of " << runs << " runs stopped by the signal";
    EXPECT_GT(runs, 0) << "no run was stopped while it ran";
}

}  // namespace
