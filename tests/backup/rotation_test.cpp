// The rotation of backup generations on disk, driven in-process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "common/files.h"
#include "common/scratch.h"
#include "trace/trace.h"

namespace {

using namespace tulk;
using clitest::exists;
using clitest::read_file;
using clitest::write_file;

// A scratch directory that is also the current directory while the test runs.
struct InScratch {
    clitest::Scratch scratch;
    std::string old = std::filesystem::current_path();
    InScratch() { EXPECT_EQ(chdir(scratch.dir().c_str()), 0); }
    ~InScratch() { EXPECT_EQ(chdir(old.c_str()), 0); }
    std::string at(const std::string& rel) const { return scratch.path(rel); }
};

TEST(Backup, RotationWorksAgainAfterEachWayOut) {
    InScratch s;
    Vlvl = 0;
    bpopt("2-");

    // The limit is reached: the step at depth 3 returns without moving anything.
    write_file(s.at("f"), "1");
    write_file(s.at("f-"), "0");
    write_file(s.at("f--"), "old");
    EXPECT_EQ(backup("f"), 0);
    EXPECT_EQ(read_file(s.at("f-")), "1");
    EXPECT_EQ(read_file(s.at("f--")), "0");
    EXPECT_FALSE(exists(s.at("f---")));

    // A missing name and a failed rename are ways out too.
    EXPECT_EQ(backup("missing"), 0);
    clitest::make_dir(s.at("g-"));
    write_file(s.at("g-/x"), "keeps the directory non-empty");
    write_file(s.at("g"), "g");
    bpopt("1-");
    EXPECT_EQ(backup("g"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(bpfailed, 1);
    EXPECT_EQ(read_file(s.at("g")), "g");

    // Had any way out left the depth raised, this rotation would stop short.
    bpopt("2-");
    write_file(s.at("f"), "2");
    EXPECT_EQ(backup("f"), 0);
    EXPECT_FALSE(exists(s.at("f")));
    EXPECT_EQ(read_file(s.at("f-")), "2");
    EXPECT_EQ(read_file(s.at("f--")), "1");
}

TEST(Backup, ZeroLimitMovesNothing) {
    InScratch s;
    bpopt(".0");
    write_file(s.at("f"), "data");
    EXPECT_EQ(backup("f"), 0);
    EXPECT_EQ(read_file(s.at("f")), "data");
    EXPECT_FALSE(exists(s.at("f.")));
}

TEST(Backup, NumberedGenerationsShiftUp) {
    InScratch s;
    bpopt(".3");
    write_file(s.at("f"), "new");
    write_file(s.at("f.1"), "one");
    write_file(s.at("f.2"), "two");
    EXPECT_EQ(backup("f"), 0);
    EXPECT_FALSE(exists(s.at("f")));
    EXPECT_EQ(read_file(s.at("f.1")), "new");
    EXPECT_EQ(read_file(s.at("f.2")), "one");
    EXPECT_EQ(read_file(s.at("f.3")), "two");
}

}  // namespace
