// mv through the executable: rename, moves across file systems, the stops and
// refusals that keep the source, and backups, checked against the files left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using clitest::errsuffix;
using clitest::exists;
using clitest::pattern;
using clitest::read_file;
using clitest::run;
using clitest::write_file;

namespace {

using Mv = clitest::ScratchTest;

// The cases cover a free name, a taken one, a directory as target, and several sources into a
// directory. In the last two the target's full name is the directory plus the source's last
// component.
TEST_F(Mv, RenamesToTargetOrIntoDirectory) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> moved;  // source, target
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, {{"a", "b"}}},
        {{"a", "old"}, {{"a", "old"}}},
        {{"a", "d"}, {{"a", "d/a"}}},
        {{"a", "c", "d"}, {{"a", "d/a"}, {"c", "d/c"}}},
    };
    for (const auto& c : cases) {
        // Each case takes "a" away and may replace "old", so it starts from a tree of its own.
        clitest::Scratch t;
        write_file(t.path("a"), pattern(20000, 1));
        write_file(t.path("c"), "cee\n");
        write_file(t.path("old"), "old\n");
        clitest::make_dir(t.path("d"));
        // The contents are read before the run, since a source is gone afterwards. For {"a", "c",
        // "d"}, before[1] holds "cee\n" and is compared with d/c.
        std::vector<std::string> before;
        for (const auto& [from, to] : c.moved) before.push_back(read_file(t.path(from)));
        auto r = run(t.dir(), "mv", c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (size_t i = 0; i < c.moved.size(); ++i) {
            EXPECT_FALSE(exists(t.path(c.moved[i].first)));
            EXPECT_EQ(read_file(t.path(c.moved[i].second)), before[i]);
        }
    }
}

TEST_F(Mv, RenameIsTracedAtLevel3) {
    write_file(p("a"), "x\n");
    auto r = run(s.dir(), "mv", {"%V3", "a", "b"});
    EXPECT_EQ(r.status, 0);
    // Both lines are searched for, not compared with the whole of the error output, so other trace
    // lines may stand around them.
    EXPECT_NE(r.err.find("mv:\tMove \"a\" to \"b\"\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("mv:\tRename \"a\" to \"b\"\n"), std::string::npos) << r.err;
}

TEST_F(Mv, MissingSourceIsSilentWithStatusENOENT) {
    auto r = run(s.dir(), "mv", {"missing", "b"});
    // The exit status is the errno value itself. With nothing written to the error output, it is
    // the only sign of the failure.
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(p("b")));
}

TEST_F(Mv, AcrossFileSystemsCopiesThenRemovesTheSource) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    const std::string data = pattern(250000, 2);
    struct Case {
        std::string from, to;
    };
    // Once onto this file system and once away from it. The absolute names let both run from the
    // same directory.
    for (const auto& c : std::vector<Case>{{far.path("a"), p("b")}, {p("c"), far.path("d")}}) {
        write_file(c.from, data, 0640);
        auto r = run(s.dir(), "mv", {"%V3", c.from, c.to});
        EXPECT_EQ(r.status, 0) << r.err;
        // The trace must show a call that failed with EXDEV. Without this check the test would
        // also pass if both names lay on one file system and a plain rename did the work.
        EXPECT_NE(r.err.find("\" failed" + errsuffix(EXDEV)), std::string::npos) << r.err;
        EXPECT_FALSE(exists(c.from));
        EXPECT_EQ(read_file(c.to), data);
        // A rename keeps the mode by itself, but a copy is a new file, so mv has to carry 0640
        // over.
        EXPECT_EQ(clitest::file_mode(c.to), 0640);
    }
}

