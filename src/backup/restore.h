// Restore of a file from its newest backup.
#pragma once
#include <sys/types.h>

#include "support/outcome.h"
#include "sys/entry.h"

namespace tulk {

struct Vframe;

// Restores the file named by e: namb is a writable copy of its path text, cut
// in place; every candidate is looked for in the entry's directory. Done also
// where no backup was found or the style is not handled.
Outcome rs(const Entry& e, char* namb);

// The restore of the entry `name` of the open directory `dir` (on device
// `dev`) the direct way: plain calls, no trace, no message, no state of the
// run written, so that any thread may take it. True when it is done: the file
// restored from its newest backup, or no backup found. False where it must go
// the full way (rs), which then finds nothing changed and reports: a backup or
// file that is a link or no regular file, one that may not be read or written,
// a full disk, backups on, -p. The run's settings it reads are settled first
// by rs_direct_prepare(), before any thread calls it.
bool rs_direct(int dir, const char* name, dev_t dev);
void rs_direct_prepare();

// The restore's naming, apart from the disk. The next name the search tries after `name`:
// name, style character and suffix, or a "#" in front of the last field; into buf of
// bpnamesize bytes. Returns 0, or -1 for a style the restore can't handle.
int rsname(char* buf, int size, const char* name, const Vframe* frame);
// Cuts the backup decoration of the current style off `name` in place (f-- to f, f.bak to f,
// dir/##f to dir/f). Returns 0, or -1 for a style the restore can't handle.
int rscut(char* name, const Vframe* frame);

}  // namespace tulk
