// What a user asks to hear of a run and what to leave alone: --verbose's one
// line for each thing done, and --update's targets that are not older.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

using Account = ScratchTest;

// Gives a file a modification time of the given second and nanosecond.
void at_second(const std::string& path, time_t sec, long nsec = 0) {
    const struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

TEST_F(Account, VerboseSaysWhatEachOperationDid) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {"cp", {"a", "b"}, "'a' -> 'b'\n"},
        {"cp", {"a", "dir"}, "'a' -> 'dir/a'\n"},
        {"cp", {"-r", "tree", "dir"}, "'tree' -> 'dir/tree'\n'tree/f' -> 'dir/tree/f'\n"},
        {"CP", {"a", "old"}, "'a' -> 'old' (backup: 'old-')\n"},
        {"ln", {"a", "b"}, "'b' => 'a'\n"},
        {"ln", {"-s", "a", "b"}, "'b' -> 'a'\n"},
        {"LN", {"a", "old"}, "'old' => 'a' (backup: 'old-')\n"},
        {"ln", {"--force", "a", "old"}, "'old' => 'a'\n"},
        {"ln", {"-r", "tree", "dir"}, "created directory 'dir/tree'\n'dir/tree/f' => 'tree/f'\n"},
        {"lc", {"a", "b"}, "'b' => 'a'\n"},
        {"mv", {"a", "b"}, "renamed 'a' -> 'b'\n"},
        {"MV", {"a", "old"}, "renamed 'a' -> 'old' (backup: 'old-')\n"},
        {"mv",
         {"-r", "tree", "dir"},
         "created directory 'dir/tree'\nrenamed 'tree/f' -> 'dir/tree/f'\nremoved directory 'tree'\n"},
        {"rm", {"a"}, "removed 'a'\n"},
        {"rm", {"-r", "tree"}, "removed 'tree/f'\nremoved directory 'tree'\n"},
        {"bp", {"old"}, "backed up 'old' as 'old-'\n"},
        {"RM", {"old"}, "backed up 'old' as 'old-'\n"},
        {"rs", {"back"}, "restored 'back' from 'back-'\n"},
        {"RS", {"back"}, "restored 'back' from 'back-' (backup: 'back-')\n"},
        {"cp", {"a", "new\nline\x1b[2J"}, "'a' -> $'new\\nline\\x1b[2J'\n"},
        // What was not done is not said.
        {"cp", {"-n", "a", "old"}, ""},
        {"rm", {"missing"}, ""},
        {"rs", {"a"}, ""},
    };
    for (const Case& c : cases) {
        Scratch here;
        write_file(here.path("a"), "A");
        write_file(here.path("old"), "old");
        write_file(here.path("back"), "now");
        write_file(here.path("back-"), "before");
        make_dir(here.path("dir"));
        make_dir(here.path("tree"));
        write_file(here.path("tree/f"), "F");
        std::vector<std::string> args = {"--verbose"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // At a trace level too, nothing of it goes into the trace.
        const Result r = run(here.dir(), c.name, args);
        const Result traced = run(here.dir(), c.name, {"%V3", "--verbose", "missing-too"});
        EXPECT_EQ(r.out, c.out) << c.name << " " << c.args.front() << "\n" << r.err;
        EXPECT_EQ(traced.err.find("'missing-too'"), std::string::npos) << traced.err;
    }
}

// A backup made for an operation that then fails still happened: it gets a
// line of its own, and the operation none. (The new file's close fails, after
// the old one went to its backup.)
TEST_F(Account, ABackupWhoseOperationFailsIsSaidAlone) {
    write_file(p("a"), "new\n");
    write_file(p("old"), "old\n");
    Options o;
    o.close_fails = p("old");
    const Result r = run(s.dir(), "CP", {"--verbose", "a", "old"}, o);
    EXPECT_EQ(r.status, EIO) << r.err;
    EXPECT_EQ(r.out, "backed up 'old' as 'old-'\n");
    EXPECT_EQ(read_file(p("old-")), "old\n");
}

