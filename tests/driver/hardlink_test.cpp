// Hard links stay hard links where a run makes its files anew: a move across
// file systems, of a tree or of several arguments, and cp -p -r give one file
// under all the names the source had, by one thread or several.
#include <sys/stat.h>
#include <unistd.h>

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

// The names below root that are one file, grouped: each group by its first
// name, holding all of them ("a b x/c"); a file of one name is a group of one.
std::map<std::string, std::string> one_files(const std::string& root) {
    std::map<std::pair<dev_t, ino_t>, std::set<std::string>> by_inode;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            by_inode[{st.st_dev, st.st_ino}].insert(e.path().lexically_relative(root).string());
    }
    std::map<std::string, std::string> groups;
    for (const auto& [id, names] : by_inode) {
        std::string all;
        for (const std::string& n : names) all += (all.empty() ? "" : " ") + n;
        groups[*names.begin()] = all;
    }
    return groups;
}

nlink_t links_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// d/a, d/b, d/x/c are one file; d/y/e and d/x/f another; d/g has a second
// name outside the tree; d/h is a file of one name.
void linked_tree(const Scratch& here) {
    make_dir(here.path("d/x"));
    make_dir(here.path("d/y"));
    write_file(here.path("d/a"), "a\n", 0640);
    ::link(here.path("d/a").c_str(), here.path("d/b").c_str());
    ::link(here.path("d/a").c_str(), here.path("d/x/c").c_str());
    write_file(here.path("d/y/e"), pattern(300000, 4), 0600);  // beyond a pipe's first fill
    ::link(here.path("d/y/e").c_str(), here.path("d/x/f").c_str());
    write_file(here.path("d/g"), "g\n");
    ::link(here.path("d/g").c_str(), here.path("outside").c_str());
    write_file(here.path("d/h"), "h\n");
}

const std::map<std::string, std::string> linked_groups = {
    {"d/a", "d/a d/b d/x/c"},
    {"d/g", "d/g"},
    {"d/h", "d/h"},
    {"d/x/f", "d/x/f d/y/e"},
};

TEST(HardLinks, AMoveOrACopyWithPreserveKeepsThemAcrossFileSystems) {
    OtherFs far;
    SKIP_IF(far.why());
    struct Row {
        const char* op;
        std::vector<std::string> args;  // "far": the target on the other file system
        bool across;
    };
    const Row rows[] = {
        {"mv", {"-r", "d", "far"}, true},
        {"mv", {"-r", "--jobs=4", "d", "far"}, true},
        {"MV", {"-r", "d", "far"}, true},
        {"cp", {"-rp", "d", "far"}, true},
        {"cp", {"-rp", "--jobs=4", "d", "far"}, true},
        {"cp", {"-rp", "d", "near"}, false},
    };
    for (const Row& row : rows) {
        std::string what = row.op;
        for (const std::string& a : row.args) what += " " + a;
        Scratch here;
        linked_tree(here);
        const std::string target = row.across ? make_unique_dir(far.dir(), "t") : here.path("near");
        if (!row.across) make_dir(target);
        std::vector<std::string> args = row.args;
        args.back() = target;
        const Result r = run(here.dir(), row.op, args);
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(one_files(target), linked_groups) << what;
        EXPECT_EQ(read_file(target + "/d/x/c"), "a\n") << what;
        EXPECT_EQ(file_mode(target + "/d/b"), 0640) << what;
        EXPECT_EQ(read_file(target + "/d/y/e"), pattern(300000, 4)) << what;
        EXPECT_EQ(links_of(target + "/d/g"), 1u) << what << ": the name outside is no name of the copy";
        const bool moved = std::string(row.op) == "mv" || std::string(row.op) == "MV";
        EXPECT_EQ(exists(here.path("d")), !moved) << what;
        EXPECT_EQ(read_file(here.path("outside")), "g\n") << what;
        if (row.across) remove_tree(target);
    }
}

