// The install layout: an install into a prefix and its uninstall; the .deb
// package, whose /usr/bin holds tulk alone, with what Debian asks of a package
// (lintian's verdict where it is installed); and one version in every place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "pkg/program.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    std::istringstream in(TULK_TEST_NAMES);
    for (std::string n; in >> n;) names.push_back(n);
    return names;
}

using pkgtest::usr;

const bool links_in_bindir = usr(TULK_TEST_LINKDIR) == usr(TULK_TEST_BINDIR);

std::vector<std::string> manifest_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(clitest::read_file(path));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Install, EveryFileIsInTheManifestAndUninstallLeavesThePrefixAsItWas) {
    clitest::Scratch s;
    const std::string root = s.path("root");
    // A prefix that already holds things: a file of its own and an empty man1.
    clitest::make_dir(root);
    clitest::make_dir(root + "/usr");
    clitest::make_dir(root + "/usr/share");
    clitest::make_dir(root + "/usr/share/man");
    clitest::make_dir(root + usr(TULK_TEST_MANDIR) + "/man1");
    clitest::write_file(root + "/usr/keep", "mine\n");
    const auto before = pkgtest::tree(root);

    const auto r = pkgtest::install_into(root);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string bindir = root + usr(TULK_TEST_BINDIR), linkdir = root + usr(TULK_TEST_LINKDIR);
    const std::string page = root + usr(TULK_TEST_MANDIR) + "/man1/tulk.1.gz";
    const std::string pagelinks = root + usr(TULK_TEST_MANLINKDIR);
    const std::string docdir = root + usr(TULK_TEST_DOCDIR);
    std::vector<std::string> expected = {
        bindir + "/tulk",
        page,
        root + usr(TULK_TEST_DATADIR) + "/bash-completion/completions/tulk",
        docdir + "/README.md",
        docdir + "/copyright",
        docdir + "/changelog.gz",
    };
    const bool relative = TULK_TEST_BINDIR[0] != '/' && TULK_TEST_LINKDIR[0] != '/' &&
                          TULK_TEST_MANDIR[0] != '/' && TULK_TEST_MANLINKDIR[0] != '/';
    for (const auto& n : command_names()) {
        expected.push_back(linkdir + "/" + n);
        expected.push_back(pagelinks + "/" + n + ".1.gz");
        expected.push_back(root + usr(TULK_TEST_DATADIR) + "/bash-completion/completions/" + n);
        // Every name is a link that leads to the installed executable, and its
        // page a link to tulk's.
        EXPECT_TRUE(clitest::is_symlink(linkdir + "/" + n)) << n;
        EXPECT_TRUE(clitest::is_symlink(pagelinks + "/" + n + ".1.gz")) << n;
        if (relative) {
            EXPECT_TRUE(fs::equivalent(linkdir + "/" + n, bindir + "/tulk")) << n;
            EXPECT_TRUE(fs::equivalent(pagelinks + "/" + n + ".1.gz", page)) << n;
        }
    }
    std::sort(expected.begin(), expected.end());
    // The manifest holds exactly what was installed, links included: every file
    // below the root that was not there before.
    std::vector<std::string> found;
    for (const auto& e : pkgtest::tree(root)) {
        const std::string p = root + "/" + e;
        if (!fs::is_directory(fs::symlink_status(p)) && !std::binary_search(before.begin(), before.end(), e))
            found.push_back(p);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    // The manifest names the files as they are without DESTDIR.
    std::vector<std::string> manifest;
    for (const auto& l : manifest_lines(std::string(TULK_BUILD_DIR) + "/install_manifest_tulk.txt"))
        manifest.push_back(root + l);
    EXPECT_EQ(manifest, expected);

    // The installed name works: cp copies.
    if (relative) {
        clitest::write_file(s.path("a"), "data\n");
        const auto cp = pkgtest::run_program({linkdir + "/cp", s.path("a"), s.path("b")});
        EXPECT_EQ(cp.status, 0) << cp.err;
        EXPECT_EQ(clitest::read_file(s.path("b")), "data\n");
    }

    const auto u = pkgtest::uninstall_from(root);
    EXPECT_EQ(u.status, 0) << u.out << u.err;
    EXPECT_EQ(pkgtest::tree(root), before) << u.out;
}

// One entry of a package listing: its type and mode letters, its size, and the link's text.
struct Entry {
    std::string mode;
    long long size = 0;
    std::string link;
};

// dpkg-deb -c: "drwxr-xr-x root/root 0 2026-12-20 11:52 ./usr/bin/" and, for a
// link, "... ./usr/libexec/tulk/bin/cp -> ../../../bin/tulk".
std::map<std::string, Entry> deb_entries(const std::string& listing) {
    std::map<std::string, Entry> entries;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string mode, owner, date, time, path, arrow, link;
        long long size = 0;
        if (!(f >> mode >> owner >> size >> date >> time >> path)) continue;
        if (f >> arrow && arrow == "->") f >> link;
        if (path.rfind("./", 0) == 0) path.erase(0, 1);
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        entries[path] = {mode, size, link};
    }
    return entries;
}

