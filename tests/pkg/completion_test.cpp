// The bash completion: what it offers under tulk and under the command names of
// the build tree, that it leaves the system's own commands alone, and that
// bash-completion finds it for every name in an installed tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cli.h"
#include "pkg/program.h"

namespace {

const std::string completion = std::string(TULK_SOURCE_DIR) + "/completion/tulk";
const std::string bin_dir = std::string(TULK_BUILD_DIR) + "/bin";

// What bash hands to readline: readline replaces only the part of the word after
// its last break character ("=" or ":"), so that is all an offer holds.
struct Case {
    std::vector<std::string> words;  // the command line; the last word is being completed
    std::string offered;             // the words offered, joined by blanks
};

// A bash line that completes the last of `words` and prints what is offered.
std::string complete_line(const std::vector<std::string>& words) {
    std::string line = "complete_words";
    for (const auto& w : words) line += " '" + w + "'";
    return line + "\n";
}

// Defines complete_words, which runs the completion function that `complete`
// registered for the command word and prints its offers on one line.
const char* driver = R"(
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local registered fn
    registered=$(complete -p -- "${1##*/}" 2>/dev/null)
    fn=${registered#*-F }
    fn=${fn%% *}
    [[ -n $registered && $registered == *-F* ]] && "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    echo "${COMPREPLY[*]}"
}
)";

TEST(Completion, OffersNamesOptionsAndTraceArguments) {
    const std::string bash = pkgtest::find_in_path("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not installed";
    const std::string cp = bin_dir + "/cp", mv = bin_dir + "/MV", lc = bin_dir + "/lc";
    const std::vector<Case> cases = {
        {{"tulk", ""}, "=cp =ln =lc =mv =rm =bp =rs =bl =CP =LN =LC =MV =RM =BP =RS"},
        {{"tulk", "="}, "cp ln lc mv rm bp rs bl CP LN LC MV RM BP RS"},
        {{"tulk", "=r"}, "rm rs"},
        // Each operation's own letters.
        {{"tulk", "-"}, "-f -F -i -I -n -u -r -R -t -T -a -d -x -s -S -p -P -b -B -v -- --help --version"},
        {{"tulk", "=mv", "-"}, "-f -i -I -n -u -r -R -t -T -x -b -B -v -- --help --version"},
        {{"tulk", "=mv", "-f", "a", "="}, ""},  // an =name counts only before the files
        {{cp, "-"}, "-f -i -I -n -u -r -R -t -T -a -d -x -p -P -b -B -v -- --help --version"},
        {{bin_dir + "/ln", "-"}, "-f -F -i -I -n -r -R -t -T -x -s -S -b -B -v -- --help --version"},
        {{bin_dir + "/RM", "-"}, "-f -i -I -r -R -d -x -b -B -v -- --help --version"},
        {{bin_dir + "/rs", "-"}, "-f -r -R -x -p -P -b -B -v -- --help --version"},
        {{bin_dir + "/bp", "-"}, "-f -r -R -x -b -B -v -- --help --version"},
        {{bin_dir + "/bp", "+"}, "+b +B"},
        {{mv, "--v"}, "--verbose --version"},
        {{bin_dir + "/rm", "--d"}, "--dir"},
        {{cp, "--no-t"}, "--no-target-directory"},
        {{bin_dir + "/ln", "--no-d"}, "--no-dereference"},
        {{mv, "--ta"}, "--target-directory="},
        {{mv, "--s"}, "--silent --sync"},
        {{bin_dir + "/bp", "--f"}, ""},
        {{cp, "--ref"}, "--reflink --reflink="},
        {{cp, "--reflink=a"}, "auto always"},
        {{lc, "--reflink=n"}, "never"},
        {{cp, "--par"}, "--parents"},
        {{mv, "--ref"}, ""},
        {{mv, "--reflink="}, ""},
        {{bin_dir + "/ln", "--pa"}, ""},
        {{lc, "+"}, "+b +B +i +I"},
        {{cp, "%"}, "%D %V %d %v"},
        {{cp, "%V"}, "%V1 %V2 %V3 %V4 %V5 %V6 %V7 %V8 %V9 %V0"},
        {{cp, "%D7"}, "%D7 %D7s, %D7M, %D7S,"},
        {{cp, "%D7s,"}, "%D7s,1 %D7s,2 %D7s,3 %D7s,4 %D7s,5 %D7s,6 %D7s,7 %D7s,8 %D7s,9 %D7s,0"},
        {{cp, "%d3s"}, "%d3s, %d3s"},
        {{cp, "%D7s:"}, "1 2 3 4 5 6 7 8 9 0"},
        {{cp, "--", "-"}, ""},  // after "--" everything is a file name
        {{cp, "a", "--", "%V"}, ""},
    };
    std::string script = "source '" + completion + "'\n" + driver;
    for (const auto& c : cases) script += complete_line(c.words);
    const auto r = pkgtest::run_program({bash, "--norc", "--noprofile", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::string::size_type from = 0;
    for (auto nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', from)) {
        lines.push_back(r.out.substr(from, nl - from));
        from = nl + 1;
    }
    ASSERT_EQ(lines.size(), cases.size()) << r.out << r.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string words;
        for (const auto& w : cases[i].words) words += w + " ";
        EXPECT_EQ(lines[i], cases[i].offered) << "completing: " << words;
    }
}

// The system's cp keeps the completion it has without this file: none here,
// so bash offers file names.
TEST(Completion, LeavesTheSystemsOwnCommandsAlone) {
    const std::string bash = pkgtest::find_in_path("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not installed";
    const std::string sys_cp = pkgtest::find_in_path("cp");
    if (sys_cp.empty()) GTEST_SKIP() << "no cp in PATH";
    const std::string script =
        "source '" + completion + "'\n" + driver + complete_line({sys_cp, "-"}) + complete_line({"cp", "-"});
    const auto r =
        pkgtest::run_program({bash, "--norc", "--noprofile", "-c", script}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n\n");
}

// Installed into a prefix, bash-completion loads the file on demand for each
// command name, as a shell does at the first TAB after that name.
TEST(Completion, BashCompletionLoadsItForEveryName) {
    const std::string bash = pkgtest::find_in_path("bash");
    const std::string loader = "/usr/share/bash-completion/bash_completion";
    if (bash.empty()) GTEST_SKIP() << "bash is not installed";
    if (!clitest::exists(loader)) GTEST_SKIP() << "bash-completion is not installed (" << loader << ")";
    clitest::Scratch s;
    const std::string root = s.path("root");
    const auto inst = pkgtest::install_into(root);
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

    std::string script = "source " + loader + "\n" + driver;
    script += "PATH='" + root + pkgtest::usr(TULK_TEST_LINKDIR) + "':$PATH\n";
    const std::vector<std::string> names = {"lc", "CP", "bp", "tulk"};
    for (const auto& n : names) script += "_completion_loader " + n + "\n" + complete_line({n, "--h"});
    const auto r = pkgtest::run_program({bash, "--norc", "--noprofile", "-c", script},
                                        {"XDG_DATA_DIRS=" + root + pkgtest::usr(TULK_TEST_DATADIR),
                                         "BASH_COMPLETION_USER_DIR=" + s.path("none"), "HOME=" + s.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "--help\n--help\n--help\n--help\n") << r.err;

    const auto u = pkgtest::uninstall_from(root);
    EXPECT_EQ(u.status, 0) << u.out << u.err;
}

}  // namespace
