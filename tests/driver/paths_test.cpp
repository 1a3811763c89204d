// The path checks, the target name for one source and the overwrite prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/need.h"
#include "common/scratch.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "support/str.h"
#include "trace/trace.h"

namespace {

using clitest::write_file;

using Paths = clitest::ScratchTest;

TEST_F(Paths, IsadirTellsDirectoryFileAndMissing) {
    clitest::make_dir(p("d"));
    write_file(p("f"), "x");
    ASSERT_EQ(::symlink("d", p("ld").c_str()), 0);
    ASSERT_EQ(::symlink("f", p("lf").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", p("dangling").c_str()), 0);

    EXPECT_EQ(tulk::isadir(p("d").c_str()), 1);
    EXPECT_EQ(tulk::isadir(p("ld").c_str()), 1);  // follows the link
    EXPECT_EQ(tulk::isadir(p("f").c_str()), 0);
    EXPECT_EQ(tulk::isadir(p("lf").c_str()), 0);
    EXPECT_EQ(tulk::isadir(p("missing").c_str()), -1);
    EXPECT_EQ(tulk::isadir(p("dangling").c_str()), -1);
}

TEST_F(Paths, IsafileTellsWhetherAnythingIsThere) {
    clitest::make_dir(p("d"));
    write_file(p("f"), "x");
    ASSERT_EQ(::symlink("nowhere", p("dangling").c_str()), 0);

    EXPECT_EQ(tulk::isafile(p("d").c_str()), 1);
    EXPECT_EQ(tulk::isafile(p("f").c_str()), 1);
    EXPECT_EQ(tulk::isafile(p("missing").c_str()), 0);
    EXPECT_EQ(tulk::isafile(p("dangling").c_str()), 0);
}

// A check that opens what it looks at would wait for a writer on a FIFO: such a
// hang ends the test binary instead of the whole run's time limit.
struct Watchdog {
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    ~Watchdog() { ::alarm(0); }
};

// Names that are neither files nor directories, and links to them: isadir says
// no (a socket's type bits share the directory bit), isafile says something is there.
void expect_no_directories(const std::vector<std::string>& paths) {
    const Watchdog dog(30);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(tulk::isadir(path.c_str()), 0);
        EXPECT_EQ(tulk::isafile(path.c_str()), 1);
    }
}

TEST_F(Paths, SocketsAndFifosAreThereButNoDirectories) {
    ASSERT_TRUE(clitest::make_socket(p("sock")));
    ASSERT_TRUE(clitest::make_fifo(p("fifo")));
    ASSERT_EQ(::symlink("sock", p("lsock").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", p("lfifo").c_str()), 0);
    expect_no_directories({p("sock"), p("fifo"), p("lsock"), p("lfifo")});
}

TEST_F(Paths, DeviceNodesAreThereButNoDirectories) {
    SKIP_IF(clitest::why_no_device_nodes());
    ASSERT_EQ(::mknod(p("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(p("blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(::symlink("blk", p("lblk").c_str()), 0);
    expect_no_directories({p("chr"), p("blk"), p("lblk")});
}

// ---- mt ----

// A target record as the driver makes it: pointing at outside text, owning nothing.
tulk::Str record(char* text) { return tulk::Str{text, static_cast<int32_t>(std::strlen(text)), 0, nullptr}; }

TEST(Mt, AppendsTheLastFieldOfTheSource) {
    struct Case {
        const char* from;
        const char* want;
    };
    const Case cases[] = {
        {"a/b/c", "d/c"},
        {"x/", "d/"},
        {"plain", "d/plain"},
        {"/abs/path/name.txt", "d/name.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        char name[] = "d";
        tulk::Str tp = record(name);
        EXPECT_EQ(tulk::mt(c.from, &tp), 0);
        EXPECT_STREQ(tp.v, c.want);
        EXPECT_EQ(tp.l, static_cast<int32_t>(std::strlen(c.want)));
        EXPECT_STREQ(name, "d");  // the outside text is copied, not written over
        EXPECT_GE(tp.m, tp.l + 1);
        tulk::str_zapsm(&tp, "test");
    }
}

TEST(Mt, CutBackAndRegrowServesTheNextFile) {
    char name[] = "dir";
    tulk::Str tp = record(name);
    tulk::mt("short", &tp);
    EXPECT_STREQ(tp.v, "dir/short");
    // The dispatcher's cut back to the bare directory name.
    tp.l = 3;
    tp.v[3] = '\0';
    tulk::mt("some/much/longer-name-than-before-by-far.txt", &tp);
    EXPECT_STREQ(tp.v, "dir/longer-name-than-before-by-far.txt");
    EXPECT_EQ(tp.l, 38);
    EXPECT_GE(tp.m, tp.l + 1);
    tulk::str_zapsm(&tp, "test");
}

TEST(Mt, WrongStoredLengthIsReportedAndTheTextWins) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    tulk::Vout = out;
    char name[] = "d";
    tulk::Str tp = record(name);
    tp.l = 5;
    tulk::mt("a/b/c", &tp);
    EXPECT_STREQ(tp.v, "d/c");
    EXPECT_EQ(tp.l, 3);
    tulk::str_zapsm(&tp, "test");

    std::fflush(out);
    std::rewind(out);
    char line[256] = {};
    std::string trace;
    while (std::fgets(line, sizeof line, out)) trace += line;
    EXPECT_NE(trace.find("### tp->l=5 changed to l=1."), std::string::npos) << trace;
    tulk::Vout = nullptr;
    std::fclose(out);
}

// ---- ia ----

class Prompt : public Paths {
protected:
    // Standard input reads exactly this text, then end of input.
    void answer(const std::string& text) {
        write_file(p("stdin"), text);
        ASSERT_NE(std::freopen(p("stdin").c_str(), "r", stdin), nullptr);
    }
};

TEST_F(Prompt, AnswerLettersDecide) {
    struct Case {
        const char* input;
        int want;
    };
    const Case cases[] = {
        {"yes\n", 1}, {"Yes\n", 1}, {"Oui\n", 1}, {"o\n", 1}, {"ja\n", 1}, {"J\n", 1},
        {"y", 1},     {" y\n", 0},  {"n\n", 0},   {"\n", 0},  {"", 0},     {"x\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        answer(c.input);
        testing::internal::CaptureStdout();
        EXPECT_EQ(tulk::ia("t"), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Overwrite t? ");
    }
}

TEST_F(Prompt, EachPromptReadsOneWholeLine) {
    answer("yes, overwrite it\nno thanks\nyes\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(tulk::ia("a"), 1);
    EXPECT_EQ(tulk::ia("b"), 0);
    EXPECT_EQ(tulk::ia(nullptr), 1);
    EXPECT_EQ(tulk::ia("c"), 0);  // end of input
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Overwrite a? Overwrite b? Overwrite ? Overwrite c? ");
}

}  // namespace
