// A name as the descriptor-relative system calls take it.
#pragma once
#include <fcntl.h>

#include "support/path.h"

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

// The entry whose path text is `path`, in the same directory as e: its last
// name there in a walk, the whole text outside one (a backup's next generation,
// the restore's next candidate).
inline Entry sibling(const Entry& e, const char* path) {
    return e.dir == AT_FDCWD ? cwd_entry(path) : Entry{e.dir, lastfld('/', path), path};
}

}  // namespace tulk
