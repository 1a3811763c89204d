// Walks of trees far deeper than a path may be long, through every recursive
// operation, with few descriptors; and the arguments a walk refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/need.h"

using namespace clitest;

namespace {

const std::string long_name(20, 'n');

// A chain of `depth` directories of 20-character names below root, with a file
// "f" holding its level in every one.
void make_deep(const std::string& root, int depth) {
    make_chain(root, depth, long_name, [](int i) {
        std::string text = "level ";
        text += std::to_string(i);
        text += '\n';
        return text;
    });
}

// What a chain below root holds, level by level: the names of each directory
// but the chain's next one, with the contents of each file. Empty when root is missing.
std::vector<std::string> read_deep(const std::string& root) {
    std::vector<std::string> levels;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    while (fd >= 0) {
        std::string level;
        const int dup = ::dup(fd);
        DIR* d = ::fdopendir(dup);
        std::vector<std::string> names;
        while (dirent* de = ::readdir(d))
            if (std::string(de->d_name) != "." && std::string(de->d_name) != "..")
                names.push_back(de->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        int next = -1;
        for (const auto& n : names) {
            if (n == long_name) {
                next = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                continue;
            }
            std::string data(64, '\0');
            const int f = ::openat(fd, n.c_str(), O_RDONLY);
            const ssize_t got = f >= 0 ? ::read(f, data.data(), data.size()) : -1;
            if (f >= 0) ::close(f);
            data.resize(got > 0 ? static_cast<size_t>(got) : 0);
            level += n + "=" + data;
        }
        levels.push_back(level);
        ::close(fd);
        fd = next;
    }
    return levels;
}

std::vector<std::string> expected(int depth, const std::string& file = "f") {
    std::vector<std::string> e;
    for (int i = 0; i <= depth; ++i) e.push_back(file + "=level " + std::to_string(i) + "\n");
    return e;
}

// 300 levels of 20-character names: 6,300 characters, beyond PATH_MAX.
constexpr int deep = 300;

using DeepWalk = ScratchTest;

TEST_F(DeepWalk, EveryRecursiveOperationGoesAllTheWayDown) {
    make_deep(p("t"), deep);
    make_dir(p("dst"));

    auto r = run(s.dir(), "cp", {"-r", "t", "dst"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(read_deep(p("dst/t")), expected(deep));

    r = run(s.dir(), "bp", {"-r", "t"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(read_deep(p("t")), expected(deep, "f-"));

    r = run(s.dir(), "rs", {"-r", "t"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    std::vector<std::string> both;
    for (int i = 0; i <= deep; ++i) {
        const std::string text = "level " + std::to_string(i) + "\n";
        both.push_back("f=" + text + "f-=" + text);
    }
    EXPECT_EQ(read_deep(p("t")), both);

    make_dir(p("links"));
    r = run(s.dir(), "lc", {"-r", "t", "links"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(read_deep(p("links/t")), both);

    clitest::OtherFs other;
    if (other.why().empty()) {  // across file systems every file is copied, then removed
        r = run(s.dir(), "mv", {"-r", "dst/t", other.dir()});
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
        EXPECT_EQ(read_deep(other.path("t")), expected(deep));
        EXPECT_FALSE(exists(p("dst/t")));
    }

    r = run(s.dir(), "rm", {"-r", "t", "links"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_FALSE(exists(p("t")));
    EXPECT_FALSE(exists(p("links")));
}

// A copy follows links to directories: deep below two of them, whose ".." is
// not the directory the walk came from, it finds its way back up all the same.
TEST_F(DeepWalk, ADeepWalkThroughLinksComesBackUp) {
    make_dir(p("src"));
    make_dir(p("A"));
    make_dir(p("A/p"));
    write_file(p("src/f"), "src\n");
    write_file(p("A/p/f"), "p\n");
    ASSERT_EQ(::symlink("../A", p("src/l").c_str()), 0);
    ASSERT_EQ(::symlink("../../B", p("A/p/q").c_str()), 0);
    make_deep(p("B"), 20);
    make_dir(p("dst"));
    for (const char* op : {"cp", "lc"}) {
        const auto r = run(s.dir(), op, {"-pr", "src", "dst"});
        EXPECT_EQ(r.status, 0) << op << "\n" << r.err;
        EXPECT_EQ(read_file(p("dst/src/f")), "src\n") << op;
        EXPECT_EQ(read_file(p("dst/src/l/p/f")), "p\n") << op;
        EXPECT_EQ(read_deep(p("dst/src/l/p/q")), expected(20)) << op;
        run(s.dir(), "rm", {"-r", "dst/src"});
    }
}

TEST_F(DeepWalk, AThousandLevelsWithSixtyFourDescriptors) {
    make_deep(p("t"), 1000);
    make_dir(p("dst"));
    auto r = clitest::sh(s.dir(), "ulimit -n 64 && $B/cp -r t dst && $B/rm -r t");
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(read_deep(p("dst/t")), expected(1000));
    EXPECT_FALSE(exists(p("t")));
}

// Arguments whose last name is "." or "..": refused before anything is touched.
// Those that reach out of the scratch tree run in its deepest directory.
TEST_F(DeepWalk, DotNamesAreRefusedBeforeAnythingIsTouched) {
    struct Case {
        const char* name;
        const char* cwd;  // below the scratch directory
        std::vector<std::string> args;
        const char* refused;
    };
    const std::vector<Case> cases = {
        {"rm", "d/sub", {"-r", "."}, "."},     {"rm", "d/sub", {"-r", ".."}, ".."},
        {"rm", "", {"-r", "d/."}, "d/."},      {"rm", "", {"-r", "d/sub/.."}, "d/sub/.."},
        {"rm", "d/sub", {"-r", "./"}, "./"},   {"RM", "", {"-r", "d/."}, "d/."},
        {"mv", "", {"-r", "d/.", "e"}, "d/."}, {"mv", "", {"d/sub/..", "e"}, "d/sub/.."},
        {"bp", "d/sub", {"-r", "."}, "."},     {"BP", "", {"d/sub/.."}, "d/sub/.."},
        {"rs", "", {"-r", "d/."}, "d/."},
    };
    for (const auto& c : cases) {
        Scratch t;
        make_dir(t.path("d/sub"));
        write_file(t.path("d/f"), "f\n");
        write_file(t.path("d/sub/g"), "g\n");
        make_dir(t.path("e"));
        auto r = run(t.path(c.cwd), c.name, c.args);
        const std::string what = std::string(c.name) + " " + c.refused;
        EXPECT_EQ(r.status, EINVAL) << what << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("Won't touch \"") + c.refused + "\""), std::string::npos)
            << what << ": " << r.err;
        EXPECT_EQ(read_file(t.path("d/f")), "f\n") << what;
        EXPECT_EQ(read_file(t.path("d/sub/g")), "g\n") << what;
        EXPECT_FALSE(exists(t.path("d/f-")) || exists(t.path("d/sub-")) || exists(t.path("e/d"))) << what;
    }
}

// "/" itself, inside a private root made of a scratch directory: a user
// namespace and chroot, never the machine's own root.
TEST_F(DeepWalk, TheRootIsRefused) {
    SKIP_IF(why_no_user_namespace());
    make_dir(p("root/bin"));
    write_file(p("root/keep"), "keep\n");
    // The executable and the libraries it loads, at the same paths inside.
    auto r =
        clitest::sh(s.dir(),
                    "cp -L \"$B/tulk\" root/bin/tulk && ln -s tulk root/bin/rm && ln -s tulk root/bin/RM && "
                    "for l in $(ldd \"$B/tulk\" | grep -o '/[^ ]*'); do "
                    "mkdir -p root$(dirname $l) && cp -L $l root$l; done");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"rm", "RM"}) {
        for (const char* arg : {"/", "//", "/bin/.."}) {
            // /proc comes along for the sanitizers' runtime, which reads it.
            r = clitest::sh(s.dir(), std::string("unshare -rm sh -c 'mkdir -p root/proc && "
                                                 "mount --rbind /proc root/proc && exec chroot root /bin/") +
                                         name + " -r " + arg + "'");
            EXPECT_EQ(r.status, EINVAL) << name << " " << arg << ": " << r.err;
            EXPECT_NE(r.err.find("Won't touch"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(p("root/keep")), "keep\n");
        }
    }
}

}  // namespace