// Several arguments of one move are one run: the later names of a file it
// carried are links to its copy, also where such a name was taken (replaced,
// as a move replaces it, or kept aside with backups on).
TEST(HardLinks, SeveralArgumentsOfOneMoveAreOneRun) {
    OtherFs far;
    SKIP_IF(far.why());
    for (const char* op : {"mv", "MV"}) {
        Scratch here;
        write_file(here.path("a"), "one\n", 0604);
        ::link(here.path("a").c_str(), here.path("b").c_str());
        ::link(here.path("a").c_str(), here.path("c").c_str());
        const std::string target = make_unique_dir(far.dir(), "t");
        write_file(target + "/c", "taken\n");
        const Result r = run(here.dir(), op, {"a", "b", "c", target});
        EXPECT_EQ(r.status, 0) << op << ": " << r.err;
        const std::map<std::string, std::string> want = {{"a", "a b c"}};
        auto got = one_files(target);
        if (std::string(op) == "MV") {
            EXPECT_EQ(read_file(target + "/c-"), "taken\n") << op;
            got.erase("c-");
        }
        EXPECT_EQ(got, want) << op;
        EXPECT_EQ(file_mode(target + "/c"), 0604) << op;
        for (const char* f : {"a", "b", "c"}) EXPECT_FALSE(exists(here.path(f))) << op << " " << f;
        remove_tree(target);
    }
}

