// Copy: one source file to one target name.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/request.h"
#include "driver/walk.h"
#include "support/expected.h"
#include "support/options.h"
#include "support/outcome.h"
#include "support/str.h"
#include "sys/entry.h"
#include "sys/identity.h"

namespace tulk {

extern Str buffer;  // the one copy buffer of the run
extern int bufsiz;  // bytes asked for by each read

// What one copy came to. A caller that removes the source afterwards (mv)
// must do so only after Done::done: a declined or skipped copy leaves it in place.
struct CopyResult {
    Outcome o;
    int64_t bytes = 0;  // the bytes written
    FileId made{};      // the file a move wrote, when known (ino 0: not known)
};

// How one copy treats its two sides: where it writes, what it takes of a
// symbolic link and what of the source's status it keeps.
struct Job;
class CopyTarget;
struct CopyWay {
    // A move's copy: the source's own name (a link as a link, a FIFO, device or
    // socket made anew even where it was named), everything of its status kept.
    bool move;
    // Opens the target once the source is open, with the mode a new file gets.
    Expected<std::unique_ptr<CopyTarget>> (*open)(const Job& j, int mode);
    // Makes a link or a node anew at the target.
    Expected<std::unique_ptr<CopyTarget>> (*make)(const Job& j);
};
// cp and lc write into the file the target name leads to; a move (mv across
// file systems) writes a complete new file and renames it over the name (a
// link there is replaced).
extern const CopyWay in_place;
extern const CopyWay replacing;

// What a copy's target (a file, or a directory a walk made) gets of its
// source's status: a move everything, a copy with -p mode, times and owner.
unsigned copy_keeps(const CopyWay& way);

// The copy of cp and lc, and the fallback of mv across file systems: its
// checks (status, backup or prompt, same file), then the data or the node
// written the way tells. `df` is shown in the trace only: 0 where the caller
// (mv) asks for the copy of a target it has already named.
CopyResult cp_file(const Request& r, int df, const CopyWay& way);

// cp, the operation: the copy in place.
Outcome cp(const Request& r);

// A walk entry's target: its own name in its target directory, with the path
// text that the trace and --verbose show (made only where they show it).
struct EntryTarget {
    explicit EntryTarget(const WalkEntry& e);
    EntryTarget(const EntryTarget&) = delete;
    EntryTarget& operator=(const EntryTarget&) = delete;
    std::string path;
    Entry at{};
};

// -n and -u on the lean way, where the name `to` is there: true where it is
// left alone (the full way's checks, asked of what the lean way has in hand:
// `src` is the source's status), false where the full way is to write over it.
struct Calls;
bool left_there(const Calls& c, const Entry& to, const struct stat& src);

// cp's lean way of a walk's entry (direct.h): a regular file copied into its
// target directory where no file has its name yet.
bool copy_entry(const WalkEntry& e);

// cp -r, ln -r and lc -r: each walked directory gets its target directory,
// made on the way, open to its owner alone (0700) while its entries come in;
// once they are in it gets its mode (the source's permission bits under the
// umask) and what `keep` selects of the status of the one it copies (they
// would change its times, its mode might bar them). A target directory that
// was there keeps its mode. Every entry goes to the dispatcher.
class TreeWalk : public WalkOps {
public:
    // `direct`: the operation's lean way for an entry (direct.h). Made
    // before any worker starts: it reads the umask.
    TreeWalk(unsigned keep, bool (*direct)(const WalkEntry&));
    std::unique_ptr<DirState> before(const WalkDir& d) override;
    bool direct(const WalkEntry& e, DirState*) override { return direct_(e); }
    void entry(const WalkEntry& e, DirState* state) override;
    void after(const WalkDir& d, DirState* state) override;
    bool after_waits() const override { return true; }       // the mode waits for every entry
    bool keeps_links() const override { return copylinks; }  // cp -d, -a: a link is copied, not walked

protected:
    // A directory of the walk: whether its target directory was made here.
    struct Made : DirState {
        bool made = false;
    };
    // Makes the target directory into `state`.
    void make(const WalkDir& d, Made& state);

    bool (*direct_)(const WalkEntry&);

private:
    unsigned keep_;
    mode_t mask_;  // the umask, for the modes of the directories made
};

}  // namespace tulk