// A symbolic link at the target is replaced, as a rename replaces it, whether
// it leads to a file or a directory, and whether or not a walk meets it.
TEST_F(Mv, AcrossFileSystemsALinkAtTheTargetIsReplaced) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    // The other file system is shared by the four rounds, so the counter gives each source a fresh
    // name: s0 and s1 for the plain moves, s2 and s3 for the walks.
    int n = 0;
    for (const bool walk : {false, true}) {
        for (const char* lead : {"dir", "file"}) {
            clitest::Scratch t;
            clitest::make_dir(t.path("dir"));
            write_file(t.path("file"), "linked\n");
            const std::string src = far.path("s" + std::to_string(n++));
            // In a walk the source is a directory, so its files land one level deeper: s2/f goes
            // to into/s2/f, while the plain file s0 goes to into/s0.
            const std::string into = walk ? t.path("into/" + src.substr(src.rfind('/') + 1)) : t.path("into");
            clitest::make_dir(t.path("into"));
            if (walk) clitest::make_dir(src);
            const std::string from = walk ? src + "/f" : src;
            const std::string to = walk ? into + "/f" : into + "/" + src.substr(src.rfind('/') + 1);
            // The walk's target directory has to be there beforehand, because the link that the
            // walk is to meet is put inside it.
            if (walk) clitest::make_dir(into);
            write_file(from, "moved\n");
            ASSERT_EQ(::symlink(t.path(lead).c_str(), to.c_str()), 0);
            std::vector<std::string> args = {src, t.path("into")};
            if (walk) args.insert(args.begin(), "-r");
            const auto r = run(t.dir(), "mv", args);
            const std::string what = std::string(walk ? "mv -r, " : "mv, ") + "a link to the " + lead;
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_FALSE(std::filesystem::is_symlink(to)) << what;
            EXPECT_EQ(read_file(to), "moved\n") << what;
            EXPECT_FALSE(exists(from)) << what;
            // Had the link to the directory been followed, the moved file would lie in there. Had
            // the link to the file been followed, "linked\n" would be overwritten.
            EXPECT_TRUE(std::filesystem::is_empty(t.path("dir"))) << what;
            EXPECT_EQ(read_file(t.path("file")), "linked\n") << what;
        }
    }
}

TEST_F(Mv, AcrossFileSystemsAFailedCopyKeepsTheSource) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    write_file(far.path("a"), "keep me\n");
    clitest::make_dir(p("x/a"));  // the target name is a directory: it can't be opened for writing
    auto r = run(s.dir(), "mv", {far.path("a"), "x"});
    EXPECT_EQ(r.status, EISDIR);
    // The whole error output is compared: the refusal is reported once, with no second line for
    // the copy as a whole.
    EXPECT_EQ(r.err, "mv: Can't write \"x/a\"" + errsuffix(EISDIR) + "\n");
    EXPECT_EQ(read_file(far.path("a")), "keep me\n");

    // A write that fails half-way (a file-size limit) leaves the source too.
    write_file(far.path("big"), pattern(30000, 3));
    // Going over the size limit raises SIGXFSZ, which would kill mv. An ignored signal stays
    // ignored across exec, so the write fails with EFBIG instead and mv can handle it. The limit
    // of two blocks is far below the 30000 bytes of the file, so the copy breaks off part of the
    // way. The exec makes the status mv's own.
    auto w = clitest::sh(s.dir(), "trap '' XFSZ; ulimit -f 2; exec \"$B/mv\" %V2 " + far.path("big") + " t");
    EXPECT_EQ(w.status, EFBIG) << w.err;
    EXPECT_NE(w.err.find("mv: copy \"" + far.path("big") + "\" to \"t\" failed" + errsuffix(EFBIG) + "\n"),
              std::string::npos)
        << w.err;
    EXPECT_EQ(read_file(far.path("big")), pattern(30000, 3));
}

TEST_F(Mv, AcrossFileSystemsATargetWhoseCloseFailsKeepsTheSource) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    // Without a target, and over an old one: that stays as it was, nothing beside it.
    for (const bool old : {false, true}) {
        // The source is on the other file system, so the scratch directory holds at most "t". The
        // entry count at the end of the round relies on that.
        write_file(far.path("a"), pattern(25000, 5));
        if (old) write_file(p("t"), "old target\n");
        clitest::Options o;
        // A file system may report a failed write only at close, so a copy whose writes all
        // succeeded is not yet proof that the source can go.
        o.close_fails = p("t");
        auto r = run(s.dir(), "mv", {"%V2", far.path("a"), "t"}, o);
        const char* what = old ? "over an old target" : "without a target";
        EXPECT_EQ(r.status, EIO) << what;
        EXPECT_NE(r.err.find("mv: Write to \"t\" failed" + errsuffix(EIO) + "\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("mv: copy \"" + far.path("a") + "\" to \"t\" failed" + errsuffix(EIO) + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(far.path("a")), pattern(25000, 5)) << what;
        // Without an old target no partial "t" may stay behind, and with one the name must still
        // be there.
        EXPECT_EQ(exists(p("t")), old) << what;
        if (old) {
            // Compared inside EXPECT_TRUE so that a failure prints a size and not up to 25000
            // bytes of pattern.
            EXPECT_TRUE(read_file(p("t")) == "old target\n")
                << what << ": " << read_file(p("t")).size() << " bytes";
        }
        // One entry is the old target and zero means an empty directory, so a temporary file left
        // beside the target would show here.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir()), {}), old ? 1 : 0) << what;
    }
}

