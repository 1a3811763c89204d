// With backups on, the operations that overwrite or remove a file go no further
// when its backup fails: the file stays as it was and the backup's errno is the
// exit status. Only the backup name is blocked here, so the destructive step
// itself would have succeeded.
#include <cerrno>
#include <string>
#include <vector>

#include "common/cli.h"

using clitest::errsuffix;
using clitest::read_file;
using clitest::run;
using clitest::write_file;

namespace {

TEST(BackupFirst, BlockedBackupNameLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"RM", {"f"}},      {"MV", {"g", "f"}},       {"CP", {"g", "f"}},
        {"LN", {"g", "f"}}, {"LN", {"-s", "g", "f"}}, {"LC", {"g", "f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clitest::Scratch t;
        write_file(t.path("f"), "old\n");
        write_file(t.path("g"), "new\n");
        // A directory that is not empty can't be renamed over; with one generation
        // kept it is not moved on either.
        clitest::make_dir(t.path("f-"));
        write_file(t.path("f-/x"), "in the way\n");
        clitest::Options o;
        o.env["BACKUP"] = "1-";
        auto r = run(t.dir(), c.name, c.args, o);
        EXPECT_EQ(r.status, EISDIR) << r.err;
        // Said once: the line of the backup, and nothing more of the same failure.
        const std::string line = std::string(c.name) + ": Can't backup \"f\"" + errsuffix(EISDIR) + "\n";
        const size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Can't backup", at + line.size()), std::string::npos) << r.err;
        EXPECT_EQ(read_file(t.path("f")), "old\n");
        EXPECT_EQ(read_file(t.path("g")), "new\n");
        EXPECT_EQ(read_file(t.path("f-/x")), "in the way\n");
        EXPECT_FALSE(clitest::is_symlink(t.path("f")));
    }
}

}  // namespace
