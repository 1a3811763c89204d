// One file's work as the dispatcher hands it to an operation.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sys/entry.h"

namespace tulk {

// The names of a directory whose data a move copied to another file system:
// their removal waits until the whole directory is handed on, since the file
// system removes them together far faster than one at a time between the
// copies. Either way a source goes only after its target is whole.
// The workers of --jobs add to it at once.
class Later {
public:
    void add(const char* name) {
        const std::lock_guard hold(lock_);
        names_.emplace_back(name);
    }
    // Once every entry of the directory is done.
    const std::vector<std::string>& names() const { return names_; }

private:
    std::mutex lock_;
    std::vector<std::string> names_;
};

// The source and its target, each an entry as the system calls take it, built
// once by the dispatcher: the operations neither grow nor cut a target record.
struct Request {
    Entry src;
    Entry dst;            // name null: there is no target
    const void* record;   // the target record, for the trace lines that show its address
    std::string_view tp;  // the target text as the operation's first trace lines show it
    Later* later;         // mv in a walk: where a source that went by copy waits for removal
    bool has_target() const { return dst.name != nullptr; }
};

}  // namespace tulk
