// Path checks and target names.
#pragma once
#include "support/str.h"

namespace tulk {

int isadir(const char* path);
int isafile(const char* path);
int mt(const char* from, Str* tp);

// Outside text made printable for a trace line; "" if no display could be made.
const char* shown(const char* s);

} // namespace tulk
