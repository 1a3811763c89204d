// A name as the descriptor-relative system calls take it.
#pragma once
#include <fcntl.h>

namespace tulk {

// A directory entry: the descriptor of the directory it lies in and its name
// there, with the path text that trace lines and messages show. Outside a walk
// the directory is AT_FDCWD and the name is the whole path as given.
struct Entry {
    int dir;
    const char* name;
    const char* path;
};

// A path as given, resolved from the current directory.
constexpr Entry cwd_entry(const char* path) { return {AT_FDCWD, path, path}; }

} // namespace tulk
