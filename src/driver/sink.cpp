// The serial sink and the choice of a sink for each walk.
#include "driver/sink.h"

#include <algorithm>

#include "driver/direct.h"
#include "driver/workers.h"

namespace tulk {

SerialSink::SerialSink(WalkOps& ops) : ops_(ops) {
    // Each level kept open holds two descriptors, its directory and its target.
    const long spare = spare_descriptors();
    keep_ = spare < 0
                ? most_kept_levels
                : static_cast<std::size_t>(std::clamp(spare / 2, 0L, static_cast<long>(most_kept_levels)));
}

void SerialSink::entry(const WalkEntry& e, DirState* state) {
    if (!ops_.direct(e, state)) ops_.entry(e, state);
    else done_direct();
}

void SerialSink::finished(const WalkDir& d, std::unique_ptr<DirState> state) { ops_.after(d, state.get()); }

int dr(const char* path, Str* tp, WalkOps& ops, uint32_t arg, int top) {
    if (Workers* pool = run_workers()) {
        WorkersSink sink(*pool, ops);
        walk_tree(path, tp, ops, sink, arg, top);
    } else {
        SerialSink sink(ops);
        walk_tree(path, tp, ops, sink, arg, top);
    }
    return 0;
}

}  // namespace tulk
