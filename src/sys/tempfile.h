// A new file that takes a target's name only when it is complete: its data is
// written in the target's directory without the name, and renamed over it last.
#pragma once
#include <limits.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "support/expected.h"
#include "sys/durable.h"
#include "sys/entry.h"
#include "sys/fd.h"
#include "sys/target.h"

namespace tulk {

// A hidden name beside `last`: ".", the name (cut where it would grow too
// long), ".", and eight letters that no other run is likely to draw (a name
// that is taken is drawn again).
void hidden_name(char (&out)[NAME_MAX + 1], const char* last);

// Names the open unnamed file `fd` (O_TMPFILE) `to.name` in `to.dir`, where no
// file has that name: by its descriptor where the process may (root), else
// through /proc. 0, or -1 with errno (EEXIST: the name is taken).
int name_unnamed_file(int fd, const Entry& to);

class TempFile final : public CopyTarget {
public:
    // When the new file is put on stable storage. `now`: its data before it
    // takes the name, and the directory after. `later`: only where it is
    // renamed over a file that is there; a free name is taken at once, and
    // the caller syncs the file system before it removes anything (a walk of
    // moves, before it removes a directory's sources).
    enum class Settle : unsigned char { now, later };

    // Opens a new file for writing (mode under the umask) in the directory of
    // `target`: an unnamed one (O_TMPFILE) where the file system makes them,
    // else one of a unique hidden name there (which SIGINT and SIGTERM remove,
    // and only a process killed outright leaves behind before keep()). The
    // entry's texts must live until keep().
    static Expected<TempFile> create(const Entry& target, int mode);
    // Makes, under a hidden name in the directory of `target`, a new file of the
    // kind the source's status `st` tells (a symbolic link with the text of the
    // one at `from`, a FIFO, a device, a socket), to be renamed over the target
    // by keep().
    static Expected<TempFile> make(const Entry& target, const Entry& from, const struct stat& st);
    // Makes, under a hidden name in the directory of `target`, a hard link to
    // `from`, or with `symbolic` a symbolic link whose text is from's path.
    static Expected<TempFile> link(const Entry& target, const Entry& from, bool symbolic);

    TempFile(TempFile&& other) noexcept { *this = std::move(other); }
    TempFile& operator=(TempFile&& other) noexcept;
    // Removes whatever was not kept.
    ~TempFile() override { discard(); }

    int fd() const override { return fd_.get(); }
    // The hidden name of what make() made, for keeping its status.
    Entry made() const { return Entry{at_, hidden_.c_str(), hidden_path_.c_str()}; }
    Entry entry(const Entry&) const override { return made(); }

    void settle(Settle how) { settle_ = how; }
    // The data on stable storage now, so that keep() names it at once (a
    // backup made in between is the shorter for it). 0, or -1 with errno.
    int sync_data() override;

    // Names the complete file, durable as settle() says: an unnamed file takes
    // a free target name in one step (a link); else it gets a hidden name in
    // the directory, is closed (where a late write error shows) and renamed
    // over the target, which replaces a symbolic link there rather than write
    // through it. Returns 0, or -1 with errno; after a failure to write or
    // name it nothing is left under either name and the target is as it was
    // (a directory that can't be synced after the rename fails it too).
    int keep() override;
    // The same where the target's name is free, else EEXIST: nothing is replaced.
    int keep_new();
    // Closes and removes the file; the target is not touched.
    void discard() override;

private:
    TempFile() = default;
    int resolve(const Entry& target);
    template <class Make>
    int claim(Make make);
    int name_as_target(unsigned flags);
    void name_it();
    int name_unnamed();
    int link_unnamed(const char* name);
    int sync_dir();

    Fd dir_;            // the target's directory, when opened here
    int at_ = -1;       // the directory the names below are relative to
    std::string last_;  // the target's last field, in that directory
    std::string path_;  // the target's path text
    Fd fd_;
    std::string hidden_;       // the hidden name in the directory, once the file has it
    std::string hidden_path_;  // its path text for trace lines
    InFlight flight_;          // the hidden name, for a signal that ends the run
    Settle settle_ = Settle::now;
    bool synced_ = false;  // the data is on stable storage already
};

}  // namespace tulk
