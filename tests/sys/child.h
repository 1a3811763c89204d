// Second processes for the engine's tests: a child that reports back through a
// pipe, and a child with a small file system of its own mounted privately.
#pragma once
#include <functional>
#include <string>

namespace systest {

struct ChildRun {
    bool skipped = false;  // the child could not set itself up: the reason is the report
    int status = -1;       // exit status, or 128 + signal
    std::string report;    // what the child wrote to its report descriptor
};

// Runs body in a forked child, which is killed after timeout_sec. body writes
// what the parent should see to the descriptor it is given (say) and returns
// the child's exit status.
ChildRun in_child(const std::function<int(int report)>& body, int timeout_sec = 60);

// The same in a child with a mount namespace of its own in which a file system
// of `type` (mount options `options`) is mounted at dir: as root directly,
// else inside a user namespace of its own. The mount is never seen outside
// the child. skipped, with the reason, when neither namespace can be made.
ChildRun in_private_mount(const std::string& dir, const char* type, const char* options,
                          const std::function<int(int report)>& body, int timeout_sec = 60);

// Adds text to a child's report.
void say(int report, const std::string& text);

}  // namespace systest
