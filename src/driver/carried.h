// Hard links kept where a run makes files anew: a move across file systems
// and cp -p -r make the second and later names of a file as links to the copy
// the run made of its first, so that one file stays one file.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>

#include "sys/entry.h"
#include "sys/identity.h"

namespace tulk {

// Whether the run keeps hard links among the files it copies: a move's copy
// (`move`) always, a copy with -p -r.
bool keeps_links(bool move);

// A copy the run made of a file with more than one name.
struct Carried {
    std::string path;  // its name as the run's texts give it, from the current directory
    FileId made;       // the copy itself, to be checked before a link is made to it
};

// The copy the run made of the file whose status is `src`, where it made one
// of a file of that device and inode, size and modification time.
std::optional<Carried> carried(const struct stat& src);

// Remembers the copy `made`, named `path`, of the file `src`, where src has
// more than one name: only such files are kept, so the table stays small.
void carry(const struct stat& src, const char* path, const FileId& made);

// Adds `path` to the names of the copy of `src`: a link the run made to it.
void carry_name(const struct stat& src, const char* path);

// Whether the run has carried any such file yet: a look without the lock.
bool carried_any();

// backup_reported() of the target `dst`: where that moves a copy the run
// carried to its backup name, the copy is no longer one to link later names
// to. The backup keeps the old file as it was; the new one is made anew.
int back_up_target(const Entry& dst);

// While it lives, a walk with backups on links its names to a copy made
// before it only where the walk has no file for any name of that copy: an
// entry that comes to such a name moves the copy to its backup name, and
// which entry the workers reach first is to be no part of the result. The
// copies the walk makes itself are linked to in any case.
class WalkCopies {
public:
    WalkCopies();
    ~WalkCopies();
    WalkCopies(const WalkCopies&) = delete;
    WalkCopies& operator=(const WalkCopies&) = delete;
};

// The walk's source and target, from its first directory.
void walk_target(const char* from, const char* path);

}  // namespace tulk