// A source that can't be unlinked once its copy is whole on the other file
// system is a failure (EACCES): the file is then in both places, and a line says so,
// alone, in a walk, and in a walk by several workers.
TEST_F(Mv, AcrossFileSystemsASourceThatCantBeUnlinkedFailsTheMove) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    // Root's overrides would let the unlink through whatever the directory's mode says, so the
    // case needs a run without them.
    SKIP_IF(clitest::why_not_unprivileged());
    const bool root = ::geteuid() == 0;
    struct Case {
        std::vector<std::string> args;
        std::string stuck;  // the source that stays, below the scratch
        int status;         // a walk's is its last failure's: the directories left
    };
    const Case cases[] = {
        {{"ro/f"}, "ro/f", EACCES},
        {{"-r", "t"}, "t/ro/f", ENOTEMPTY},
        {{"-r", "--jobs=4", "t"}, "t/ro/f", ENOTEMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args.front());
        clitest::Scratch here;
        const std::string target = clitest::make_unique_dir(far.dir(), "moved");
        // The run without privileges has to create files in the target and remove them from the
        // scratch, so both directories are handed to its user when the test itself runs as root.
        for (const std::string& d : {here.dir(), target}) {
            if (root) {
                ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
            }
        }
        // "ro/f" gives "ro", the single move, and "t/ro/f" gives "t/ro", the walks. The later
        // comparisons with "ro" tell the two apart.
        const std::string dir = c.stuck.substr(0, c.stuck.rfind('/'));
        // The directory is still writable here, as the file must be put in before the mode becomes
        // 0555. That mode lets the source be read and copied, but unlinking needs write permission
        // on the directory.
        std::filesystem::create_directories(here.path(dir));
        write_file(here.path(c.stuck), "stuck\n");
        // A second file in a writable directory shows that the walk goes on with the rest in spite
        // of the failed unlink.
        if (dir != "ro") write_file(here.path("t/g"), "moved\n");
        if (root) {
            // What was written since the first chown belongs to root, so the whole tree changes
            // hands once more.
            ASSERT_EQ(std::system(("chown -R 65534:65534 '" + here.dir() + "'").c_str()), 0);
        }
        ::chmod(here.path(dir).c_str(), 0555);
        clitest::Options o;
        o.unprivileged = true;
        std::vector<std::string> args = c.args;
        args.push_back(target);
        auto r = run(here.dir(), "mv", args, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("mv: unlink \"" + c.stuck + "\" failed" + errsuffix(EACCES) + "\n"),
                  std::string::npos)
            << r.err;
        // A single file lands under its last name, target/f, while a walk keeps the path from its
        // top: target/t/ro/f.
        const std::string moved = target + "/" + (dir == "ro" ? "f" : c.stuck);
        EXPECT_EQ(read_file(here.path(c.stuck)), "stuck\n");
        EXPECT_EQ(read_file(moved), "stuck\n");
        if (dir != "ro") {
            EXPECT_FALSE(exists(here.path("t/g")));
            EXPECT_EQ(read_file(target + "/t/g"), "moved\n");
        }
    }
}

TEST_F(Mv, DeniedLinkStopsWithNothingMoved) {
    SKIP_IF(clitest::why_not_unprivileged());
    ::chmod(s.dir().c_str(), 0777);
    // The scratch directory and the file are open to everybody, so only the mode of "ro" can be
    // what denies the move.
    write_file(p("a"), "stays\n", 0666);
    clitest::make_dir(p("ro"), 0555);
    clitest::Options o;
    o.unprivileged = true;
    auto r = run(s.dir(), "mv", {"a", "ro"}, o);
    EXPECT_EQ(r.status, EACCES);
    // As with a missing source, the status alone tells of the failure.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(p("ro/a")));
    EXPECT_EQ(read_file(p("a")), "stays\n");
}

TEST_F(Mv, DeclinedPromptLeavesBothFiles) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    write_file(p("a"), "source\n");
    write_file(p("b"), "target\n");
    write_file(far.path("b"), "far target\n");
    struct Case {
        std::string target, input, prompts;
    };
    // Across file systems the copy asks again; a no there keeps the source as well.
    const std::vector<Case> cases = {
        {"b", "n\n", "Overwrite b? "},
        {far.path("b"), "y\nn\n", "Overwrite " + far.path("b") + "? Overwrite " + far.path("b") + "? "},
    };
    // Both cases use the same "a", and the second depends on the first having left it in place.
    for (const auto& c : cases) {
        clitest::Options o;
        o.input = c.input;
        auto r = run(s.dir(), "mv", {"-i", "a", c.target}, o);
        // A declined prompt is an answer, not a failure, so the status stays 0.
        EXPECT_EQ(r.status, 0);
        // The exact output also counts the questions: one where the first answer is no, two where
        // the first is yes and the copy's is no.
        EXPECT_EQ(r.out, c.prompts);
        EXPECT_EQ(read_file(p("a")), "source\n") << c.target;
    }
    EXPECT_EQ(read_file(p("b")), "target\n");
    EXPECT_EQ(read_file(far.path("b")), "far target\n");
}

