// The environment as the trace package reads it.
#pragma once

namespace tulk {

// The value of the variable name, with underscores in either name not counted
// (D_c_p finds D_cp); null when there is none.
char* d_findenv(const char* name);
// getenv with its trace lines.
char* d_getenv(const char* name);

}  // namespace tulk