// The lines the system's own cp, mv, ln and rm write with -v on the same
// cases, byte for byte: where the meanings agree, so do the words.
TEST_F(Account, VerboseLinesAreThePeersLines) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> peer;  // the system's command for the same
    };
    const Case cases[] = {
        {"cp", {"a", "b"}, {"/bin/cp", "-v", "a", "b"}},
        {"cp", {"a", "dir"}, {"/bin/cp", "-v", "a", "dir"}},
        {"cp", {"-r", "tree", "dir"}, {"/bin/cp", "-rv", "tree", "dir"}},
        {"CP", {"a", "old"}, {"/bin/cp", "-v", "--backup=simple", "--suffix=-", "a", "old"}},
        {"mv", {"a", "b"}, {"/bin/mv", "-v", "a", "b"}},
        {"MV", {"a", "old"}, {"/bin/mv", "-v", "--backup=simple", "--suffix=-", "a", "old"}},
        {"ln", {"a", "b"}, {"/bin/ln", "-v", "a", "b"}},
        {"ln", {"-s", "a", "b"}, {"/bin/ln", "-sv", "a", "b"}},
        {"ln", {"a", "dir"}, {"/bin/ln", "-v", "a", "dir"}},
        {"ln", {"--force", "-s", "a", "old"}, {"/bin/ln", "-sfv", "a", "old"}},
        {"rm", {"a", "old"}, {"/bin/rm", "-v", "a", "old"}},
        {"rm", {"-r", "tree"}, {"/bin/rm", "-rv", "tree"}},
        {"cp", {"a", "sp ace"}, {"/bin/cp", "-v", "a", "sp ace"}},
    };
    const Result version = sh(s.dir(), "/bin/cp --version");
    SKIP_IF(version.out.find("GNU coreutils") == std::string::npos ? "no GNU cp in /bin" : "");
    for (const Case& c : cases) {
        std::string said[2];
        for (int peer = 0; peer < 2; ++peer) {
            Scratch here;
            write_file(here.path("a"), "A");
            write_file(here.path("old"), "old");
            make_dir(here.path("dir"));
            make_dir(here.path("tree"));
            write_file(here.path("tree/f"), "F");
            std::vector<std::string> args = {"--verbose"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::string script = "exec";
            for (const std::string& a : c.peer) script += " '" + a + "'";
            const Result r = peer ? sh(here.dir(), script) : run(here.dir(), c.name, args);
            EXPECT_EQ(r.status, 0) << c.name << " " << c.args.front() << " " << peer << "\n" << r.err;
            said[peer] = r.out;
        }
        EXPECT_EQ(said[0], said[1]) << c.name << " " << c.args.front();
    }
}

