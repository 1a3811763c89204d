// tulk_main run twice in one process (as the fuzz harness does): the second run
// works with its own options, not with what the first run left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch.h"
#include "common/state.h"
#include "driver/driver.h"

namespace {

using clitest::ScratchTest;

int run_in_process(std::vector<std::string> args) {
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    const int status = tulk::tulk_main(static_cast<int>(args.size()), av.data());
    testsup::restore_start();  // the globals of a fresh process for the next run
    return status;
}

time_t mtime(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

class Rerun : public ScratchTest {};

TEST_F(Rerun, EachWalkOfCopiesKeepsTimesByItsOwnOptions) {
    clitest::make_dir(p("src"));
    clitest::write_file(p("src/f"), "data\n");
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(p("src/f").c_str(), old), 0);
    ASSERT_EQ(::utimes(p("src").c_str(), old), 0);

    for (const char* d : {"plain1", "kept", "plain2"}) clitest::make_dir(p(d));
    // Without -p first, then with it, then without again: each copy as its own line asks.
    ASSERT_EQ(run_in_process({"cp", "-r", p("src"), p("plain1")}), 0);
    ASSERT_EQ(run_in_process({"cp", "-r", "-p", p("src"), p("kept")}), 0);
    ASSERT_EQ(run_in_process({"cp", "-r", p("src"), p("plain2")}), 0);
    // The files and the directories alike.
    for (const char* rel : {"/src/f", "/src"}) {
        EXPECT_NE(mtime(p("plain1") + rel), 1000000000) << rel;
        EXPECT_EQ(mtime(p("kept") + rel), 1000000000) << rel;
        EXPECT_NE(mtime(p("plain2") + rel), 1000000000) << rel;
    }
    EXPECT_EQ(clitest::read_file(p("plain2/src/f")), "data\n");
}

}  // namespace
