// Link and link-or-copy.
#pragma once
#include "driver/request.h"
#include "driver/walk.h"
#include "support/outcome.h"

namespace tulk {

Outcome ln(const Request& r);
Outcome lc(const Request& r);

// ln's lean way of a walk's entry (direct.h): a hard or symbolic link made
// where no such name is yet.
bool link_entry(const WalkEntry& e);
// lc's: the link, else (another file system) cp's lean copy.
bool link_or_copy_entry(const WalkEntry& e);

}  // namespace tulk