// The .deb of the build tree in dir, made by cpack; "" with the reason in skip
// where dpkg-deb or cpack is missing (a failed cpack run fails the test).
std::string make_deb(const clitest::Scratch& s, std::string& skip) {
    if (pkgtest::find_in_path("dpkg-deb").empty()) {
        skip = "dpkg-deb is not installed: a .deb can't be built or read here";
        return "";
    }
    if (!clitest::exists(TULK_CPACK)) {
        skip = std::string("cpack is not installed (") + TULK_CPACK + ")";
        return "";
    }
    pkgtest::Output r;
    const std::string deb = pkgtest::build_deb(s.dir(), r);
    EXPECT_FALSE(deb.empty()) << r.status << "\n" << r.out << r.err;
    return deb;
}

// The path a link of the listing leads to, its text taken from its own directory.
std::string link_target(const std::string& path, const Entry& e) {
    if (e.link[0] == '/') return e.link;
    return (fs::path(path).parent_path() / e.link).lexically_normal().string();
}

// Each test gets the build tree's .deb in a scratch directory, and its listing.
class Package : public testing::Test {
protected:
    void SetUp() override {
        std::string skip;
        deb = make_deb(s, skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_FALSE(deb.empty());
        list = pkgtest::run_program({pkgtest::find_in_path("dpkg-deb"), "-c", deb});
        ASSERT_EQ(list.status, 0) << list.err;
    }
    clitest::Scratch s;
    std::string deb;
    pkgtest::Output list;
};

TEST_F(Package, DebHoldsTheLayoutAndOnlyTulkInUsrBin) {
    const auto entries = deb_entries(list.out);

    const std::string bindir = usr(TULK_TEST_BINDIR), linkdir = usr(TULK_TEST_LINKDIR);
    const std::string completions = usr(TULK_TEST_DATADIR) + "/bash-completion/completions";
    const std::string page = usr(TULK_TEST_MANDIR) + "/man1/tulk.1.gz";
    const std::string docdir = usr(TULK_TEST_DOCDIR);
    ASSERT_TRUE(entries.count(bindir + "/tulk")) << list.out;
    EXPECT_EQ(entries.at(bindir + "/tulk").mode.substr(0, 4), "-rwx");
    // The man page only compressed; the copyright file and the changelog where Debian looks.
    EXPECT_TRUE(entries.count(page)) << list.out;
    EXPECT_FALSE(entries.count(usr(TULK_TEST_MANDIR) + "/man1/tulk.1")) << list.out;
    EXPECT_TRUE(entries.count(completions + "/tulk")) << list.out;
    for (const char* doc : {"/README.md", "/copyright", "/changelog.gz"})
        EXPECT_TRUE(entries.count(docdir + doc)) << doc << "\n" << list.out;
    for (const auto& n : command_names()) {
        const auto link = entries.find(linkdir + "/" + n);
        ASSERT_NE(link, entries.end()) << n << "\n" << list.out;
        EXPECT_EQ(link->second.mode[0], 'l') << n;
        EXPECT_EQ(link_target(link->first, link->second), bindir + "/tulk") << n;
        EXPECT_TRUE(entries.count(completions + "/" + n)) << n;
        const auto page_link = entries.find(usr(TULK_TEST_MANLINKDIR) + "/" + n + ".1.gz");
        ASSERT_NE(page_link, entries.end()) << n << "\n" << list.out;
        EXPECT_EQ(page_link->second.mode[0], 'l') << n;
        EXPECT_EQ(link_target(page_link->first, page_link->second), page) << n;
    }
    if (!links_in_bindir) {
        std::set<std::string> in_bin;
        for (const auto& [path, e] : entries)
            if (path.rfind(bindir + "/", 0) == 0) in_bin.insert(path);
        EXPECT_EQ(in_bin, std::set<std::string>{bindir + "/tulk"});
    }
}

// The fields of a package's control file (dpkg-deb -f); a field's further lines
// follow its first after "\n".
std::map<std::string, std::string> control_fields(const std::string& deb) {
    std::map<std::string, std::string> fields;
    const auto r = pkgtest::run_program({pkgtest::find_in_path("dpkg-deb"), "-f", deb});
    std::istringstream in(r.out);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == ' ' && !last.empty()) {
            fields[last] += "\n" + line;
        } else if (const auto colon = line.find(": "); colon != std::string::npos) {
            last = line.substr(0, colon);
            fields[last] = line.substr(colon + 2);
        }
    }
    return fields;
}

