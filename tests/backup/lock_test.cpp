// Backups of one file made by several processes at once keep every generation.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/cli.h"

namespace {

using clitest::Result;
using clitest::run;
using clitest::write_file;

TEST(BackupLock, ConcurrentBackupsOfOneFileKeepEveryGeneration) {
    clitest::Scratch s;
    struct Pair {
        const char* name;
        std::vector<std::string> args;
    };
    // Each run starts from f=A, f-=B, f--=C and backs f up twice at once.
    const std::vector<std::vector<Pair>> racers = {
        {{"bp", {"f"}}, {"bp", {"f"}}},
        {{"CP", {"x", "f"}}, {"bp", {"f"}}},
        // -f: where the other run moved f first, there is nothing left to remove.
        {{"RM", {"-f", "f"}}, {"BP", {"f"}}},
    };
    int lost = 0;
    for (int i = 0; i < 60; ++i) {
        for (const char* g : {"f", "f-", "f--", "f---", "f----", "f-----"}) ::unlink(s.path(g).c_str());
        write_file(s.path("f"), "A");
        write_file(s.path("f-"), "B");
        write_file(s.path("f--"), "C");
        write_file(s.path("x"), "X");
        const auto& pair = racers[i % racers.size()];
        Result r1, r2;
        std::thread t1([&] { r1 = run(s.dir(), pair[0].name, pair[0].args); });
        std::thread t2([&] { r2 = run(s.dir(), pair[1].name, pair[1].args); });
        t1.join();
        t2.join();
        std::string all;
        for (const char* g : {"f", "f-", "f--", "f---", "f----"}) all += clitest::read_file(s.path(g));
        for (char g : std::string("ABC"))
            if (all.find(g) == std::string::npos) ++lost;
        EXPECT_EQ(r1.status, 0) << r1.err;
        EXPECT_EQ(r2.status, 0) << r2.err;
    }
    EXPECT_EQ(lost, 0);
}

}  // namespace
