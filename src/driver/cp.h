// Copy: one source file to one target name.
#pragma once
#include <sys/types.h>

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

// cp with its outcome: the same steps, trace lines and exitstat. The source is
// an entry of a walk (or a path from the current directory); tdir is the
// directory that holds the target name's last field (AT_FDCWD: the name is a
// path from the current directory).
// How the target is written: cp writes into the file the name leads to; a move
// writes a complete new file and renames it over the name (a link there is
// replaced), keeps everything of the source's status, and makes links, FIFOs,
// devices and sockets anew as what they are.
enum class CopyHow { in_place, replace };

CopyResult cp_file(const Entry& from, Str* tp, int tdir, int df, CopyHow how);

} // namespace tulk