// Every name --verbose writes reads back in a shell as the same bytes: each
// line, taken as shell words by bash, gives the names of the run.
TEST_F(Account, VerboseNamesReadBackInAShellAsTheSameBytes) {
    const std::vector<std::string> names = {
        "it's",
        "'",
        "''",
        "a\\b",
        "\\",
        "end\\",
        "x\\'y",
        "\\x41",
        "\\n",
        "new\nline",
        "tab\t",
        "\x1b[2J",
        "\x01"
        "a",
        "\x7f",
        "\xff\xfe",
        "caf\xc3\xa9",
        "\xc3",
        "$HOME",
        "`id`",
        "$(id)",
        "!bang",
        "sp ace",
        "*",
        "-dash",
        "\"dq\"",
        "semi;colon",
        "a|b",
        "#hash",
        "~tilde",
        "$'x'",
        "\\'",
        "'\\",
    };
    make_dir(p("d"));
    std::vector<std::string> args = {"--verbose", "--"};
    for (const std::string& n : names) {
        write_file(p(n), n);
        args.push_back(n);
    }
    args.push_back("d");
    // The words of each line of out, one after another, as bash reads them (the
    // arrow between two names, which is no shell word, taken as one).
    auto words = [&](const std::string& out) {
        write_file(p("said"), out);
        const Result w =
            sh(s.dir(),
               "LC_ALL=C exec bash -c 'while IFS= read -r line; do line=${line/ -> / \\\"->\\\" }; "
               "eval \"set -- ${line/ => / \\\"=>\\\" }\" && printf \"%s\\0\" \"$@\"; done < said'");
        EXPECT_EQ(w.status, 0) << w.err;
        std::vector<std::string> got;
        for (size_t at = 0; at < w.out.size();) {
            const size_t end = w.out.find('\0', at);
            got.push_back(w.out.substr(at, end - at));
            at = end + 1;
        }
        return got;
    };
    struct Case {
        const char* name;
        std::vector<std::string> before;  // the words before the names of each
        std::vector<std::string> prefix;  // what each name has in front of it, one per word
    };
    const Case cases[] = {
        {"cp", {}, {"", "->", "d/"}},
        {"mv", {}, {"renamed", "d/", "->", ""}},  // back out of d again
        {"ln", {}, {"d/", "=>", ""}},             // into d once more, as links
        {"rm", {"removed"}, {"removed", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> a = args;
        if (std::string(c.name) == "mv") {
            a = {"--verbose", "--"};
            for (const std::string& n : names) a.push_back("d/" + n);
            a.push_back(".");
        } else if (std::string(c.name) == "rm") {
            a.pop_back();
        }
        const Result r = run(s.dir(), c.name, a);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        std::vector<std::string> want;
        for (const std::string& n : names) {
            for (const std::string& pre : c.prefix) {
                if (pre == "->" || pre == "=>" || pre == "removed" || pre == "renamed") want.push_back(pre);
                else want.push_back(pre + n);
            }
        }
        if (std::string(c.name) == "mv") {
            want.clear();
            for (const std::string& n : names) want.insert(want.end(), {"renamed", "d/" + n, "->", "./" + n});
        }
        EXPECT_EQ(words(r.out), want) << c.name << ": what it said:\n" << r.out;
    }
}

TEST_F(Account, AnAccountThatCannotBeWrittenFails) {
    write_file(p("a"), "A");
    const Result r = sh(s.dir(), "\"$B/cp\" --verbose a b >/dev/full");
    EXPECT_EQ(r.status, ENOSPC) << r.err;
    EXPECT_EQ(r.err, "cp: Can't write what was done to standard output" + errsuffix(ENOSPC) + "\n");
    EXPECT_EQ(read_file(p("b")), "A");
}

// --update leaves a target alone that is not older than its source (its time
// to the nanosecond, then its size decide), in every operation that writes one,
// and then makes no backup of it either.
TEST_F(Account, UpdateLeavesTargetsThatAreNotOlder) {
    struct Case {
        const char* what;
        time_t target_time;  // the source's is 1000000000.000000500
        long target_nsec;
        const char* target;  // its data; the source's is "new!"
        bool replaced;
    };
    const Case cases[] = {
        {"older", 999999999, 500, "old!", true},
        {"newer", 1000000001, 500, "old!", false},
        {"older by a nanosecond", 1000000000, 499, "old!", true},
        {"newer by a nanosecond", 1000000000, 501, "old!", false},
        {"same time and size", 1000000000, 500, "old!", false},
        {"same time, other size", 1000000000, 500, "older", true},
    };
    for (const char* name : {"cp", "lc", "mv", "CP", "MV", "LC"}) {
        for (const Case& c : cases) {
            Scratch here;
            write_file(here.path("src"), "new!");
            write_file(here.path("t"), c.target);
            at_second(here.path("src"), 1000000000, 500);
            at_second(here.path("t"), c.target_time, c.target_nsec);
            const Result r = run(here.dir(), name, {"%V2", "--update", "src", "t"});
            const std::string what = std::string(name) + ": " + c.what;
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_EQ(read_file(here.path("t")), c.replaced ? "new!" : c.target) << what;
            // An unchanged file makes no new generation; a replaced one does with backups on.
            const bool backups = name[0] == 'C' || name[0] == 'M' || name[0] == 'L';
            EXPECT_EQ(exists(here.path("t-")), backups && c.replaced) << what;
            EXPECT_EQ(r.err.find("is not older than its source (not overwritten)") != std::string::npos,
                      !c.replaced)
                << what << "\n"
                << r.err;
        }
    }
    // A missing target is made.
    write_file(p("src"), "new!");
    EXPECT_EQ(run(s.dir(), "cp", {"--update", "src", "fresh"}).status, 0);
    EXPECT_EQ(read_file(p("fresh")), "new!");
}

// A name with control bytes in it reaches no line raw: problem lines, trace
// lines and the prompt show them escaped.
TEST_F(Account, ControlBytesInNamesAreShownEscaped) {
    const std::string evil = "a\x1b[2J\rb";
    write_file(p(evil), "x");
    write_file(p("t" + evil), "old");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* input;
    };
    const Case cases[] = {
        {"rm", {"missing" + evil}, ""},
        {"rm", {"%V3", evil}, ""},
        {"cp", {"-i", evil, "t" + evil}, "n\n"},
        {"mv", {"%V3", "missing" + evil, "x"}, ""},
        {evil.c_str(), {"x"}, ""},  // the program's own name
    };
    for (const Case& c : cases) {
        Options o;
        o.input = c.input;
        const Result r = run(s.dir(), c.name, c.args, o);
        const std::string all = r.out + r.err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << c.args.front() << "\n" << all;
        EXPECT_EQ(all.find('\r'), std::string::npos) << c.args.front() << "\n" << all;
        EXPECT_NE(all.find("\\x1b[2J\\x0db"), std::string::npos) << c.args.front() << "\n" << all;
        write_file(p(evil), "x");
    }
}

// A name in a problem line reads the same whichever command writes it:
// printable text, UTF-8 too, as it is, and control bytes and bytes of no
// character escaped, never a dump of the name's bytes in hexadecimal.
TEST_F(Account, ProblemLinesShowEachNameOneReadableWay) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"bad\xff", "bad\\xff"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"plain", "plain"},
    };
    write_file(p("a"), "A");
    for (const Case& c : cases) {
        make_dir(p(c.name));
        const std::string suffix = errsuffix(ENOENT) + "\n";
        const Result copy = run(s.dir(), "cp", {"a", "nodir/" + c.name});
        const Result remove = run(s.dir(), "rm", {"nodir/" + c.name});
        const Result dir = run(s.dir(), "cp", {c.name, "x"});
        EXPECT_EQ(copy.err, "cp: Can't write \"nodir/" + c.shown + "\"" + suffix) << c.shown;
        EXPECT_EQ(remove.err, "rm: unlink \"nodir/" + c.shown + "\" failed" + suffix) << c.shown;
        EXPECT_EQ(dir.err, "cp: Can't read \"" + c.shown + "\"" + errsuffix(EISDIR) + "\n") << c.shown;
    }
}

