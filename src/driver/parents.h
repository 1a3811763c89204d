// cp --parents: each source goes below the target directory by its whole path,
// the directories of that path made on the way.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/str.h"
#include "sys/fd.h"

namespace tulk {

// A source's path as --parents takes it: its names, without "." and empty ones
// and without a leading "/", all but the last made below the target.
struct ParentPath {
    std::string source;              // the argument without trailing slashes, to read it by
    std::vector<std::string> names;  // "a", "b", "c" for "/a/./b//c/"
    bool absolute = false;
};
ParentPath parent_path(const char* arg);

// Whether the argument has a ".." among its names: its copy could land outside
// the target directory, so the command is refused before anything is made.
bool climbs(const char* arg);

// The directories made for the run's sources, open, given their modes once
// every source is copied: made 0700, then the source's permission bits under
// the umask, or what -p and --preserve keep of its status.
class ParentDirs {
public:
    ParentDirs();
    // Makes or enters dir/a/b below the target record tp ("dir") for the
    // source a/b/c, each name by the descriptor of the one above it and never
    // through a symbolic link, and appends "/a/b" to tp. The descriptor of
    // dir/a/b (AT_FDCWD where the source has no directories), or -1 after the
    // failure's line and status.
    int enter(const ParentPath& p, Str* tp);
    // Gives each directory made its final mode and status, the last made first.
    void finish();

private:
    struct Made {
        Fd dir;          // the directory made
        Fd src;          // the source directory it copies
        struct stat st;  // the source's status
        std::string path;
    };
    std::vector<Made> made_;
    Fd last_;  // the directory enter() gave last
    mode_t mask_;
};

}  // namespace tulk
