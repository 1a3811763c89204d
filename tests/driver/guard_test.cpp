// What keeps a command from hiding a failure or destroying data: every failure
// in the status, -n that never overwrites, and the log file that is never the
// source or the target of a copy.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

using Guard = ScratchTest;

// The tests run the commands in scratch directories and judge them by exit status, output and the
// files left behind. A status is an errno value, so a row can tell one refusal from another. Table
// rows hold a command, its arguments and the expected result, and each row gets a Scratch of its
// own, as the commands remove, link or move the very files the next row needs. The fixture's own
// directory serves the checks outside the tables.
TEST_F(Guard, EveryFailureShowsInTheStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // A later success must not clear an earlier failure: "rm f missing g" ends with ENOENT
    // although g, the last name, can be removed. With -f only the missing name is forgiven; a
    // directory still gives EISDIR.
    const std::vector<Case> cases = {
        {"rm", {"missing"}, ENOENT},
        {"rm", {""}, ENOENT},
        {"rm", {"d"}, EISDIR},
        {"rm", {"-f", "missing"}, 0},  // what rm -f asks for
        {"rm", {"-f", "d"}, EISDIR},
        {"rm", {"f", "missing", "g"}, ENOENT},
        {"ln", {"nosuch", "b"}, ENOENT},
        {"lc", {"nosuch", "b"}, ENOENT},
        {"ln", {"d", "e"}, EISDIR},
        {"lc", {"d", "e"}, EISDIR},
        {"ln", {"-s", "nosuch", "b"}, 0},  // a symbolic link may dangle
    };
    for (const auto& c : cases) {
        Scratch t;
        make_dir(t.path("d"));
        write_file(t.path("f"), "f");
        write_file(t.path("g"), "g");
        auto r = run(t.dir(), c.name, c.args);
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.args[0] << " " << c.args.back() << ": " << r.err;
    }
}

TEST_F(Guard, RemovalOnAReadOnlyFileSystemFails) {
    SKIP_IF(why_no_user_namespace());
    make_dir(p("m"));
    // The -r maps the user to root, which mount needs, and -m keeps the mount in a namespace that
    // ends with the shell, so nothing has to be unmounted. The file is written before the remount,
    // since afterwards it couldn't be.
    auto r = clitest::sh(s.dir(), R"(unshare -rm sh -c '
        mount -t tmpfs none m && echo x > m/f && mount -o remount,ro m || exit 99
        "$B/rm" m/f; echo "status=$?"; test -e m/f && echo kept')");
    // The 99 can only come from the setup: rm's own status is echoed into the output and not
    // passed on as the shell's.
    if (r.status == 99) GTEST_SKIP() << "a private tmpfs can't be made read-only here";
    EXPECT_EQ(r.out, "status=" + std::to_string(EROFS) + "\nkept\n") << r.err;
}

// -n wins over the prompt and over backups: the target stays, nothing is moved aside.
TEST_F(Guard, NoClobberLeavesAnExistingTargetAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"cp", {"-n", "a", "b"}},
        {"cp", {"-n", "-i", "a", "b"}},
        {"CP", {"-n", "a", "b"}},
        {"mv", {"-n", "a", "b"}},
        {"MV", {"-n", "a", "b"}},
        // ln's and lc's -n is --no-dereference: their no-clobber is the word.
        {"ln", {"--no-clobber", "a", "b"}},
        {"LN", {"--no-clobber", "a", "b"}},
        {"ln", {"--no-clobber", "-s", "a", "b"}},
        {"lc", {"--no-clobber", "a", "b"}},
        {"LC", {"--no-clobber", "a", "b"}},
        {"cp", {"-n", "a", "d"}},
    };
    for (const auto& c : cases) {
        Scratch t;
        write_file(t.path("a"), "new");
        write_file(t.path("b"), "old");
        make_dir(t.path("d"));
        write_file(t.path("d/a"), "old");
        Options o;
        o.input = "y\n";
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "%V2");
        auto r = run(t.dir(), c.name, args, o);
        const std::string target = c.args.back() == "d" ? "d/a" : "b";
        const std::string what = std::string(c.name) + " " + c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << what;  // no prompt
        EXPECT_NE(r.err.find(std::string(c.name) + ": " + target + " exists (not overwritten)"),
                  std::string::npos)
            << what << ": " << r.err;
        EXPECT_EQ(read_file(t.path(target)), "old") << what;
        EXPECT_EQ(read_file(t.path("a")), "new") << what;
        EXPECT_FALSE(exists(t.path(target + "-"))) << what;
    }
    // A dangling symbolic link is a target that exists: it stays, and so does the source.
    for (const auto& c : std::vector<Case>{{"mv", {"-n", "a", "t"}},
                                           {"MV", {"-n", "a", "t"}},
                                           {"cp", {"-n", "a", "t"}},
                                           {"ln", {"--no-clobber", "a", "t"}},
                                           {"ln", {"--no-clobber", "-s", "a", "t"}},
                                           {"lc", {"--no-clobber", "a", "t"}}}) {
        Scratch t;
        write_file(t.path("a"), "new");
        ASSERT_EQ(::symlink("missing", t.path("t").c_str()), 0);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "%V2");
        auto r = run(t.dir(), c.name, args);
        const std::string what = std::string(c.name) + " " + c.args[0] + " onto a dangling link";
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_NE(r.err.find(std::string(c.name) + ": t exists (not overwritten)"), std::string::npos)
            << what << ": " << r.err;
        EXPECT_EQ(read_file(t.path("a")), "new") << what;
        EXPECT_TRUE(is_symlink(t.path("t"))) << what;
        EXPECT_FALSE(exists(t.path("missing")) || exists(t.path("t-"))) << what;
    }
    // Without a target in the way -n changes nothing.
    write_file(p("a"), "new");
    auto r = run(s.dir(), "cp", {"-n", "a", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("c")), "new");
}

