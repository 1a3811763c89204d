// The program's name, as problem lines show it; set by the trace start-up.
#pragma once

namespace tulk {

extern const char* pname;     // last path field of argv[0]
extern const char* progname;  // argv[0] as given

}  // namespace tulk
