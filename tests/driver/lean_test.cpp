// A walk's entries take the lean way first, by one thread or on the workers,
// quiet or traced: -n, --update and -p come to what they say there too, and a
// traced run makes what a quiet one makes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/cli.h"

using namespace clitest;

namespace {

constexpr time_t old_time = 978307200;   // 2001
constexpr time_t new_time = 4102444800;  // 2100: newer than any source

void set_mtime(const std::string& path, time_t t) {
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Two files in src/d, and the target directory dst with src/d in it, where
// `taken` names a file there already.
void make_tree(const Scratch& s, bool taken, time_t taken_time) {
    make_dir(s.path("src/d"));
    write_file(s.path("src/d/a"), "a");
    write_file(s.path("src/d/b"), "b");
    make_dir(s.path("dst/src/d"));
    if (taken) {
        write_file(s.path("dst/src/d/a"), "taken");
        set_mtime(s.path("dst/src/d/a"), taken_time);
    }
}

struct Case {
    const char* what;
    const char* name;
    int status;  // mv's, where a source stays: its directory can't go
    std::vector<std::string> args;
    std::function<void(const Scratch&)> make;
    std::function<void(const Scratch&, const std::string&)> check;  // the variant, for the messages
};

TEST(Lean, WalksComeToWhatTheirOptionsSayOnEveryWay) {
    const Case cases[] = {
        {"cp -rn leaves a name that is there",
         "cp",
         0,
         {"-rn", "src", "dst"},
         [](const Scratch& s) { make_tree(s, true, old_time); },
         [](const Scratch& s, const std::string& v) {
             EXPECT_EQ(read_file(s.path("dst/src/d/a")), "taken") << v;
             EXPECT_EQ(read_file(s.path("dst/src/d/b")), "b") << v;
         }},
        {"cp -r --update leaves a newer target, replaces an older one",
         "cp",
         0,
         {"-r", "--update", "src", "dst"},
         [](const Scratch& s) {
             make_tree(s, true, new_time);
             write_file(s.path("dst/src/d/b"), "older");
             set_mtime(s.path("dst/src/d/b"), old_time);
         },
         [](const Scratch& s, const std::string& v) {
             EXPECT_EQ(read_file(s.path("dst/src/d/a")), "taken") << v;
             EXPECT_EQ(read_file(s.path("dst/src/d/b")), "b") << v;
         }},
        {"cp -rp keeps mode, times and hard links",
         "cp",
         0,
         {"-rp", "src", "dst"},
         [](const Scratch& s) {
             make_tree(s, false, 0);
             ASSERT_EQ(::chmod(s.path("src/d/a").c_str(), 0640), 0);
             set_mtime(s.path("src/d/a"), old_time);
             ASSERT_EQ(::link(s.path("src/d/b").c_str(), s.path("src/d/c").c_str()), 0);
         },
         [](const Scratch& s, const std::string& v) {
             const struct stat a = status_of(s.path("dst/src/d/a"));
             EXPECT_EQ(a.st_mode & 07777, 0640u) << v;
             EXPECT_EQ(a.st_mtim.tv_sec, old_time) << v;
             const struct stat b = status_of(s.path("dst/src/d/b"));
             const struct stat c = status_of(s.path("dst/src/d/c"));
             EXPECT_EQ(b.st_ino, c.st_ino) << v << ": the copy's two names are one file";
             EXPECT_EQ(b.st_nlink, 2u) << v;
         }},
        {"mv -rn leaves a name that is there and its source",
         "mv",
         ENOTEMPTY,
         {"-rn", "src", "dst"},
         [](const Scratch& s) { make_tree(s, true, old_time); },
         [](const Scratch& s, const std::string& v) {
             EXPECT_EQ(read_file(s.path("dst/src/d/a")), "taken") << v;
             EXPECT_EQ(read_file(s.path("src/d/a")), "a") << v;
             EXPECT_EQ(read_file(s.path("dst/src/d/b")), "b") << v;
             EXPECT_FALSE(exists(s.path("src/d/b"))) << v;
         }},
        {"mv -r --update leaves a newer target and its source",
         "mv",
         ENOTEMPTY,
         {"-r", "--update", "src", "dst"},
         [](const Scratch& s) { make_tree(s, true, new_time); },
         [](const Scratch& s, const std::string& v) {
             EXPECT_EQ(read_file(s.path("dst/src/d/a")), "taken") << v;
             EXPECT_EQ(read_file(s.path("src/d/a")), "a") << v;
             EXPECT_EQ(read_file(s.path("dst/src/d/b")), "b") << v;
             EXPECT_FALSE(exists(s.path("src/d/b"))) << v;
         }},
        {"ln -r --no-clobber leaves a name that is there",
         "ln",
         0,
         {"-r", "--no-clobber", "src", "dst"},
         [](const Scratch& s) { make_tree(s, true, old_time); },
         [](const Scratch& s, const std::string& v) {
             EXPECT_EQ(read_file(s.path("dst/src/d/a")), "taken") << v;
             EXPECT_EQ(status_of(s.path("dst/src/d/b")).st_ino, status_of(s.path("src/d/b")).st_ino) << v;
         }},
    };
    // By one thread, on the workers, traced at a general level, with every call traced.
    const std::vector<std::string> ways[] = {{}, {"--jobs=4"}, {"%V2"}, {"%D6s,"}};
    for (const Case& c : cases) {
        for (const std::vector<std::string>& way : ways) {
            const std::string v = std::string(c.what) + (way.empty() ? "" : " " + way[0]);
            Scratch s;
            c.make(s);
            std::vector<std::string> args = way;
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Result r = run(s.dir(), c.name, args);
            EXPECT_EQ(r.status, c.status) << v << "\n" << r.err;
            c.check(s, v);
        }
    }
}

// The trace's log file is never a source of the lean way: a walk that meets
// it refuses it as the full way does, by one thread and traced alike.
TEST(Lean, TheLogFileInTheTreeIsNotCopiedOrMoved) {
    for (const char* name : {"cp", "mv"})
        for (const char* trace : {"%V1src/d/log", "%V2src/d/log"}) {
            const std::string v = std::string(name) + " " + trace;
            Scratch s;
            make_tree(s, false, 0);
            const Result r = run(s.dir(), name, {trace, "-r", "src", "dst"});
            // mv's last failure is the directory the log stays in.
            EXPECT_EQ(r.status, std::string(name) == "cp" ? EINVAL : ENOTEMPTY) << v;
            const std::string log = read_file(s.path("src/d/log"));
            EXPECT_NE(log.find("the trace's log file is one of them"), std::string::npos) << v << "\n" << log;
            EXPECT_FALSE(exists(s.path("dst/src/d/log"))) << v;
            EXPECT_EQ(read_file(s.path("dst/src/d/b")), "b") << v;
        }
}

}  // namespace
