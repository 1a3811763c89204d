// Link and link-or-copy.
#pragma once
#include "support/str.h"

namespace tulk {

int ln(const char* from, Str* tp);
int lc(const char* from, Str* tp, int df);

} // namespace tulk
