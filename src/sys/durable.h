// What keeps a command from destroying data before what replaces it is on
// stable storage, and from leaving a hidden name behind when it is stopped.
#pragma once

namespace tulk {

// A new file's hidden name while it is in flight (from just before it is made
// until it is renamed to the target's name or removed): SIGINT or SIGTERM
// removes it before the process ends with the signal. The directory
// descriptor must stay open while armed.
class InFlight {
public:
    InFlight() = default;
    InFlight(InFlight&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    InFlight& operator=(InFlight&& other) noexcept;
    ~InFlight() { disarm(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Installs the handler, before the first hidden name is made: a signal
    // that comes between the name and arm() finds it in place.
    static void prepare();
    // Records `name` in `dir` (copied), just before this thread makes it. A
    // name too long, or no slot free: it goes unrecorded.
    void arm(int dir, const char* name);
    // The name is made.
    void made();
    void disarm();

private:
    int slot_ = -1;
};

// Starts the writeback of what was written to `fd` before a name is linked to
// it ahead of the walk's sync, so that a file system that orders data before
// the names leading to it (ext4's default) never shows the name over an empty
// file after a power cut. With `wait` the data is on the disk first, which
// also closes the moment its blocks are still being written (the workers: many
// files are in flight at once). Always 0: where the call is refused, the
// sync that follows still covers the file.
int start_writeback(int fd, bool wait = false);

// Puts the file system of the open file or directory `fd` on stable storage
// (every file's data and every name on it). 0, or -1 with errno: a write
// that could not be finished since shows here.
int settle_fs(int fd);

// --sync: every file system of the paths (and of each one's directory) on
// stable storage. Returns 0, or the errno of the last sync that failed.
int settle_paths(const char* const* paths, int count);

}  // namespace tulk
