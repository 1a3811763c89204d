// Backups and restores through the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

namespace {

using clitest::exists;
using clitest::read_file;
using clitest::run;
using clitest::write_file;

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

clitest::Options backup_env(const std::string& value) {
    clitest::Options o;
    o.env["BACKUP"] = value;
    return o;
}

struct CliBackup : ::testing::Test {
    clitest::Scratch s;
    std::string at(const std::string& rel) const { return s.path(rel); }
    clitest::Result bp(const std::vector<std::string>& args, const clitest::Options& o = {}) {
        return run(s.dir(), "bp", args, o);
    }
};

TEST_F(CliBackup, EachStyleNamesTwoGenerations) {
    struct Row {
        const char* backup;  // nullptr: BACKUP unset
        const char* newest;
        const char* older;
    };
    const Row rows[] = {
        {nullptr, "f-", "f--"}, {"#", "#f", "##f"},   {"3-bak", "f-bak", "f-bak-bak"},
        {"3.", "f.", "f.."},    {".3", "f.1", "f.2"}, {"*2", "f*1", "f*2"},
        {"2;", "f;", "f;;"},    {";2", "f;1", "f;2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.backup ? row.backup : "unset");
        clitest::Scratch dir;
        clitest::Options o = row.backup ? backup_env(row.backup) : clitest::Options{};
        write_file(dir.path("f"), "first");
        EXPECT_EQ(run(dir.dir(), "bp", {"f"}, o).status, 0);
        write_file(dir.path("f"), "second");
        const auto r = run(dir.dir(), "bp", {"f"}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists(dir.path("f")));
        EXPECT_EQ(read_file(dir.path(row.newest)), "second");
        EXPECT_EQ(read_file(dir.path(row.older)), "first");
    }
}

TEST_F(CliBackup, RotationStopsAtTheLimit) {
    write_file(at("f"), "new");
    write_file(at("f-"), "g1");
    write_file(at("f--"), "g2");
    write_file(at("f---"), "g3");
    EXPECT_EQ(bp({"f"}, backup_env("3-")).status, 0);
    EXPECT_FALSE(exists(at("f")));
    EXPECT_EQ(read_file(at("f-")), "new");
    EXPECT_EQ(read_file(at("f--")), "g1");
    EXPECT_EQ(read_file(at("f---")), "g2");
    EXPECT_FALSE(exists(at("f----")));
}

TEST_F(CliBackup, RotationStopsAtTheFirstGap) {
    write_file(at("f"), "new");
    write_file(at("f-"), "g1");
    write_file(at("f---"), "g3");
    EXPECT_EQ(bp({"f"}).status, 0);
    EXPECT_EQ(read_file(at("f-")), "new");
    EXPECT_EQ(read_file(at("f--")), "g1");
    EXPECT_EQ(read_file(at("f---")), "g3");
    EXPECT_FALSE(exists(at("f----")));
}

TEST_F(CliBackup, MissingFileIsNoError) {
    const auto r = bp({"nothing"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(at("nothing-")));
}

TEST_F(CliBackup, HardLinkedGenerationIsReplacedByTheCarefulRename) {
    // f and f- are one file: rename() succeeds and changes nothing, so it is finished by hand.
    write_file(at("f"), "shared");
    ASSERT_EQ(link(at("f").c_str(), at("f-").c_str()), 0);
    const auto r = bp({"f"}, backup_env("-"));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(at("f")));
    EXPECT_EQ(read_file(at("f-")), "shared");
    struct stat st;
    ASSERT_EQ(stat(at("f-").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(CliBackup, CommandLineStyleWinsOverBackup) {
    write_file(at("a"), "new");
    write_file(at("f"), "old");
    const auto r = run(s.dir(), "CP", {"+B.bak", "a", "f"}, backup_env("#"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(at("f")), "new");
    EXPECT_EQ(read_file(at("f.bak")), "old");
    EXPECT_FALSE(exists(at("#f")));
}

TEST_F(CliBackup, TypoInBackupStillMakesBackups) {
    write_file(at("a"), "new");
    write_file(at("f"), "old");
    const auto r = run(s.dir(), "CP", {"a", "f"}, backup_env("3x"));
    EXPECT_EQ(r.status, 0);
    const std::string line = "Unknown backup style 'x' in \"\"";
    const size_t first = r.err.find(line);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << "reported twice: " << r.err;
    EXPECT_EQ(read_file(at("f")), "new");
    EXPECT_EQ(read_file(at("f-")), "old");
}

// A backup string whose suffix would name a backup outside the file's
// directory is refused before anything is touched, from the command line and
// from BACKUP where the run names backups.
TEST_F(CliBackup, SuffixLeavingTheDirectoryIsRefused) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* env;
    };
    const Row rows[] = {
        {"bp", {"--backup=-/../../zz", "b"}, nullptr},
        {"bp", {"+B#/", "b"}, nullptr},
        {"bp", {"-r", "+B-..", "d"}, nullptr},
        {"CP", {"a", "b"}, "-/x"},
        {"cp", {"--backup=.-/", "a", "b"}, nullptr},
        {"cp", {"--backup=-/x", "-b", "a", "b"}, nullptr},
        {"rs", {"b"}, "3-."},
        {"MV", {"-r", "d", "e"}, "-x/"},
        {"tulk", {"=RM", "b"}, "-x/y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + (" " + row.args[0]));
        clitest::Scratch top;
        const std::string w = top.path("w");
        clitest::make_dir(w);
        write_file(w + "/a", "a");
        write_file(w + "/b", "b");
        write_file(w + "/b-", "b-");
        clitest::make_dir(w + "/d");
        write_file(w + "/d/f", "f");
        clitest::make_dir(w + "/e");
        const auto r = run(w, row.name, row.args, row.env ? backup_env(row.env) : clitest::Options{});
        EXPECT_EQ(r.status, 22) << r.err;
        EXPECT_NE(r.err.find("Backup string \""), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        EXPECT_EQ(listing(top.dir()), std::vector<std::string>{"w"});
        EXPECT_EQ(listing(w), (std::vector<std::string>{"a", "b", "b-", "d", "e"}));
        EXPECT_EQ(listing(w + "/d"), std::vector<std::string>{"f"});
        EXPECT_EQ(listing(w + "/e"), std::vector<std::string>{});
        EXPECT_EQ(read_file(w + "/b"), "b");
    }
}

// BACKUP that the run does not use is no reason to refuse it, and a later
// string that is taken wins over a refused one.
TEST_F(CliBackup, RefusedBackupStringOnlyWhereUsed) {
    write_file(at("a"), "a");
    write_file(at("b"), "b");
    auto r = run(s.dir(), "cp", {"a", "c"}, backup_env("-/x"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("c")), "a");
    r = run(s.dir(), "CP", {"--backup=-y", "a", "b"}, backup_env("-/x"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("b")), "a");
    EXPECT_EQ(read_file(at("b-y")), "b");
}

// --backup= is --backup: the style and count as they are. A count alone sets
// the number of generations in that style; 0 keeps none.
TEST_F(CliBackup, EmptyStringAndCountAlone) {
    struct Row {
        std::vector<std::string> args;
        const char* env;
        std::vector<std::string> names;  // after three rounds of bp
        int status;                      // of the last round
    };
    const Row rows[] = {
        {{"--backup="}, nullptr, {"f-", "f--", "f---"}, 0},
        {{"--backup="}, ".bak", {"f.bak"}, 0},
        {{"--backup=2"}, nullptr, {"f-", "f--"}, 0},
        {{"+B2"}, "-x", {"f-x", "f-x-x"}, 0},
        {{"--backup=1"}, "#", {"#f"}, 0},
        {{"--backup=0"}, nullptr, {"f"}, 22},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " BACKUP=" + (row.env ? row.env : "(unset)"));
        clitest::Scratch dir;
        clitest::Result r;
        for (int round = 1; round <= 3; ++round) {
            write_file(dir.path("f"), std::to_string(round));
            std::vector<std::string> args = row.args;
            args.push_back("f");
            r = run(dir.dir(), "bp", args, row.env ? backup_env(row.env) : clitest::Options{});
        }
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.err.find("Unknown"), std::string::npos) << r.err;
        EXPECT_EQ(listing(dir.dir()), row.names);
        if (row.status == 0) {
            EXPECT_EQ(read_file(dir.path(row.names[0])), "3");
        }
    }
    // CP with --backup=: the old target is kept as with --backup.
    write_file(at("a"), "new");
    write_file(at("t"), "old");
    const auto r = run(s.dir(), "cp", {"--backup=", "a", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(at("t")), "new");
    EXPECT_EQ(read_file(at("t-")), "old");
}

// Every changing operation started under an upper-case name keeps the old target.
TEST_F(CliBackup, UpperCaseNamesKeepTheOldTarget) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool target_is_source;  // f holds the source's contents afterwards
    };
    const Row rows[] = {
        {"CP", {"a", "f"}, true}, {"MV", {"a", "f"}, true}, {"LN", {"a", "f"}, true},
        {"LC", {"a", "f"}, true}, {"RM", {"f"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clitest::Scratch dir;
        write_file(dir.path("a"), "source");
        write_file(dir.path("f"), "old target");
        const auto r = run(dir.dir(), row.name, row.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path("f-")), "old target");
        if (row.target_is_source) EXPECT_EQ(read_file(dir.path("f")), "source");
        else EXPECT_FALSE(exists(dir.path("f")));
    }
}

// Where the move to the backup name is the whole work (bp, rm with backups on),
// a limit of 0 generations leaves the file where it is and fails the run.
TEST_F(CliBackup, ZeroLimitLeavesTheFileAndFails) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* env;
    };
    const Row rows[] = {
        {"rm", {"+B.0", "a"}, nullptr},
        {"RM", {"a"}, ".0"},
        {"bp", {"+B.0", "a"}, nullptr},
        {"BP", {"-r", "d"}, "0-"},
    };
    for (const Row& row : rows) {
        clitest::Scratch dir;
        write_file(dir.path("a"), "a");
        clitest::make_dir(dir.path("d"));
        write_file(dir.path("d/a"), "a");
        const auto r = run(dir.dir(), row.name, row.args, row.env ? backup_env(row.env) : clitest::Options{});
        EXPECT_EQ(r.status, 22) << row.name << "\n" << r.err;
        EXPECT_NE(r.err.find("Can't backup \""), std::string::npos) << row.name << "\n" << r.err;
        EXPECT_NE(r.err.find("no backups are kept (limit 0)"), std::string::npos) << row.name << "\n"
                                                                                  << r.err;
        EXPECT_EQ(read_file(dir.path("a")), "a") << row.name;
        EXPECT_EQ(read_file(dir.path("d/a")), "a") << row.name;
    }
}

struct CliRestore : CliBackup {
    clitest::Result rs(const std::vector<std::string>& args, const clitest::Options& o = {},
                       const char* name = "rs") {
        return run(s.dir(), name, args, o);
    }
};

TEST_F(CliRestore, NewestBackupIsCopiedOverTheFile) {
    write_file(at("f"), "current");
    write_file(at("f-"), "newest");
    write_file(at("f--"), "older");
    EXPECT_EQ(rs({"f"}).status, 0);
    EXPECT_EQ(read_file(at("f")), "newest");
    write_file(at("f"), "current");
    // A backup's own name is cut back to the file's name first.
    EXPECT_EQ(rs({"f--"}).status, 0);
    EXPECT_EQ(read_file(at("f")), "newest");
    EXPECT_EQ(read_file(at("f-")), "newest");
    EXPECT_EQ(read_file(at("f--")), "older");
}

TEST_F(CliRestore, SearchSkipsMissingGenerations) {
    write_file(at("f--"), "older");
    EXPECT_EQ(rs({"f"}).status, 0);
    EXPECT_EQ(read_file(at("f")), "older");
}

TEST_F(CliRestore, SearchReachesTwiceTheLimitAndNoFurther) {
    write_file(at("f----"), "fourth");
    EXPECT_EQ(rs({"f"}, backup_env("2-")).status, 0);
    EXPECT_EQ(read_file(at("f")), "fourth");

    clitest::Scratch dir;
    write_file(dir.path("g-----"), "fifth");
    EXPECT_EQ(run(dir.dir(), "rs", {"g"}, backup_env("2-")).status, 0);
    EXPECT_FALSE(exists(dir.path("g")));
}

TEST_F(CliRestore, SuffixStyles) {
    write_file(at("f.bak"), "from f.bak");
    EXPECT_EQ(rs({"f.bak"}, backup_env(".bak")).status, 0);
    EXPECT_EQ(read_file(at("f")), "from f.bak");

    // No dot before the suffix: the name is the file's own and its backup is notebak.bak.
    write_file(at("notebak.bak"), "from notebak.bak");
    EXPECT_EQ(rs({"notebak"}, backup_env(".bak")).status, 0);
    EXPECT_EQ(read_file(at("notebak")), "from notebak.bak");

    clitest::make_dir(at("dir"));
    write_file(at("dir/#f"), "from #f");
    write_file(at("dir/##f"), "from ##f");
    EXPECT_EQ(rs({"dir/##f"}, backup_env("#")).status, 0);
    EXPECT_EQ(read_file(at("dir/f")), "from #f");
}

TEST_F(CliRestore, NumberedBackupsAreNotSearched) {
    write_file(at("f"), "current");
    write_file(at("f.1"), "numbered");
    const auto r = rs({"f"}, backup_env(".3"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(at("f")), "current");
}

TEST_F(CliRestore, SemicolonStyleIsRefused) {
    write_file(at("f"), "current");
    write_file(at("f;"), "backup");
    const auto r = rs({"f"}, backup_env(";"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Can't handle ; backup yet."), std::string::npos) << r.err;
    EXPECT_EQ(read_file(at("f")), "current");
}

TEST_F(CliRestore, WithBackupsTheTargetBecomesTheNewestBackup) {
    write_file(at("f"), "current");
    write_file(at("f-"), "newest");
    const auto r = rs({"f"}, {}, "RS");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("f")), "newest");
    EXPECT_EQ(read_file(at("f-")), "current");
    EXPECT_EQ(read_file(at("f--")), "newest");
}

TEST_F(CliRestore, RestoredFileTakesTheBackupsMode) {
    write_file(at("f-"), "secret", 0600);
    EXPECT_EQ(rs({"f"}).status, 0);
    EXPECT_EQ(read_file(at("f")), "secret");
    EXPECT_EQ(clitest::file_mode(at("f")), 0600);

    // With backups on the old target moves away and the new file is made afresh.
    write_file(at("g"), "public", 0644);
    write_file(at("g-"), "private", 0600);
    EXPECT_EQ(rs({"g"}, {}, "RS").status, 0);
    EXPECT_EQ(read_file(at("g")), "private");
    EXPECT_EQ(clitest::file_mode(at("g")), 0600);
}

// -p gives the restored file what cp -p gives a copy: the backup's mode, times
// and owner, in place of the old file's.
TEST_F(CliRestore, PreserveGivesTheBackupsOwnerAndTimes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a backup away";
    write_file(at("f"), "current", 0644);
    write_file(at("f-"), "backup", 0640);
    ASSERT_EQ(::chown(at("f-").c_str(), 65534, 65534), 0);
    const struct timespec times[2] = {{1000000000, 5}, {1000000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f-").c_str(), times, 0), 0);
    const auto r = rs({"-p", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(read_file(at("f")), "backup");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
}

// A restore that can't be made leaves the file as it was, with nothing beside
// it, and says why in its status: a backup it may not read, a directory it may
// not write, a file it may not write, a backup of the file that fails.
TEST_F(CliRestore, FailedRestoreLeavesTheFileAsItWasAndFails) {
    SKIP_IF(clitest::why_not_unprivileged());
    struct Case {
        const char* what;
        const char* name;
        mode_t dir, file, backup;
        std::string message;
    };
    const Case cases[] = {
        {"unreadable backup", "rs", 0777, 0666, 0200, "rs: Can't restore \"d/f\" from \"d/f-\" [Err 13="},
        {"unwritable directory", "rs", 0555, 0666, 0644, "rs: Can't restore \"d/f\" from \"d/f-\" [Err 13="},
        {"unwritable file", "rs", 0777, 0444, 0644, "rs: Can't restore \"d/f\" from \"d/f-\" [Err 13="},
        {"unwritable directory, backups on", "RS", 0555, 0666, 0644,
         "RS: Can't restore \"d/f\" from \"d/f-\" [Err 13="},
    };
    clitest::Options o;
    o.unprivileged = true;
    // The file named, and the walks of its directory by one thread and by the workers.
    const std::vector<std::vector<std::string>> ways = {{"d/f"}, {"-r", "d"}, {"--jobs=8", "-r", "d"}};
    for (const Case& c : cases) {
        for (const auto& way : ways) {
            SCOPED_TRACE(c.what + (" by " + way[0]));
            clitest::Scratch dir;
            clitest::make_dir(dir.path("d"), 0777);
            write_file(dir.path("d/f"), "current", c.file);
            write_file(dir.path("d/f-"), "newest", c.backup);
            ::chmod(dir.path("d").c_str(), c.dir);
            const auto r = run(dir.dir(), c.name, way, o);
            ::chmod(dir.path("d").c_str(), 0777);
            EXPECT_EQ(r.status, 13) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(read_file(dir.path("d/f")), "current");
            EXPECT_EQ(clitest::file_mode(dir.path("d/f")), static_cast<int>(c.file));
            EXPECT_EQ(listing(dir.path("d")), (std::vector<std::string>{"f", "f-"}));
        }
    }
}

// A new file whose close reports EIO may not hold the backup's data: it never
// takes the file's name, and the failure is in the status.
TEST_F(CliRestore, ARestoreWhoseCloseFailsLeavesTheFile) {
    clitest::Scratch dir;
    write_file(dir.path("f"), "current");
    write_file(dir.path("f-"), "newest");
    clitest::Options o;
    o.close_fails = dir.path("f");
    const auto r = run(dir.dir(), "rs", {"f"}, o);
    EXPECT_EQ(r.status, EIO) << r.err;
    EXPECT_NE(r.err.find("rs: "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.path("f")), "current");
    EXPECT_EQ(listing(dir.dir()), (std::vector<std::string>{"f", "f-"}));
}

// The backup of the file is made once the new data is whole: when it fails,
// the new data is thrown away and the file stays.
TEST_F(CliRestore, FailedBackupOfTheFileLeavesItIntact) {
    write_file(at("f"), "current");
    clitest::make_dir(at("f-"));  // no backup, and no name for one: the file can't move there
    write_file(at("f-/in"), "x");
    write_file(at("f--"), "older");
    const auto r = rs({"f"}, backup_env("1-"), "RS");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("RS: Can't backup \"f\""), std::string::npos) << r.err;
    EXPECT_EQ(read_file(at("f")), "current");
    EXPECT_EQ(read_file(at("f--")), "older");
    EXPECT_EQ(listing(s.dir()), (std::vector<std::string>{"f", "f-", "f--"}));
}

// On a full disk the restore fails with ENOSPC and the file keeps all it held:
// the data goes to a new file beside it, renamed over it only when whole. Both
// data paths: the kernel's copy, and the loop that shows its reads.
TEST_F(CliRestore, FullDiskLeavesTheFileWhole) {
    SKIP_IF(clitest::why_no_user_namespace());
    write_file(at("big-"), clitest::pattern(2 << 20, 7));
    clitest::make_dir(at("m"));
    // The file named, and the walks of its directory by one thread and by the workers.
    for (const char* way : {"%V1 m/f", "%D5s,1 m/f", "-r m", "--jobs=8 -r m"}) {
        const auto r = clitest::sh(s.dir(), std::string(R"(unshare -rm sh -c '
            mount -t tmpfs -o size=3m none m || exit 99
            printf current > m/f && cp big- m/f- || exit 98
            dd if=/dev/zero of=m/fill bs=4096 count=200 2>/dev/null
            "$B/rs" )") + way + R"(; echo "status=$?"
            cat m/f; echo; ls -A m')");
        EXPECT_EQ(r.out, "status=28\ncurrent\nf\nf-\nfill\n") << way << ": " << r.err;
    }
}

// A file that is a symbolic link is replaced by the restored file, never written through.
TEST_F(CliRestore, ALinkIsReplacedNotWrittenThrough) {
    write_file(at("outside"), "outside stays");
    ASSERT_EQ(symlink("outside", at("f").c_str()), 0);
    write_file(at("f-"), "newest");
    const auto r = rs({"f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(clitest::is_symlink(at("f")));
    EXPECT_EQ(read_file(at("f")), "newest");
    EXPECT_EQ(read_file(at("outside")), "outside stays");
}

// A full disk that holds both the file and its backup: the kernel's copy fails
// the restore at once, it does not wait for space as a copy does.
TEST_F(CliRestore, AFullDiskFailsTheKernelsCopyAtOnce) {
    SKIP_IF(clitest::why_no_user_namespace());
    clitest::make_dir(at("m"));
    const auto r = clitest::sh(s.dir(), R"(unshare -rm sh -c '
        mount -t tmpfs -o size=1m none m || exit 99
        head -c 300000 /dev/urandom > m/f- && echo old > m/f || exit 98
        dd if=/dev/zero of=m/fill bs=4096 2>/dev/null
        timeout -s KILL 5 "$B/rs" %V2 m/f; echo "status=$?"')");
    EXPECT_EQ(r.out, "status=28\n") << r.err;
    EXPECT_NE(r.err.find("Can't write \"m/f\"" + clitest::errsuffix(ENOSPC)), std::string::npos) << r.err;
}

TEST_F(CliRestore, BackupThatIsTheFileItselfIsLeftAlone) {
    write_file(at("f"), "shared");
    ASSERT_EQ(link(at("f").c_str(), at("f-").c_str()), 0);
    EXPECT_EQ(rs({"f"}).status, 0);
    EXPECT_EQ(read_file(at("f")), "shared");
    EXPECT_EQ(read_file(at("f-")), "shared");
}

TEST_F(CliRestore, DirectoryIsNoBackup) {
    write_file(at("f"), "current");
    clitest::make_dir(at("f-"));
    EXPECT_EQ(rs({"f"}).status, 0);
    EXPECT_EQ(read_file(at("f")), "current");
    // The search goes on past it.
    write_file(at("f--"), "older");
    EXPECT_EQ(rs({"f"}).status, 0);
    EXPECT_EQ(read_file(at("f")), "older");
}

TEST_F(CliRestore, HugeLimitSearchEndsAtTheLongestName) {
    write_file(at("f"), "current");
    const auto r = rs({"f"}, backup_env("1000000000-"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(at("f")), "current");
}

// The text of a symbolic link, "" for anything else.
std::string link_text(const std::string& path) {
    std::error_code ec;
    const auto t = std::filesystem::read_symlink(path, ec);
    return ec ? "" : t.string();
}

// A backup that is a symbolic link comes back as that link, with its text,
// whatever it points at; the file it points at is never read or written.
TEST_F(CliRestore, ALinkBackupIsMadeAgainAsTheLink) {
    struct Row {
        const char* what;
        const char* name;  // rs, RS
        const char* text;  // of f-
        bool file_there;   // f exists before
    };
    const Row rows[] = {
        {"to a file, over a file", "rs", "outside", true}, {"to a file, no file", "rs", "outside", false},
        {"dangling", "rs", "gone/nowhere", true},          {"to a directory", "rs", "dir", true},
        {"with backups on", "RS", "outside", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clitest::Scratch dir;
        write_file(dir.path("outside"), "outside stays");
        clitest::make_dir(dir.path("dir"));
        if (row.file_there) write_file(dir.path("f"), "current");
        ASSERT_EQ(::symlink(row.text, dir.path("f-").c_str()), 0);
        const auto r = run(dir.dir(), row.name, {"f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(link_text(dir.path("f")), row.text);
        EXPECT_EQ(read_file(dir.path("outside")), "outside stays");
        if (std::string(row.name) == "RS") {
            EXPECT_EQ(read_file(dir.path("f-")), "current");
            EXPECT_EQ(link_text(dir.path("f--")), row.text);
        } else {
            EXPECT_EQ(link_text(dir.path("f-")), row.text);
        }
    }
}

// As root: a user's backup that is a link to root's secret file gives the
// user a link, not a copy of the secret.
TEST_F(CliRestore, ALinkBackupGivesNoSecretAway) {
    SKIP_IF(clitest::why_no_other_user());
    write_file(at("s"), "SECRET", 0600);
    clitest::make_dir(at("u"));
    write_file(at("u/f"), "m");
    ASSERT_EQ(::symlink(at("s").c_str(), at("u/f-").c_str()), 0);
    for (const char* p : {"u", "u/f", "u/f-"}) ASSERT_EQ(::lchown(at(p).c_str(), 65534, 65534), 0);
    const auto r = rs({"u/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(link_text(at("u/f")), at("s"));
    struct stat st {};
    ASSERT_EQ(::lstat(at("u/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the link takes the owner of the file it replaces";
    EXPECT_EQ(read_file(at("s")), "SECRET");
}

// A second process swaps the backup between a file and a link to a secret
// while the restores run: each restore gives the file's data or the link,
// never the secret's data in a file.
TEST_F(CliRestore, ALinkSwappedInIsNeverReadThrough) {
    write_file(at("s"), "SECRET", 0600);
    clitest::make_dir(at("u"));
    clitest::Options o;
    o.timeout_sec = 120;
    const auto r = clitest::sh(s.dir(), R"(
        printf backup > u/f-
        ( i=0; while [ -d u ] && [ ! -e stop ] && [ $i -lt 20000 ]; do
              ln -s "$PWD/s" u/l && mv -T u/l u/f-
              printf backup > u/r && mv -T u/r u/f-
              i=$((i+1))
          done ) &
        swapper=$!
        trap 'touch stop; kill $swapper 2>/dev/null' EXIT
        links=0 files=0
        for i in $(seq 300); do
            "$B/rs" u/f 2>/dev/null
            if [ -L u/f ]; then links=$((links+1))
            elif [ -e u/f ] && grep -q SECRET u/f; then echo "run $i: the secret in a file"; exit 1
            else files=$((files+1)); fi
            rm -f u/f
        done
        echo "links=$links files=$files" >&2)",
                               o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << r.err;
    EXPECT_EQ(read_file(at("s")), "SECRET");
}

// bp -r moves links aside as they are; rs -r makes them again.
TEST_F(CliRestore, WalkRestoresTheLinksItsBackupMovedAside) {
    clitest::make_dir(at("t"));
    clitest::make_dir(at("t/d"));
    write_file(at("t/a"), "a");
    write_file(at("t/d/b"), "b");
    ASSERT_EQ(::symlink("a", at("t/l").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", at("t/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("d", at("t/d/up").c_str()), 0);
    ASSERT_EQ(::symlink("..", at("t/d/dir").c_str()), 0);
    const auto b = bp({"-r", "t"});
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(link_text(at("t/l-")), "a");
    const auto r = rs({"-r", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("t/a")), "a");
    EXPECT_EQ(read_file(at("t/d/b")), "b");
    EXPECT_EQ(link_text(at("t/l")), "a");
    EXPECT_EQ(link_text(at("t/dangling")), "nowhere");
    EXPECT_EQ(link_text(at("t/d/up")), "d");
    EXPECT_EQ(link_text(at("t/d/dir")), "..");
    EXPECT_EQ(listing(at("t")),
              (std::vector<std::string>{"a", "a-", "d", "dangling", "dangling-", "l", "l-"}));
}

// Rounds of "echo $r > t/f; bp -r t" leave the newest generations in their
// places, no gaps: the walk takes no backup for a file of its own.
TEST_F(CliBackup, WalkRoundsKeepTheNewestGenerations) {
    struct Row {
        const char* env;  // BACKUP
        std::vector<std::string> args;
        std::vector<std::string> names;  // newest first
    };
    const Row rows[] = {
        {nullptr, {}, {"f-", "f--", "f---", "f----", "f-----", "f------", "f-------", "f--------"}},
        {nullptr, {"--jobs=4"}, {"f-", "f--", "f---", "f----", "f-----", "f------", "f-------", "f--------"}},
        {"3-x", {}, {"f-x", "f-x-x", "f-x-x-x"}},
        {".3", {}, {"f.1", "f.2", "f.3"}},
        {"4.", {}, {"f.", "f..", "f...", "f...."}},
        {"3#", {}, {"#f", "##f", "###f"}},
        {"*2", {}, {"f*1", "f*2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.env ? row.env : "unset") + (row.args.empty() ? "" : " " + row.args[0]));
        clitest::Scratch dir;
        clitest::make_dir(dir.path("t"));
        clitest::make_dir(dir.path("t/d"));
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-r", "t"});
        for (int round = 1; round <= 12; ++round) {
            write_file(dir.path("t/f"), std::to_string(round));
            write_file(dir.path("t/d/f"), std::to_string(round));
            const auto r = run(dir.dir(), "bp", args, row.env ? backup_env(row.env) : clitest::Options{});
            ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        }
        std::vector<std::string> want = row.names;
        want.push_back("d");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(listing(dir.path("t")), want);
        for (std::size_t g = 0; g < row.names.size(); ++g) {
            EXPECT_EQ(read_file(dir.path("t/" + row.names[g])), std::to_string(12 - g)) << row.names[g];
            EXPECT_EQ(read_file(dir.path("t/d/" + row.names[g])), std::to_string(12 - g)) << row.names[g];
        }
    }
}

// Every walk that makes backups leaves the source's own backups alone: the
// target's generations are the target's. mv -r can't then remove the source
// directory that holds them.
TEST_F(CliBackup, WalksThatMakeBackupsLeaveBackupsAlone) {
    struct Row {
        const char* name;
        int status;
        bool source_stays;  // the source's f is still there
    };
    const Row rows[] = {{"CP", 0, true}, {"LN", 0, true}, {"LC", 0, true}, {"MV", ENOTEMPTY, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clitest::Scratch dir;
        clitest::make_dir(dir.path("s"));
        clitest::make_dir(dir.path("d"));
        clitest::make_dir(dir.path("d/s"));
        write_file(dir.path("s/f"), "source");
        write_file(dir.path("s/f-"), "source's backup");
        write_file(dir.path("s/##f"), "a name of #");
        write_file(dir.path("d/s/f"), "target");
        write_file(dir.path("d/s/f-"), "target's backup");
        const auto r = run(dir.dir(), row.name, {"-r", "s", "d"});
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(read_file(dir.path("d/s/f")), "source");
        EXPECT_EQ(read_file(dir.path("d/s/f-")), "target");
        EXPECT_EQ(read_file(dir.path("d/s/f--")), "target's backup");
        EXPECT_EQ(read_file(dir.path("d/s/##f")), "a name of #");
        EXPECT_EQ(listing(dir.path("d/s")), (std::vector<std::string>{"##f", "f", "f-", "f--"}));
        EXPECT_EQ(read_file(dir.path("s/f-")), "source's backup");
        EXPECT_EQ(exists(dir.path("s/f")), row.source_stays);
    }
    // RM -r moves each file to its backup name, the generations it has one further.
    clitest::make_dir(at("r"));
    write_file(at("r/f"), "file");
    write_file(at("r/f-"), "backup");
    write_file(at("r/g--"), "a file of its own");
    const auto r = run(s.dir(), "RM", {"-r", "r"});
    EXPECT_EQ(r.status, ENOTEMPTY) << r.err;
    EXPECT_EQ(listing(at("r")), (std::vector<std::string>{"f-", "f--", "g---"}));
    EXPECT_EQ(read_file(at("r/f-")), "file");
    EXPECT_EQ(read_file(at("r/f--")), "backup");
}

// rs -r restores files from their backups, not the backups from theirs, and a
// backup whose file is gone brings the file back.
TEST_F(CliRestore, WalkRestoresFilesNotBackups) {
    clitest::make_dir(at("t"));
    write_file(at("t/f"), "current");
    write_file(at("t/f-"), "newest");
    write_file(at("t/f--"), "older");
    write_file(at("t/g-"), "g's newest");
    write_file(at("t/g--"), "g's older");
    auto r = rs({"-r", "t"}, {}, "RS");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(at("t")), (std::vector<std::string>{"f", "f-", "f--", "f---", "g", "g-", "g--"}));
    EXPECT_EQ(read_file(at("t/f")), "newest");
    EXPECT_EQ(read_file(at("t/f-")), "current");
    EXPECT_EQ(read_file(at("t/f--")), "newest");
    EXPECT_EQ(read_file(at("t/f---")), "older");
    EXPECT_EQ(read_file(at("t/g")), "g's newest");
    EXPECT_EQ(read_file(at("t/g-")), "g's newest");
    EXPECT_EQ(read_file(at("t/g--")), "g's older");
}

}  // namespace

namespace {

// Everything of a tree that a restore may change, one line an entry in the
// order of their paths: kind, permission bits, owner, and the data or link
// text (a directory: its entries follow).
std::vector<std::string> tree_state(const std::string& root) {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = e.path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string line = path.substr(root.size());
        line += S_ISLNK(st.st_mode) ? " link " : S_ISDIR(st.st_mode) ? " dir " : " file ";
        line += std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" +
                std::to_string(st.st_gid) + " ";
        if (S_ISLNK(st.st_mode)) line += link_text(path);
        else if (S_ISREG(st.st_mode)) line += read_file(path);
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of one state that the other lacks, each marked with its side: "" where they are the same.
std::string state_diff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    std::vector<std::string> only_want, only_got;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(only_want));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(only_got));
    std::string d;
    for (const std::string& l : only_want) d += "- " + l + "\n";
    for (const std::string& l : only_got) d += "+ " + l + "\n";
    return d;
}

}  // namespace

// rs -r gives the same tree and status whichever way its files go: by one
// thread, by the workers of --jobs, and the full way that a trace level of 2
// makes every file take. The tree holds what the direct way must get right
// (the file's mode kept, a missing file made with the backup's, a gap in the
// generations, an empty backup) and what it must leave to the full way (a link
// as backup or as file, a directory under a backup's name, a backup that is
// the file itself, a file without the owner's write bit), in each style.
TEST_F(CliRestore, WalkIsTheSameByOneThreadByTheWorkersAndTheFullWay) {
    struct Style {
        const char* env;  // BACKUP
        std::string (*gen)(const std::string& name, int k);
    };
    const Style styles[] = {
        {nullptr, [](const std::string& n, int k) { return n + std::string(k, '-'); }},
        {"#", [](const std::string& n, int k) { return std::string(k, '#') + n; }},
        {".bak",
         [](const std::string& n, int k) {
             std::string s = n;
             for (int i = 0; i < k; ++i) s += ".bak";
             return s;
         }},
    };
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // A file without its owner's write bit is restored where root runs, else the restore fails.
    const bool root = ::geteuid() == 0;
    for (const Style& style : styles) {
        SCOPED_TRACE(style.env ? style.env : "unset");
        auto g = style.gen;
        auto make_tree = [&](const std::string& t) {
            clitest::make_dir(t);
            write_file(t + "/a", "current", 0600);
            write_file(t + "/" + g("a", 1), "a newest", 0644);
            write_file(t + "/" + g("b", 1), "b newest", 0640);  // no b: it is made
            write_file(t + "/c", "current");
            write_file(t + "/" + g("c", 2), "c older");  // a gap
            write_file(t + "/e", "current");
            clitest::make_dir(t + "/" + g("e", 1));  // passed over
            write_file(t + "/" + g("e", 1) + "/in", "x");
            write_file(t + "/" + g("e", 2), "e older");
            write_file(t + "/g", "current");
            EXPECT_EQ(::symlink("elsewhere", (t + "/" + g("g", 1)).c_str()), 0);
            write_file(t + "/h", "no backup");
            EXPECT_EQ(::symlink("../outside", (t + "/i").c_str()), 0);
            write_file(t + "/" + g("i", 1), "i newest");
            write_file(t + "/" + g("j", 1), "the same file");
            EXPECT_EQ(::link((t + "/" + g("j", 1)).c_str(), (t + "/j").c_str()), 0);
            write_file(t + "/m", "current", 0444);
            write_file(t + "/" + g("m", 1), "m newest");
            write_file(t + "/z", "current");
            write_file(t + "/" + g("z", 1), "");
            for (const char* d : {"d1", "d1/d2", "d3"}) {
                clitest::make_dir(t + "/" + d);
                for (int i = 0; i < 40; ++i) {
                    const std::string f = t + "/" + d + "/f" + std::to_string(i);
                    write_file(f, "current");
                    write_file(t + "/" + d + "/" + g("f" + std::to_string(i), 1), d + std::to_string(i));
                }
            }
        };
        const std::vector<std::vector<std::string>> ways = {
            {"-r", "t"}, {"--jobs=8", "-r", "t"}, {"%V2", "-r", "t"}};
        std::vector<std::string> first;
        int first_status = -1;
        for (const auto& way : ways) {
            SCOPED_TRACE(way[0]);
            clitest::Scratch dir;
            write_file(dir.path("outside"), "outside stays");
            make_tree(dir.path("t"));
            const auto r = run(dir.dir(), "rs", way, style.env ? backup_env(style.env) : clitest::Options{});
            const std::vector<std::string> state = tree_state(dir.path("t"));
            EXPECT_EQ(read_file(dir.path("outside")), "outside stays");
            if (first.empty()) {
                first = state;
                first_status = r.status;
                EXPECT_EQ(r.status, root ? 0 : EACCES) << r.err;
                if (root) {
                    EXPECT_EQ(r.err, "");
                }
                const std::string t = dir.path("t/");
                EXPECT_EQ(read_file(t + "a"), "a newest");
                EXPECT_EQ(clitest::file_mode(t + "a"), 0600);
                EXPECT_EQ(read_file(t + "b"), "b newest");
                EXPECT_EQ(clitest::file_mode(t + "b"), static_cast<int>(0640 & ~mask));
                EXPECT_EQ(read_file(t + "c"), "c older");
                EXPECT_EQ(read_file(t + "e"), "e older");
                EXPECT_EQ(link_text(t + "g"), "elsewhere");
                EXPECT_EQ(read_file(t + "h"), "no backup");
                EXPECT_FALSE(clitest::is_symlink(t + "i"));
                EXPECT_EQ(read_file(t + "i"), "i newest");
                EXPECT_EQ(clitest::file_mode(t + "i"), 0644);  // the mode of the file it led to
                EXPECT_EQ(read_file(t + "j"), "the same file");
                EXPECT_EQ(read_file(t + "m"), root ? "m newest" : "current");
                EXPECT_EQ(clitest::file_mode(t + "m"), 0444);
                EXPECT_EQ(read_file(t + "z"), "");
                EXPECT_EQ(read_file(t + "d1/d2/f7"), "d1/d27");
                EXPECT_EQ(read_file(t + "d1/" + g("f7", 1)), "d17");  // the backups stay
                for (const std::string& line : first) EXPECT_EQ(line.find("/."), std::string::npos) << line;
            } else {
                EXPECT_EQ(r.status, first_status) << r.err;
                EXPECT_EQ(state_diff(first, state), "");
            }
        }
    }
}

// A user who is not root names the new file through /proc, and may give it
// no other owner: its own file, a file it makes, another's file it may write
// (which becomes its own) come out the same by one thread, by the workers and
// the full way, with no hidden name left.
TEST_F(CliRestore, WalkOfAUserWhoIsNotRoot) {
    SKIP_IF(clitest::why_not_unprivileged());
    const bool root = ::geteuid() == 0;
    clitest::Options o;
    o.unprivileged = true;
    const std::vector<std::vector<std::string>> ways = {
        {"-r", "t"}, {"--jobs=8", "-r", "t"}, {"%V2", "-r", "t"}};
    std::vector<std::string> first;
    for (const auto& way : ways) {
        SCOPED_TRACE(way[0]);
        clitest::Scratch dir;
        const std::string t = dir.path("t/");
        clitest::make_dir(dir.path("t"), 0777);
        ::chmod(dir.path("t").c_str(), 0777);
        write_file(t + "own", "current", 0600);
        write_file(t + "own-", "own newest", 0644);
        write_file(t + "new-", "new newest", 0644);
        write_file(t + "theirs", "current", 0666);
        ::chmod((t + "theirs").c_str(), 0666);
        write_file(t + "theirs-", "theirs newest", 0644);
        if (root) {
            for (const char* n : {"own", "own-", "new-"})
                ASSERT_EQ(::lchown((t + n).c_str(), 65534, 65534), 0);
            ASSERT_EQ(::lchown(dir.path("t").c_str(), 65534, 65534), 0);
        }
        const auto r = run(dir.dir(), "rs", way, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(t + "own"), "own newest");
        EXPECT_EQ(clitest::file_mode(t + "own"), 0600);
        EXPECT_EQ(read_file(t + "new"), "new newest");
        EXPECT_EQ(read_file(t + "theirs"), "theirs newest");
        const std::vector<std::string> state = tree_state(dir.path("t"));
        for (const std::string& line : state) EXPECT_EQ(line.find("/."), std::string::npos) << line;
        if (first.empty()) first = state;
        else EXPECT_EQ(state_diff(first, state), "");
    }
}

// rs -r stopped by SIGTERM or SIGINT from a second process while eight workers
// restore: no hidden name is left, every file is what it was or whole from its
// backup (none half-written under its name), and every backup stays.
TEST_F(CliRestore, WalkStoppedByASignalLeavesNoHiddenNameAndNoHalfFile) {
    constexpr int dirs = 6, per_dir = 150;
    std::mt19937 rng(31);
    int left = 0, stopped = 0;
    auto data = [](int d, int i) { return clitest::pattern(3000 + i, d * per_dir + i); };
    for (int n = 0; n < 16; ++n) {
        const std::string t = at("t" + std::to_string(n));
        clitest::make_dir(t);
        for (int d = 0; d < dirs; ++d) {
            const std::string td = t + "/d" + std::to_string(d);
            clitest::make_dir(td);
            for (int i = 0; i < per_dir; ++i) {
                const std::string f = td + "/f" + std::to_string(i);
                if (i % 4 != 0) write_file(f, "old\n");  // the others are made anew
                write_file(f + "-", data(d, i));
            }
        }
        const int sig = n % 2 == 0 ? SIGTERM : SIGINT;
        const int delay = std::uniform_int_distribution<int>(2000, 40000)(rng);
        char pause[32];
        std::snprintf(pause, sizeof pause, "%d.%06d", delay / 1000000, delay % 1000000);
        const auto r = clitest::sh(s.dir(), "env --default-signal=INT \"$B/rs\" -r --jobs=8 '" + t +
                                                "' 2>/dev/null & p=$!; sleep " + pause + "; kill -" +
                                                (sig == SIGTERM ? "TERM" : "INT") + " $p; wait $p; echo $?");
        const int status = std::atoi(r.out.c_str());
        if (status > 128) {
            ++stopped;
            EXPECT_EQ(status, 128 + sig) << "run " << n;
        }
        bool hidden = false;
        for (const auto& e : std::filesystem::recursive_directory_iterator(t))
            hidden = hidden || e.path().filename().string().front() == '.';
        if (hidden) ++left;
        for (int d = 0; d < dirs; ++d)
            for (int i = 0; i < per_dir; ++i) {
                const std::string f = t + "/d" + std::to_string(d) + "/f" + std::to_string(i);
                EXPECT_EQ(read_file(f + "-"), data(d, i)) << f << "-";
                if (!exists(f)) {
                    EXPECT_EQ(i % 4, 0) << f << " lost";
                    continue;
                }
                const std::string now = read_file(f);
                EXPECT_TRUE(now == data(d, i) || (i % 4 != 0 && now == "old\n")) << "run " << n << ": " << f;
            }
        clitest::remove_tree(t);
    }
    EXPECT_EQ(left, 0) << "of " << stopped << " runs stopped by the signal";
    EXPECT_GT(stopped, 0) << "no run was stopped while it ran";
}
