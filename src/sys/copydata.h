// The data of one open file copied into another, the fastest way the kernel
// allows, holes of a sparse source kept, waiting while the disk is full.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "trace/trace.h"

namespace tulk {

// Which side of a data copy failed.
enum class CopySide : uint8_t { none, read, write };

// What a data copy did: the bytes written to the target and, after a failure,
// its errno and side (a read fails "Read ...", a write "Write to ..."; no room
// for the copy buffer counts as the read's).
struct CopyData {
    int64_t bytes;
    int err;        // 0: the source's data is all in the target
    CopySide side;
    // The target's status as the copy found it before writing (st_ino 0: not
    // asked): its identity, owner and mode, which writing its data leaves alone.
    struct stat target;
};

// Copies the data of the open source `in`, whose status is `st`, into the open
// target `out`; both stand at offset 0 and the target is empty. A regular
// source with a size is copied up to that size (what it held when its status
// was read), by its data extents when it has fewer blocks than its size (holes
// stay holes, the target's size is set at the end); a source without a size
// (a pipe, a device, a file under /proc) is read to its end. The kernel copies
// where it will (copy_file_range), else a read and write loop with one buffer
// kept for the run. While the disk or quota is full the copy waits in
// one-second steps, and on each blocked attempt but the 1st, 11th, 21st ...
// writes "Blocked writing \"to\"" at level 1 in the caller's frame `f`.
// errno is left at the result's err.
// With wait_full false a full disk or quota fails the copy as a write instead
// (the restore's way).
CopyData copy_data(int in, int out, const struct stat& st, const Vframe* f, const char* to,
                   bool wait_full = true);

// Whether a copy's reads and writes show in the trace (the letter s at 5, or
// the check for runs of nulls): then the callers keep their loops of traced
// reads and writes, whose every call is a line, instead of copy_data.
bool copy_traced();

// Whether copy_data copies a source of this status by its data extents.
bool sparse_source(const struct stat& st);

// The size an extent copy of the open source `in` ends at: `size`, what it had
// when its status was read, or its size now where it shrank since, so that a
// copy is never padded past what the source still holds.
off_t copy_end(int in, off_t size);

// The next data extent of `fd` at or after `from` and below `size`: 1 with
// [*start, *end), 0 when only a hole is left, -1 with errno. Where the file
// system can't tell holes, everything from `from` on counts as data. The
// descriptor's position is left anywhere: the caller seeks to *start.
int next_data(int fd, off_t from, off_t size, off_t* start, off_t* end);

// Traced calls of the copy; the kernel copies count as a read of the source
// and a write of the target in the registry, with the bytes in both offsets.
off_t d_lseek(int fd, off_t off, int whence);
// posix_fadvise(SEQUENTIAL) of the whole file: 0, or the error it gives.
int d_fadvise_sequential(int fd);
ssize_t d_copy_file_range(int in, int out, size_t n);

} // namespace tulk