TEST_F(Mv, OntoAnotherNameOfTheSameFileChangesNothing) {
    write_file(p("a"), "one file\n");
    ASSERT_EQ(::link(p("a").c_str(), p("h").c_str()), 0);
    ASSERT_EQ(::symlink("a", p("l").c_str()), 0);
    // The files are made once for the four pairs, since none may change anything. A bare rename of
    // "l" to "a" would put a link that names "a" at "a" itself, and the contents would be lost. A
    // bare rename of "a" to "l" would replace the link.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"a", "h"}, {"a", "l"}, {"l", "a"}, {"a", "a"}}) {
        auto r = run(s.dir(), "mv", args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(p("a")), "one file\n");
        EXPECT_EQ(read_file(p("h")), "one file\n");
        EXPECT_TRUE(clitest::is_symlink(p("l")));
    }
}

TEST_F(Mv, DirectoryIsNotMovedOverAFile) {
    clitest::make_dir(p("d"));
    write_file(p("d/in"), "inside\n");
    write_file(p("f"), "file stays\n");
    auto r = run(s.dir(), "mv", {"d", "f"});
    EXPECT_EQ(r.status, EISDIR);
    // The refusal names the source, and its EISDIR differs from the ENOTDIR that rename(2) gives
    // for a directory onto a file.
    EXPECT_EQ(r.err, "mv: Can't read \"d\"" + errsuffix(EISDIR) + "\n");
    EXPECT_EQ(read_file(p("f")), "file stays\n");
    EXPECT_EQ(read_file(p("d/in")), "inside\n");
}

TEST_F(Mv, NeverMovesOverWhatItJustMoved) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    // The first source on this file system (renamed) and on another one (copied).
    for (const auto& first : {p("a"), far.path("a")}) {
        clitest::make_dir(first);
        clitest::make_dir(p("b"));
        clitest::make_dir(p("c"));
        write_file(first + "/f", "first\n");
        write_file(p("b/f"), "second\n");
        // Both sources end in "f", so both come to c/f. The order counts: the first one is moved,
        // and the second is refused and stays where it was.
        auto r = run(s.dir(), "mv", {first + "/f", "b/f", "c"});
        EXPECT_EQ(r.status, EEXIST) << first;
        EXPECT_EQ(r.err, "mv: Won't overwrite \"c/f\", just moved there from another source\n");
        EXPECT_EQ(read_file(p("c/f")), "first\n");
        EXPECT_EQ(read_file(p("b/f")), "second\n");
        EXPECT_FALSE(exists(first + "/f"));
        // Both rounds use the same "b" and "c", so these go before the next one. The first
        // source's directory is a different one each time.
        clitest::remove_tree(p("c"));
        clitest::remove_tree(p("b"));
    }
}

