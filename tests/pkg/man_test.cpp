// The manual page: it renders without a warning, it names every option that
// the help text lists, and man finds it under every command name for a PATH
// that leads to the installed names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/cli.h"
#include "pkg/program.h"

namespace {

// The page as the build fills it in from man/tulk.1.in.
const std::string man_page = std::string(TULK_BUILD_DIR) + "/doc/tulk.1";

// The options of the help text's "Options:" section: each line indented by two
// blanks that begins with -x or +x gives the forms before its description
// ("  -i, +i, -I   ask ..." gives -i, +i and -I). A form with a value keeps its
// letter only (+BSTRING gives +B); a word stays whole (--help).
std::set<std::string> help_options(const std::string& help) {
    std::set<std::string> opts;
    std::istringstream in(help);
    std::string line;
    bool in_section = false;
    const std::regex form(R"(^(--[A-Za-z-]*|[-+][A-Za-z]?))");
    while (std::getline(in, line)) {
        if (line.rfind("Options:", 0) == 0) {
            in_section = true;
            continue;
        }
        if (!in_section) continue;
        if (line.empty() || line[0] != ' ') {
            if (!line.empty()) in_section = false;
            continue;
        }
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || (line[2] != '-' && line[2] != '+')) continue;
        // The forms end where two blanks (or a tab) begin the description.
        std::string forms = line.substr(2);
        const auto end = std::min(forms.find("  "), forms.find('\t'));
        if (end != std::string::npos) forms.resize(end);
        std::istringstream words(forms);
        std::string w;
        while (words >> w) {
            while (!w.empty() && (w.back() == ',' || w.back() == ';')) w.pop_back();
            std::smatch m;
            if ((w[0] == '-' || w[0] == '+') && std::regex_search(w, m, form)) opts.insert(m.str(1));
        }
    }
    return opts;
}

// The option as the page's source writes it: every dash escaped, and no letter
// right after it (so -f is not found inside -fr).
bool page_names(const std::string& page, const std::string& opt) {
    std::string roff;
    for (char c : opt) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    for (auto pos = page.find(roff); pos != std::string::npos; pos = page.find(roff, pos + 1)) {
        const auto next = pos + roff.size();
        if (next >= page.size() || !std::isalpha(static_cast<unsigned char>(page[next]))) return true;
    }
    return false;
}

TEST(ManPage, RendersWithoutWarnings) {
    const std::string groff = pkgtest::find_in_path("groff");
    if (groff.empty()) GTEST_SKIP() << "groff is not installed: the page can't be rendered here";
    const auto r = pkgtest::run_program({groff, "-man", "-ww", "-z", man_page});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(ManPage, NamesEveryOptionOfTheHelp) {
    clitest::Scratch s;
    const auto help = clitest::run(s.dir(), "tulk", {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const auto opts = help_options(help.out);
    ASSERT_FALSE(opts.empty()) << "no options found in the help text:\n" << help.out;
    // The forms that every command line has known: the help can't have lost them.
    for (const char* o : {"-f", "-i", "-r", "-n"})
        EXPECT_TRUE(opts.count(o)) << o << " missing from the help text:\n" << help.out;
    const std::string page = clitest::read_file(man_page);
    for (const auto& o : opts) EXPECT_TRUE(page_names(page, o)) << "the man page does not name " << o;
}

// man takes the pages of a PATH entry DIR/bin from DIR/share/man: with the
// installed names first in PATH, "man cp" is tulk's page; without them, the
// system's (or none).
TEST(ManPage, ManFindsItUnderEveryCommandNameFromThePath) {
    const std::string man = pkgtest::find_in_path("man"), env = pkgtest::find_in_path("env");
    if (man.empty()) GTEST_SKIP() << "man is not installed";
    if (env.empty()) GTEST_SKIP() << "env is not installed";
    clitest::Scratch s;
    const std::string root = s.path("root");
    const auto inst = pkgtest::install_into(root);
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    const std::string page = root + pkgtest::usr(TULK_TEST_MANDIR) + "/man1/tulk.1.gz";
    const char* path = std::getenv("PATH");
    const std::string tulk_path = "PATH=" + root + pkgtest::usr(TULK_TEST_LINKDIR) + ":" + (path ? path : "");
    // man -w names the file it would show, its links resolved; MANPATH would
    // take the place of the directories it derives from PATH.
    auto where = [&](const std::string& path_var, const std::string& name) {
        return pkgtest::run_program({env, "-u", "MANPATH", path_var, man, "-w", name});
    };
    std::istringstream names(TULK_TEST_NAMES);
    for (std::string n; names >> n;) {
        const auto r = where(tulk_path, n);
        EXPECT_EQ(r.status, 0) << n << ": " << r.err;
        EXPECT_EQ(r.out, page + "\n") << n << ": " << r.err;
    }
    const auto system = where(std::string("PATH=") + (path ? path : ""), "cp");
    EXPECT_EQ(system.out.find(root), std::string::npos) << system.out;

    const auto u = pkgtest::uninstall_from(root);
    EXPECT_EQ(u.status, 0) << u.out << u.err;
}

}  // namespace
