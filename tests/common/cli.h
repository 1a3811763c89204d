// The one command runner of the tests: the built executable under a chosen
// name, or a shell script around it, in a given directory, with its exit
// status, standard output and standard error collected.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch.h"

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
    bool unprivileged = false;               // run without root's overrides (check why_not_unprivileged):
                                             // as user nobody (setpriv) when the tests run as root
    int timeout_sec = 60;                    // the run is killed (status 137) after this, with all it started
    // As root, the run sees every file system read-only but /proc, the scratch
    // directories alive (scratch_places()) and these: a tool gone wrong can't
    // write anywhere else (EROFS).
    std::vector<std::string> writable;
    // The run's mounts are the test's own, for the runs after it (a file system
    // image it mounts or unmounts): no private view, nothing made read-only.
    bool host_mounts = false;
    // A file whose close() fails with EIO (after closing it), through a preloaded library.
    std::string close_fails;
    // Answers the tool's prompts one at a time, standard input staying open until
    // the tool ends: called with each prompt (the text on standard output since
    // the last answer, up to a "? " where the tool waits), it may act while the
    // tool waits and gives the line to answer, its newline included.
    std::function<std::string(const std::string& prompt)> answer;
    // Standard error on a pseudo-terminal instead of a pipe (a terminal's
    // screen: what is written there is collected as err all the same).
    bool stderr_tty = false;
};

// Runs tulk with argv[0] = name in the directory cwd.
Result run(const std::string& cwd, const std::string& name, const std::vector<std::string>& args,
           const Options& opt = {});

// Runs a script with /bin/sh in cwd, for the cases that need a shell around the
// tool (limits, private mounts, a kill after a while); $B names the directory
// of the command links.
Result sh(const std::string& cwd, const std::string& script, const Options& opt = {});

// A link named `name` to a copy of the executable that user nobody can reach,
// wherever the build tree is; run() starts it through setpriv.
std::string nobody_link(const std::string& name);

// "" when a run as root gets its private read-only view (Options::writable),
// else why not: not root, or the system refused it (said once on standard error).
std::string why_not_confined();

// The error suffix as the tool writes it: " [Err 2=ENOENT=No such file or directory]".
std::string errsuffix(int e);

}  // namespace clitest
