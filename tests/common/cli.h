// Runs the built executable under a chosen name in a scratch directory and
// collects its exit status, standard output and standard error.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace clitest {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct Options {
    std::map<std::string, std::string> env;  // added to a minimal environment (PATH only)
    std::string input;                       // fed to standard input (then closed)
    bool close_stdin = false;                // start with descriptor 0 closed
    bool close_stdout = false;               // start with descriptor 1 closed
    bool unprivileged = false;               // run as uid/gid 65534 through setpriv
    int timeout_sec = 60;                    // the run is killed (status 137) after this
};

// A fresh scratch directory under the build tree, removed after the test.
class Scratch {
public:
    Scratch();
    ~Scratch();
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
private:
    std::string dir_;
};

// A test that works in its own scratch directory: p("a") is the path of a there.
class ScratchTest : public ::testing::Test {
protected:
    Scratch s;
    std::string p(const std::string& rel) const { return s.path(rel); }
};

// Runs tulk with argv[0] = name in the directory cwd.
Result run(const std::string& cwd, const std::string& name, const std::vector<std::string>& args,
           const Options& opt = {});

// File helpers on paths relative to nothing (pass absolute paths).
void write_file(const std::string& path, const std::string& data, int mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);          // lstat succeeds
bool is_symlink(const std::string& path);
int file_mode(const std::string& path);        // permission bits
void make_dir(const std::string& path, int mode = 0755);
void remove_tree(const std::string& path);
// A scratch directory on another file system (tmpfs under /dev/shm).
std::string shm_dir();

} // namespace clitest