// cp -rp writes into a file that is there, as any copy does, whatever names
// its source has: that name stays a file of its own, the new names are one
// file, in whichever order the walk meets them.
TEST(HardLinks, ACopyWithPreserveWritesIntoAFileThatIsThere) {
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
        Scratch here;
        linked_tree(here);
        make_dir(here.path("t/d"));
        write_file(here.path("t/d/b"), "old\n");
        struct stat before;
        ASSERT_EQ(::stat(here.path("t/d/b").c_str(), &before), 0);
        const Result r = run(here.dir(), "cp", {"-rp", jobs, "d", "t"});
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err;
        struct stat after;
        ASSERT_EQ(::stat(here.path("t/d/b").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << jobs;
        EXPECT_EQ(read_file(here.path("t/d/b")), "a\n") << jobs;
        const std::map<std::string, std::string> want = {
            {"d/a", "d/a d/x/c"}, {"d/b", "d/b"}, {"d/g", "d/g"}, {"d/h", "d/h"}, {"d/x/f", "d/x/f d/y/e"}};
        EXPECT_EQ(one_files(here.path("t")), want) << jobs;
    }
}

// With backups on, a name the run comes to again goes to its backup name and
// the new copy takes it: the backups are the old files, linked as the old
// names were, and never a name of the new copy, whatever order the names come
// in (a file given twice; a tree given twice, by its absolute path and by a
// relative one; a second tree holding a name the first one did not), by one
// thread or by the workers.
TEST(HardLinks, ABackupIsNeverANameOfTheNewCopy) {
    OtherFs far;
    SKIP_IF(far.why());
    struct Row {
        const char* op;
        std::vector<std::string> args;  // "@d": d by its absolute path; the target is added
        bool across;
        std::map<std::string, std::string> want;     // one_files() of the target
        std::map<std::string, std::string> content;  // what names of the target hold
    };
    const std::string deep = "d/x/y/z/c";
    const std::map<std::string, std::string> twice = {
        {"d/a", "d/a " + deep}, {"d/a-", "d/a- " + deep + "-"}, {"d/h", "d/h"}, {"d/h-", "d/h-"}};
    const std::map<std::string, std::string> same = {
        {"d/a", "one\n"}, {"d/a-", "one\n"}, {deep, "one\n"}, {deep + "-", "one\n"}, {"d/h-", "h\n"}};
    const Row rows[] = {
        {"cp", {"+b", "-p", "-r", "@d", "d"}, true, twice, same},
        {"cp", {"+b", "-p", "-r", "--jobs=4", "@d", "d"}, true, twice, same},
        {"CP", {"-p", "-r", "d", "d"}, false, twice, same},
        {"CP", {"-p", "-r", "--jobs=4", "d", "d"}, false, twice, same},
        // The file given again second is the first to go aside.
        {"CP",
         {"-p", "-r", "d/a", deep, deep, "d/a"},
         true,
         {{"a", "a c"}, {"a-", "a- c-"}},
         {{"a", "one\n"}, {"c-", "one\n"}}},
        {"MV",
         {"m/f", "m/g", "n/g", "n/f"},
         true,
         {{"f", "f g"}, {"f-", "f- g-"}},
         {{"f", "one\n"}, {"g-", "one\n"}}},
        // Two trees side by side: neither goes aside, the one file stays one.
        {"CP",
         {"-p", "-r", "--jobs=4", "m", "n"},
         true,
         {{"m/f", "m/f m/g n/f n/g"}},
         {{"m/f", "one\n"}, {"n/g", "one\n"}}},
        // The second tree's deep name, which the first lacked, may come before its d/a.
        {"CP",
         {"-p", "-r", "--jobs=4", "e/d", "d"},
         true,
         {{"d/a", "d/a " + deep}, {"d/a-", "d/a-"}, {"d/h", "d/h"}},
         {{"d/a-", "one\n"}, {deep, "one\n"}}},
        {"MV",
         {"-r", "e/d", "d"},
         true,
         {{"d/a", "d/a " + deep}, {"d/a-", "d/a-"}, {"d/h", "d/h"}},
         {{"d/a-", "one\n"}, {deep, "one\n"}}},
        {"MV",
         {"-r", "--jobs=4", "e/d", "d"},
         true,
         {{"d/a", "d/a " + deep}, {"d/a-", "d/a-"}, {"d/h", "d/h"}},
         {{"d/a-", "one\n"}, {deep, "one\n"}}},
    };
    for (const Row& row : rows) {
        std::string what = row.op;
        for (const std::string& a : row.args) what += " " + a;
        for (int round = 0; round < 3; ++round) {  // the workers' order differs from run to run
            Scratch here;
            make_dir(here.path("d/x/y/z"));
            make_dir(here.path("e/d"));
            make_dir(here.path("m"));
            make_dir(here.path("n"));
            write_file(here.path("d/a"), "one\n", 0640);
            for (const std::string& name : {deep, std::string("e/d/a"), std::string("m/f"),
                                            std::string("m/g"), std::string("n/f"), std::string("n/g")})
                ::link(here.path("d/a").c_str(), here.path(name).c_str());
            write_file(here.path("d/h"), "h\n");
            const std::string target = row.across ? make_unique_dir(far.dir(), "t") : here.path("t");
            if (!row.across) make_dir(target);
            std::vector<std::string> args;
            for (const std::string& a : row.args) args.push_back(a == "@d" ? here.path("d") : a);
            args.push_back(target);
            const Result r = run(here.dir(), row.op, args);
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(one_files(target), row.want) << what;
            for (const auto& [name, data] : row.content)
                EXPECT_EQ(read_file(target + "/" + name), data) << what;
            if (row.across) remove_tree(target);
        }
    }
}

// Where the links are not asked for (cp -r without -p) every name is a copy
// of its own, as before.
TEST(HardLinks, ACopyWithoutPreserveMakesAFileOfEachName) {
    OtherFs far;
    SKIP_IF(far.why());
    Scratch here;
    linked_tree(here);
    const std::string target = make_unique_dir(far.dir(), "t");
    const Result r = run(here.dir(), "cp", {"-r", "d", target});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& [first, all] : one_files(target)) EXPECT_EQ(first, all);
    EXPECT_EQ(one_files(target).size(), 7u);
    remove_tree(target);
}

}  // namespace
