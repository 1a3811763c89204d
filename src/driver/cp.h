// Copy: one source file to one target name.
#pragma once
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
    int result;  // what cp returns: bytes written, 0, or -1
};

int cp(const char* from, Str* tp, int df);

// cp with its outcome: the same steps, trace lines and exitstat. The source is
// an entry of a walk (or a path from the current directory); tdir is the
// directory that holds the target name's last field (AT_FDCWD: the name is a
// path from the current directory).
CopyResult cp_file(const Entry& from, Str* tp, int tdir, int df);

} // namespace tulk
