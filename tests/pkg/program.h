// Runs a program other than tulk (groff, bash, man, cmake, cpack, dpkg-deb, lintian) for the
// tests of the installed layout, and finds such programs in PATH.
#pragma once

#include <string>
#include <vector>

namespace pkgtest {

struct Output {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the given arguments and the test's environment plus
// `env` ("NAME=value" entries), in directory cwd when it is not empty.
Output run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const std::string& cwd = "");

// The path of an executable named `name` in PATH, or "" when there is none.
std::string find_in_path(const std::string& name);

// An install directory of the build as a path from the root of the file system,
// for the prefix /usr: "bin" gives "/usr/bin"; an absolute one stays as it is.
std::string usr(const std::string& dir);

// Installs the build tree's one component under the prefix /usr with DESTDIR=root,
// so that every file lands below root, whatever its directory. A component
// install writes its own manifest, install_manifest_tulk.txt, and leaves the
// manifest of a real install from this tree alone.
Output install_into(const std::string& root);

// Undoes install_into(root) with the uninstall script: the files of
// install_manifest_tulk.txt, then the directories that install made.
Output uninstall_from(const std::string& root);

// Builds the build tree's .deb into dir with cpack; returns its path, or "" when
// cpack made none (out then says why).
std::string build_deb(const std::string& dir, Output& out);

// All entries below dir (files, links and directories), as paths relative to it, sorted.
std::vector<std::string> tree(const std::string& dir);

}  // namespace pkgtest