// A copy that takes a few seconds (from a FIFO a second process fills slowly)
// shows a line on a terminal, redrawn in place, and leaves its summary at the
// end; without a terminal, or without --progress, it shows nothing.
TEST_F(Account, ProgressIsALineOnATerminalSummedUpAtTheEnd) {
    struct Case {
        bool tty;
        const char* option;
        bool shown;
    };
    const Case cases[] = {{true, "--progress", true}, {false, "--progress", false}, {true, "-f", false}};
    for (const Case& c : cases) {
        Scratch here;
        ASSERT_TRUE(make_fifo(here.path("fifo")));
        const std::string script =
            "(i=0; while [ $i -lt 25 ]; do head -c 65536 /dev/zero; sleep 0.1; "
            "i=$((i+1)); done) > fifo & \"$B/cp\" " +
            std::string(c.option) + " fifo copy; echo \"status=$?\" >&3; wait";
        Options o;
        o.stderr_tty = c.tty;
        const Result r = sh(here.dir(), "exec 3>&1; " + script, o);
        const std::string what = std::string(c.tty ? "terminal " : "pipe ") + c.option;
        EXPECT_EQ(r.out, "status=0\n") << what << "\n" << r.err;
        EXPECT_EQ(read_file(here.path("copy")), std::string(25 * 65536, '\0')) << what;
        if (!c.shown) {
            EXPECT_EQ(r.err, "") << what;
            continue;
        }
        // Lines that begin with a carriage return and end with erasing the rest of
        // the line; the last one, the summary, stays.
        EXPECT_NE(r.err.find("\r"), std::string::npos) << what;
        EXPECT_NE(r.err.find(" MiB"), std::string::npos) << what << ": " << r.err;
        EXPECT_NE(r.err.find(", 0 files, "), std::string::npos) << what << ": " << r.err;
        const std::size_t last = r.err.rfind('\r');
        ASSERT_NE(last, std::string::npos) << what;
        EXPECT_TRUE(r.err.substr(last).starts_with("\r100% 1.6 MiB, 1 file in ")) << what << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("\033[K\n")) << what << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
    }
}

}  // namespace