// What the run moved is the entry at the name: a dangling link moved there is
// kept from the next source, and a link there that leads to a moved file is
// no moved file itself, so it is replaced as any target is.
TEST_F(Mv, WhatItJustMovedIsTheEntryNotWhereALinkLeads) {
    clitest::make_dir(p("b"));
    clitest::make_dir(p("c"));
    ASSERT_EQ(::symlink("nowhere", p("l").c_str()), 0);
    write_file(p("b/l"), "second\n");
    // A check that follows links would find nothing at c/l, as "nowhere" does not exist, and would
    // let b/l replace the link just moved.
    auto r = run(s.dir(), "mv", {"l", "b/l", "c"});
    EXPECT_EQ(r.status, EEXIST) << r.err;
    EXPECT_EQ(std::filesystem::read_symlink(p("c/l")), "nowhere");
    EXPECT_EQ(read_file(p("b/l")), "second\n");

    write_file(p("f"), "moved\n");
    ASSERT_EQ(::symlink("f", p("c/g").c_str()), 0);
    write_file(p("g"), "replaces the link\n");
    // After "f" has moved, the link c/g leads to c/f. Telling moved files by what a name leads to
    // would take c/g for one of them and refuse "g".
    r = run(s.dir(), "mv", {"f", "g", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p("c/f")), "moved\n");
    EXPECT_FALSE(std::filesystem::is_symlink(p("c/g")));
    EXPECT_EQ(read_file(p("c/g")), "replaces the link\n");

    // A dangling link moved onto itself, twice: nothing moved, nothing refused.
    ASSERT_EQ(::symlink("gone", p("d").c_str()), 0);
    // The target is the source itself both times. Were the first pass recorded as a move, the
    // second would be refused with EEXIST.
    r = run(s.dir(), "mv", {"d", "d", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::read_symlink(p("d")), "gone");
}

TEST_F(Mv, AcrossFileSystemsADanglingLinkMovedThereIsKeptFromTheNextSource) {
    clitest::OtherFs far;
    SKIP_IF(far.why());
    clitest::make_dir(p("t"));
    ASSERT_EQ(::symlink("nowhere", far.path("n").c_str()), 0);
    clitest::make_dir(p("s"));
    write_file(p("s/n"), "second\n");
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "mv -r of a directory" : "mv of the link");
        // The trailing slash makes the walk put the directory's entries straight into "t", so d/n
        // lands at t/n, the very name that s/n goes to next.
        std::vector<std::string> args = {far.path(walk ? "d/" : "n"), "s/n", "t"};
        if (walk) {
            clitest::make_dir(far.path("d"));
            ASSERT_EQ(::symlink("nowhere", far.path("d/n").c_str()), 0);
            // The first round left its link at t/n. The call removes the link itself, so the walk
            // finds the name free.
            std::filesystem::remove(p("t/n"));
            args.insert(args.begin(), "-r");
        }
        auto r = run(s.dir(), "mv", args);
        EXPECT_EQ(r.status, EEXIST) << r.err;
        EXPECT_EQ(std::filesystem::read_symlink(p("t/n")), "nowhere");
        EXPECT_EQ(read_file(p("s/n")), "second\n");
    }
}

// Backups on (the upper-case name).

TEST_F(Mv, BackupKeepsWhatWasOverwritten) {
    write_file(p("a"), "new\n");
    write_file(p("b"), "old\n");
    // The same move without backups would lose "old\n". Here it goes to the target's name with "-"
    // added.
    auto r = run(s.dir(), "MV", {"a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(p("a")));
    EXPECT_EQ(read_file(p("b")), "new\n");
    EXPECT_EQ(read_file(p("b-")), "old\n");

    // Two sources onto one name: the older one goes to the backup name.
    clitest::make_dir(p("x"));
    clitest::make_dir(p("y"));
    clitest::make_dir(p("c"));
    write_file(p("x/f"), "first\n");
    write_file(p("y/f"), "second\n");
    // Under the lower-case name the second source would be refused with EEXIST. With backups
    // nothing is lost by overwriting, so both moves succeed.
    auto two = run(s.dir(), "MV", {"x/f", "y/f", "c"});
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(read_file(p("c/f")), "second\n");
    EXPECT_EQ(read_file(p("c/f-")), "first\n");
}

TEST_F(Mv, BackupNeverTakesTheSourceAwayFromItself) {
    write_file(p("a"), "precious\n");
    // With "." the target comes to ./a, the source again under another spelling. A backup made
    // before noticing this would rename "a" to "a-" and leave nothing to move.
    for (const auto& args : std::vector<std::vector<std::string>>{{"a", "a"}, {"a", "."}}) {
        auto r = run(s.dir(), "MV", args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(read_file(p("a")), "precious\n");
    EXPECT_FALSE(exists(p("a-")));
}

TEST_F(Mv, FailedBackupLeavesSourceAndTarget) {
    SKIP_IF(clitest::why_not_unprivileged());
    ::chmod(s.dir().c_str(), 0777);
    // The directory starts out writable so that the old target can be put in. Only then does it
    // become 0555, which keeps the new name ro/a- from being made.
    clitest::make_dir(p("ro"));
    write_file(p("ro/a"), "old target\n", 0666);
    write_file(p("a"), "source\n", 0666);
    ::chmod(p("ro").c_str(), 0555);
    clitest::Options o;
    o.unprivileged = true;
    auto r = run(s.dir(), "MV", {"a", "ro"}, o);
    EXPECT_EQ(r.status, EACCES);
    EXPECT_NE(r.err.find("MV: Can't backup \"ro/a\"" + errsuffix(EACCES) + "\n"), std::string::npos) << r.err;
    // The backup comes first, so its failure has to stop the move before the target is touched.
    EXPECT_EQ(read_file(p("ro/a")), "old target\n");
    EXPECT_EQ(read_file(p("a")), "source\n");
}

}  // namespace
