// Remove: unlink, or with backups on move to the backup name.
#pragma once
#include "driver/walk.h"
#include "support/outcome.h"
#include "sys/entry.h"

namespace tulk {

Outcome rm(const Entry& e);

// rm -r: every entry is removed, then each directory once every entry is out of it.
class RemoveWalk : public WalkOps {
public:
    bool keeps_links() const override { return true; }
    bool direct(const WalkEntry& e, DirState*) override;
    void entry(const WalkEntry& e, DirState* state) override;
    void after(const WalkDir& d, DirState* state) override;
    bool after_waits() const override { return true; }
};

}  // namespace tulk
