// Dotted IPv4 addresses for trace lines.
#pragma once

namespace tulk {

const char* ipdot(const void* p);
const char* iphdot(const void* p);

}  // namespace tulk
