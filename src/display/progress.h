// --progress: how far a long copy, move or walk has come, in one line on a
// terminal's standard error, redrawn in place; a summary line stays at the end.
#pragma once
#include <cstdint>
#include <string>

namespace tulk {

// Whether the line is kept: --progress, with standard error a terminal. The
// callers test it first, so that without it the run makes no call for it.
inline bool progress_on = false;

// Which bytes the line counts: a copy's from the start (cp); those of a run
// that copies only where it can't link or rename, once it does (lc, mv); none.
enum class ProgressBytes : uint8_t { none, moved, always };

// Starts the line where standard error is a terminal (true then): the count
// of the files and bytes ahead begins.
bool progress_start(ProgressBytes bytes);
// Counts one command-line argument ahead of the work, as the run will take it:
// a tree walked under -r (`keeps_links`: its links are not followed), else one file.
void progress_count(const char* arg, bool recurse, bool keeps_links);
// The count is done and the work begins.
void progress_counted();
// A file of `size` bytes begins to be copied.
void progress_known(int64_t size);
// `n` more bytes are copied.
void progress_bytes(int64_t n);
// One more file is done.
void progress_file();
// Takes the line off the terminal before something else is written there; it
// comes back with the next count.
void progress_clear();
// Takes the line off and leaves the summary of the run in its place.
void progress_end();

// What a count ahead of the work has found so far.
struct ProgressTally {
    int64_t files = 0;
    int64_t bytes = 0;  // of the regular files, where sizes are counted
    bool whole = true;  // every directory the run will walk was counted
};
// The count of one argument (progress_count's), by plain calls relative to the
// directories' descriptors, links followed only where the walk follows them,
// with a few descriptors and a few small records a level. `tick` is called
// now and then while it runs.
void progress_tally(const char* arg, bool recurse, bool keeps_links, bool sizes, ProgressTally& t,
                    void (*tick)() = nullptr);

// The state the line shows at one moment.
struct ProgressView {
    bool counting = false;  // the count ahead is still running
    bool whole = true;      // ... and once done, it found everything
    ProgressBytes bytes = ProgressBytes::none;
    int64_t files_total = 0, bytes_total = 0;
    int64_t files_done = 0, bytes_done = 0;
    int64_t counted_ns = 0;  // the time the count took
    int64_t work_ns = 0;     // the time of the work since the count
};
// The line while the run goes on, or its summary at the end.
std::string progress_text(const ProgressView& v, bool summary);

}  // namespace tulk
