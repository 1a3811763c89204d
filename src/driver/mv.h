// Move: rename, else link and unlink, else copy and unlink.
#pragma once
#include "support/str.h"

namespace tulk {

int mv(const char* from, Str* tp);

} // namespace tulk
