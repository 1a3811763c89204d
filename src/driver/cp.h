// Copy: one source file to one target name.
#pragma once
#include <sys/types.h>

#include <memory>

#include "support/expected.h"
#include "support/str.h"
#include "sys/entry.h"

namespace tulk {

extern Str buffer;  // the one copy buffer of the run
extern int bufsiz;  // bytes asked for by each read

// What one copy came to. A caller that removes the source afterwards (mv)
// must do so only after `copied`: a declined or skipped copy leaves it in place.
enum class CopyOutcome {
    copied,    // the whole file was written to the target
    declined,  // the user answered no at the overwrite prompt
    failed,    // nothing or only part was copied; errno tells why
    skipped,   // source and target are one file: nothing to do
};

struct CopyResult {
    CopyOutcome outcome;
    int result;      // what cp returns: bytes written, 0, or -1
    dev_t dev = 0;   // the file a move wrote, when known (ino 0: not known)
    ino_t ino = 0;
};

int cp(const char* from, Str* tp, int df);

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

// cp with its outcome: the same steps, trace lines and exitstat. The source is
// an entry of a walk (or a path from the current directory); tdir is the
// directory that holds the target name's last field (AT_FDCWD: the name is a
// path from the current directory).
CopyResult cp_file(const Entry& from, Str* tp, int tdir, int df, const CopyWay& way);

} // namespace tulk
