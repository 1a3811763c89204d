// The install layout: an install into a prefix and its uninstall, and the .deb
// package, whose /usr/bin holds tulk alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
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
    std::vector<std::string> expected = {
        bindir + "/tulk",
        root + usr(TULK_TEST_MANDIR) + "/man1/tulk.1",
        root + usr(TULK_TEST_DATADIR) + "/bash-completion/completions/tulk",
        root + usr(TULK_TEST_DOCDIR) + "/README.md",
    };
    for (const auto& n : command_names()) {
        expected.push_back(linkdir + "/" + n);
        expected.push_back(root + usr(TULK_TEST_DATADIR) + "/bash-completion/completions/" + n);
        // Every name is a link that leads to the installed executable.
        EXPECT_TRUE(clitest::is_symlink(linkdir + "/" + n)) << n;
        if (TULK_TEST_BINDIR[0] != '/' && TULK_TEST_LINKDIR[0] != '/') {
            EXPECT_TRUE(fs::equivalent(linkdir + "/" + n, bindir + "/tulk")) << n;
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
    if (TULK_TEST_BINDIR[0] != '/' && TULK_TEST_LINKDIR[0] != '/') {
        clitest::write_file(s.path("a"), "data\n");
        const auto cp = pkgtest::run_program({linkdir + "/cp", s.path("a"), s.path("b")});
        EXPECT_EQ(cp.status, 0) << cp.err;
        EXPECT_EQ(clitest::read_file(s.path("b")), "data\n");
    }

    const auto u = pkgtest::uninstall_from(root);
    EXPECT_EQ(u.status, 0) << u.out << u.err;
    EXPECT_EQ(pkgtest::tree(root), before) << u.out;
}

// One entry of a package listing: its type and mode letters, and the link's text.
struct Entry {
    std::string mode;
    std::string link;
};

// dpkg-deb -c: "drwxr-xr-x root/root 0 2026-12-20 11:52 ./usr/bin/" and, for a
// link, "... ./usr/libexec/tulk/bin/cp -> ../../../bin/tulk".
std::map<std::string, Entry> deb_entries(const std::string& listing) {
    std::map<std::string, Entry> entries;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string mode, owner, size, date, time, path, arrow, link;
        if (!(f >> mode >> owner >> size >> date >> time >> path)) continue;
        if (f >> arrow && arrow == "->") f >> link;
        if (path.rfind("./", 0) == 0) path.erase(0, 1);
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        entries[path] = {mode, link};
    }
    return entries;
}

TEST(Package, DebHoldsTheLayoutAndOnlyTulkInUsrBin) {
    const std::string dpkg_deb = pkgtest::find_in_path("dpkg-deb");
    if (dpkg_deb.empty()) GTEST_SKIP() << "dpkg-deb is not installed: a .deb can't be built or read here";
    if (!clitest::exists(TULK_CPACK)) GTEST_SKIP() << "cpack is not installed (" << TULK_CPACK << ")";
    clitest::Scratch s;
    const auto r =
        pkgtest::run_program({TULK_CPACK, "--config", std::string(TULK_BUILD_DIR) + "/CPackConfig.cmake",
                              "-G", "DEB", "-B", s.dir()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string deb;
    for (const auto& e : fs::directory_iterator(s.dir()))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << r.out;
    const auto list = pkgtest::run_program({dpkg_deb, "-c", deb});
    ASSERT_EQ(list.status, 0) << list.err;
    const auto entries = deb_entries(list.out);

    const std::string bindir = usr(TULK_TEST_BINDIR), linkdir = usr(TULK_TEST_LINKDIR);
    const std::string completions = usr(TULK_TEST_DATADIR) + "/bash-completion/completions";
    ASSERT_TRUE(entries.count(bindir + "/tulk")) << list.out;
    EXPECT_EQ(entries.at(bindir + "/tulk").mode.substr(0, 4), "-rwx");
    EXPECT_TRUE(entries.count(usr(TULK_TEST_MANDIR) + "/man1/tulk.1")) << list.out;
    EXPECT_TRUE(entries.count(completions + "/tulk")) << list.out;
    EXPECT_TRUE(entries.count(usr(TULK_TEST_DOCDIR) + "/README.md")) << list.out;
    for (const auto& n : command_names()) {
        const auto link = entries.find(linkdir + "/" + n);
        ASSERT_NE(link, entries.end()) << n << "\n" << list.out;
        EXPECT_EQ(link->second.mode[0], 'l') << n;
        // The link's text, taken from its own directory, leads to the executable.
        const std::string target = link->second.link[0] == '/'
                                       ? link->second.link
                                       : (fs::path(linkdir) / link->second.link).lexically_normal().string();
        EXPECT_EQ(target, bindir + "/tulk") << n;
        EXPECT_TRUE(entries.count(completions + "/" + n)) << n;
    }
    if (!links_in_bindir) {
        std::set<std::string> in_bin;
        for (const auto& [path, e] : entries)
            if (path.rfind(bindir + "/", 0) == 0) in_bin.insert(path);
        EXPECT_EQ(in_bin, std::set<std::string>{bindir + "/tulk"});
    }
}

} // namespace
