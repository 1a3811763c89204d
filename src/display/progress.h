// --progress: how far a long copy, move or walk has come, in one line on a
// terminal's standard error, redrawn in place and cleared at the end.
#pragma once
#include <cstdint>

namespace tulk {

// Whether the line is kept: --progress, with standard error a terminal. The
// callers test it first, so that without it the run makes no call for it.
inline bool progress_on = false;

// Starts the count; `total` is the bytes the run will copy where that is known
// before it starts (-1 where not: a walk), for the time left.
void progress_start(int64_t total);
// A file of `size` bytes begins to be copied.
void progress_known(int64_t size);
// `n` more bytes are copied.
void progress_bytes(int64_t n);
// One more file is done.
void progress_file();
// Takes the line off the terminal before something else is written there; it
// comes back with the next count.
void progress_clear();
// Takes the line off for good.
void progress_end();

}  // namespace tulk
