// Move: rename, else link and unlink, else copy and unlink.
#pragma once
#include <string>
#include <vector>

#include "support/str.h"
#include "sys/entry.h"

namespace tulk {

int mv(const char* from, Str* tp);
int mv(const Entry& from, Str* tp, int tdir);

// Set by a walk while it moves a directory's entries: the names whose data a
// move copied to another file system, whose removal waits until the whole
// directory is handed on. The file system removes them together far faster
// than one at a time between the copies. Null outside a walk: the source goes
// at once. Either way it goes only after its target is whole.
extern std::vector<std::string>* mv_later;

} // namespace tulk
