// Helpers shared by the cp, mv and rm tests (defined in cp_test.cpp).
#pragma once
#include <cstddef>
#include <string>

namespace copymove {

// A shell run for the cases that need a shell around the tool (limits, private
// mounts, a kill after a while). $B names the directory of the command links.
struct ShResult {
    int status = -1;
    std::string out;
    std::string err;
};
ShResult sh(const std::string& cwd, const std::string& script);

// The error suffix as the tool writes it: " [Err 2=ENOENT=No such file or directory]".
std::string errsuffix(int e);

// n bytes of a pattern that differs with the seed.
std::string pattern(size_t n, unsigned seed);

// A scratch directory on another file system (tmpfs), removed afterwards.
struct ShmDir {
    ShmDir();
    ~ShmDir();
    std::string dir;
    std::string path(const std::string& rel) const { return dir + "/" + rel; }
};

} // namespace copymove
