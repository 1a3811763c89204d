// Move: rename, else link and unlink, else copy and unlink.
#pragma once
#include "support/str.h"
#include "sys/entry.h"

namespace tulk {

int mv(const char* from, Str* tp);
int mv(const Entry& from, Str* tp, int tdir);

} // namespace tulk
