// The data of one open file copied into another, the fastest way the kernel
// allows, holes of a sparse source kept, waiting while the disk is full.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "trace/trace.h"

namespace tulk {

// Which side of a data copy failed; `share`: the target could not be made to
// share the source's blocks, as --reflink=always asks.
enum class CopySide : uint8_t { none, read, write, share };

// What a data copy did: the bytes written to the target and, after a failure,
// its errno and side (a read fails "Read ...", a write "Write to ..."; no room
// for the copy buffer counts as the read's).
struct CopyData {
    int64_t bytes;
    int err;  // 0: the source's data is all in the target
    CopySide side;
    // The target's status as the copy found it before writing (st_ino 0: not
    // asked): its identity, owner and mode, which writing its data leaves alone.
    struct stat target;
};

// What a full disk or quota does to a data copy.
enum class OnFull : uint8_t {
    wait,  // retry every second until space comes free (a copy, a move)
    fail,  // fail the copy as a write (the restore)
};

// How a data copy goes about it. The default is the fastest: the kernel copies
// where it will, else a loop with the engine's own 128 KiB buffer. A policy
// without the kernel is the traced loop, whose every read and write is a call
// of ours and a trace line: reads of `chunk` bytes into `buffer`, to the end
// of the file (so the trace ends with the read that gives 0).
struct CopyPolicy {
    bool kernel = true;      // the kernel's copy may be tried first
    char* buffer = nullptr;  // the loop's buffer; null: the engine's own of 128 KiB
    int chunk = 0;           // the bytes each read into `buffer` asks for
    OnFull full = OnFull::wait;
    bool say_reads = false;  // "Got %d bytes." at level 6 after every read
    // The calls made straight, outside the trace and the registry, by any thread
    // (the lean way of a walk's file, where the trace shows none of its reads): a full disk
    // then fails the copy, for the caller to take the full way. The source is no
    // sparse file, and `target_dev` is the target's device (no status of the
    // target is asked), for the kernel's copy as in any copy.
    bool direct = false;
    dev_t target_dev = 0;
    // The target is to be synced once whole (a move): its writeback is started
    // every few MiB as it is written, so that the sync finds it mostly on the disk.
    bool write_behind = false;
};

// Copies the data of the open source `in`, whose status is `st`, into the open
// target `out`; both stand at offset 0 and the target is empty. The run's
// --reflink (support/options.h) holds for every policy: always makes the
// target share all of the source's blocks (FICLONE) or fails with the side
// `share` and the kernel's errno; never keeps the kernel's copy out, which may
// share them, so that every byte is read and written. A regular
// source with a size is copied up to that size (what it held when its status
// was read), by its data extents when it has fewer blocks than its size (holes
// stay holes, the target's size is set at the end); a source without a size
// (a pipe, a device, a file under /proc) is read to its end. While the disk or
// quota is full a waiting copy retries in one-second steps, and on each
// blocked attempt but the 1st, 11th, 21st ... writes "Blocked writing \"to\""
// at level 1 in the caller's frame `f`. errno is left at the result's err.
CopyData copy_data(int in, int out, const struct stat& st, const Vframe* f, const char* to,
                   const CopyPolicy& policy = {});

// Whether a copy's reads and writes show in the trace (the letter s at 5, or
// the check for runs of nulls): then the callers copy with a policy without the
// kernel, whose every read and write is a call of ours and a trace line.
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
// ioctl(out, FICLONE, in): 0, or -1 with errno.
int d_clone(int in, int out);

}  // namespace tulk
