// The directory walk of the option r.
#pragma once
#include "support/str.h"

namespace tulk {

int dr(const char* path, Str* tp);

// The operations that change the tree (mv, rm, bp, rs) hand a symbolic link on
// as it is, given or met in a walk, and never walk through it: rm -r must not
// empty a directory elsewhere.
bool keeps_links();

} // namespace tulk
