// Where a walk's entries go: at once on the walk's own thread, or to the
// run's workers (workers.h); and the walk of one argument of the command line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/walk.h"
#include "support/str.h"

namespace tulk {

// The walk by one thread: each entry the direct way where it can go, else the
// full way, and each directory after its entries, at once.
class SerialSink : public WalkSink {
public:
    explicit SerialSink(WalkOps& ops);
    std::size_t levels_kept() const override { return keep_; }
    void entry(const WalkEntry& e, DirState* state) override;
    void finished(const WalkDir& d, std::unique_ptr<DirState> state) override;

private:
    WalkOps& ops_;
    std::size_t keep_;
};

// Walks the directory `path`, the command line's argument number `arg`: by
// the run's workers where there are, else by one thread. `top`: the directory
// tp names, open already, or -1 (walk_tree).
int dr(const char* path, Str* tp, WalkOps& ops, uint32_t arg, int top = -1);

}  // namespace tulk
