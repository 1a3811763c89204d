// What one operation on one file came to.
#pragma once
#include <cstdint>

namespace tulk {

enum class Done : uint8_t {
    done,      // the work is done (also where there was nothing to do, as for a missing backup)
    declined,  // the user answered no, or -n kept the target
    skipped,   // source and target are one file: nothing to do
    failed,    // the work was not done; err tells why
};

struct Outcome {
    Done what = Done::done;
    // The errno of a failure the exit status records: the one that failed the
    // work, or one on the way that did not stop it (a status not kept); 0: none.
    int err = 0;
    bool ok() const { return what != Done::failed; }
};

inline constexpr Outcome done() { return {}; }
inline constexpr Outcome declined() { return {Done::declined, 0}; }
inline constexpr Outcome skipped() { return {Done::skipped, 0}; }
inline constexpr Outcome failed(int e) { return {Done::failed, e}; }

}  // namespace tulk