TEST_F(Package, ControlFileNamesAMaintainerAShortSummaryAndTheInstalledSize) {
    auto fields = control_fields(deb);
    EXPECT_TRUE(std::regex_match(fields["Maintainer"], std::regex(R"([^<>]+ <[^<>@ ]+@[^<>@ ]+\.[a-z]+>)")))
        << fields["Maintainer"];
    const std::string summary = fields["Description"].substr(0, fields["Description"].find('\n'));
    EXPECT_FALSE(summary.empty());
    EXPECT_LT(summary.size(), 80u) << summary;

    // Installed-Size is in KiB: each file at its size rounded up, links and
    // directories at a little each, never a link at the size of its target.
    long long files = 0, others = 0;
    for (const auto& [path, e] : deb_entries(list.out)) {
        if (e.mode[0] == '-') files += (e.size + 1023) / 1024;
        else ++others;
    }
    ASSERT_TRUE(fields.count("Installed-Size")) << list.out;
    const long long size = std::stoll(fields["Installed-Size"]);
    EXPECT_GE(size, files) << list.out;
    EXPECT_LE(size, files + others + 2) << list.out;
}

TEST_F(Package, LintianFindsNoErrorAndNoWarning) {
    const std::string lintian = pkgtest::find_in_path("lintian");
    if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (Debian: apt-get install lintian)";
    const auto r = pkgtest::run_program({lintian, "--fail-on", "error,warning", deb});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
}

// The first line of a text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The version comes from one place (the project's); --version, the trace banner,
// the man page, the changelogs and the package's control file all give it.
TEST(Version, EveryPlaceGivesTheSame) {
    clitest::Scratch s;
    const auto v = clitest::run(s.dir(), "tulk", {"--version"});
    ASSERT_EQ(v.status, 0) << v.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(v.out, m, std::regex("tulk ([0-9][0-9.]*)\nLicense: MIT\n"))) << v.out;
    const std::string version = m[1];

    const std::string page = clitest::read_file(std::string(TULK_BUILD_DIR) + "/doc/tulk.1");
    const std::string th = first_line(page);
    ASSERT_TRUE(
        std::regex_match(th, m, std::regex(R"re(\.TH TULK 1 (\S+) "tulk ([^"]*)" "User Commands")re")))
        << th;
    EXPECT_EQ(m[2], version);
    const std::string date = m[1];

    clitest::write_file(s.path("a"), "a\n");
    const auto trace = clitest::run(s.dir(), "cp", {"%V3", "a", "b"});
    EXPECT_EQ(trace.status, 0) << trace.err;
    EXPECT_NE(trace.err.find("\ttulk trace package V" + version + "\t" + date + "\n"), std::string::npos)
        << trace.err;

    const std::string changelog = clitest::read_file(std::string(TULK_SOURCE_DIR) + "/CHANGELOG.md");
    // The newest release of CHANGELOG.md is this one, of this date.
    EXPECT_EQ(changelog.find("\n## "), changelog.find("\n## " + version + " (" + date + ")\n"));
    EXPECT_EQ(first_line(clitest::read_file(std::string(TULK_BUILD_DIR) + "/doc/changelog")),
              "tulk (" + version + ") unstable; urgency=medium");

    std::string skip;
    const std::string deb = make_deb(s, skip);
    if (!skip.empty()) GTEST_SKIP() << skip << " (the package's version is not checked)";
    ASSERT_FALSE(deb.empty());
    EXPECT_EQ(control_fields(deb)["Version"], version);
}

}  // namespace
