// Link and link-or-copy.
#pragma once
#include "driver/request.h"
#include "support/outcome.h"

namespace tulk {

Outcome ln(const Request& r);
Outcome lc(const Request& r);

}  // namespace tulk