// The log file is refused as a source or a target before anything is read or written.
TEST_F(Guard, TheLogFileIsNeverCopiedFromOrInto) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // Here rs takes its source from the name with "-" added: "rs log" would write into the log
    // from log-, and "rs b" would read b-, which is the log under another name.
    const std::vector<Case> cases = {
        {"cp", {"%V5log", "log", "copy"}}, {"cp", {"%V5log", "a", "log"}}, {"mv", {"%V5log", "log", "moved"}},
        {"mv", {"%V5log", "a", "log"}},    {"lc", {"%V5log", "a", "log"}}, {"cp", {"%V5log", "log", "d"}},
        {"rs", {"%V5log", "log"}},         {"rs", {"%V5log", "b"}},
    };
    for (const auto& c : cases) {
        Scratch t;
        write_file(t.path("a"), "data");
        write_file(t.path("log"), "earlier log\n");
        make_dir(t.path("d"));
        write_file(t.path("log-"), "a backup of the log\n");
        // A hard link shares no part of its name with the log, so only a comparison of the files
        // themselves can find it.
        ASSERT_EQ(::link(t.path("log").c_str(), t.path("b-").c_str()), 0);  // a backup that is the log
        auto r = run(t.dir(), c.name, c.args);
        const std::string what = std::string(c.name) + " " + c.args[1] + " " + c.args.back();
        EXPECT_EQ(r.status, EINVAL) << what << ": " << r.err;
        EXPECT_EQ(read_file(t.path("a")), "data") << what;
        EXPECT_FALSE(exists(t.path("copy")) || exists(t.path("moved")) || exists(t.path("d/log"))) << what;
        const std::string log = read_file(t.path("log"));
        // Searching backwards from position 0 can match only there, so this tests that the old
        // text is still the beginning of the file.
        EXPECT_EQ(log.rfind("earlier log\n", 0), 0u) << what;  // appended to, never overwritten
        EXPECT_NE(log.find("the trace's log file is one of them"), std::string::npos) << what << ": " << log;
        // A log copied into itself could feed on its own trace lines; the bound catches such
        // growth.
        EXPECT_LT(log.size(), 100000u) << what;
    }
}

}  // namespace
