// A new file that takes a target's name only when it is complete: its data is
// written in the target's directory without the name, and renamed over it last.
#pragma once
#include <sys/stat.h>

#include <string>

#include "sys/entry.h"

namespace tulk {

class TempFile {
public:
    TempFile() = default;
    // Removes whatever was not committed.
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Opens a new file for writing (mode under the umask) in the directory of
    // `target`: an unnamed one (O_TMPFILE) where the file system makes them,
    // else one of a unique hidden name there (which a process killed before
    // the commit leaves behind). The entry's texts must live until the
    // commit. Returns the descriptor, or -1 with errno.
    int open(const Entry& target, int mode);
    int fd() const { return fd_; }

    // Makes, under a hidden name in the directory of `target`, a new file of the
    // kind the source's status `st` tells (a symbolic link with the text of the
    // one at `from`, a FIFO, a device, a socket), to be renamed over the target
    // by commit(). Returns 0, or -1 with errno.
    int make(const Entry& target, const Entry& from, const struct stat& st);
    // The hidden name of what make() made, for keeping its status.
    Entry made() const { return Entry{at_, hidden_.c_str(), hidden_path_.c_str()}; }

    // Names the complete file: a hidden name in the directory if it has none
    // yet, the close (where a late write error shows), and the rename over the
    // target, which replaces a symbolic link there rather than write through
    // it. Returns 0, or -1 with errno; after a failure nothing is left under
    // either name and the target is as it was.
    int commit();
    // Closes and removes the file; the target is not touched.
    void discard();

private:
    bool resolve(const Entry& target);
    template <class Make>
    int claim(Make make);
    void name_it();

    int dir_ = -1;        // the target's directory, when opened here
    int at_ = -1;         // the directory the names below are relative to
    std::string last_;            // the target's last field, in that directory
    std::string path_;            // the target's path text
    int fd_ = -1;
    std::string hidden_;          // the hidden name in the directory, once the file has it
    std::string hidden_path_;     // its path text for trace lines
};

} // namespace tulk
