// Move: rename, else link and unlink, else copy and unlink.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "driver/cp.h"
#include "driver/request.h"
#include "support/str.h"
#include "sys/entry.h"
#include "sys/identity.h"

namespace tulk {

// Moves the request's source to its target. In a walk (r.later given) a source
// that went by copy is put on r.later instead of removed at once.
Outcome mv(const Request& r);

// mv's lean way of a walk's entry (direct.h): a rename within a file system
// onto no file; across file systems a regular file copied to a new file named
// in one step, its source put on `later` to be removed with its directory's others.
bool move_entry(const WalkEntry& e, Later* later);

// mv -r: the target directories are made and take the status of the ones they
// copy, the sources that went by copy are removed once their directory is
// handed on, and each directory goes once every entry is out of it.
class MoveWalk : public TreeWalk {
public:
    MoveWalk();
    bool keeps_links() const override { return true; }
    std::unique_ptr<DirState> before(const WalkDir& d) override;
    bool direct(const WalkEntry& e, DirState* state) override;
    void entry(const WalkEntry& e, DirState* state) override;
    void after(const WalkDir& d, DirState* state) override;
    bool after_waits() const override { return true; }

private:
    // A directory of the walk: its target made, and the sources that wait to go.
    struct Moves : Made {
        Later later;
    };
};

// Every file this run has moved to its target.
extern std::set<FileId> moved;
// Records a file this run has moved to its target (any thread may).
void produced(const FileId& id);

}  // namespace tulk
