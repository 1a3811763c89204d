// The program's name, as problem lines show it.
#include "trace/progname.h"

namespace tulk {

const char* pname = "unknown";
const char* progname = "unknown";

}  // namespace tulk
