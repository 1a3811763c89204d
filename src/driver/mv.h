// Move: rename, else link and unlink, else copy and unlink.
#pragma once
#include <string>
#include <vector>

#include "driver/cp.h"
#include "support/str.h"
#include "sys/entry.h"

namespace tulk {

// The names of a directory whose data a move copied to another file system:
// their removal waits until the whole directory is handed on, since the file
// system removes them together far faster than one at a time between the
// copies. Either way a source goes only after its target is whole.
using Later = std::vector<std::string>;

int mv(const char* from, Str* tp);
// The same for an entry of a walk; a source that went by copy is put on
// `later` instead of removed at once, where the walk gives a list.
int mv(const Entry& from, Str* tp, int tdir, Later* later = nullptr);

// mv -r: the target directories are made and take the status of the ones they
// copy, the sources that went by copy are removed once their directory is
// handed on, and each directory goes once every entry is out of it.
class MoveWalk : public TreeWalk {
public:
    MoveWalk();
    bool keeps_links() const override { return true; }
    void before(const WalkDir& d) override;
    void entry(const Entry& e, Str* tp, int tdir) override;
    void after(const WalkDir& d) override;

private:
    std::vector<Later> later_;  // for each directory the walk is in
};

} // namespace tulk
