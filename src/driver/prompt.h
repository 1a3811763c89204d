// The overwrite prompt.
#pragma once

namespace tulk {

// Asks "Overwrite path? " on standard output: 1 for an answer of yes, else 0.
int ia(const char* path);

}  // namespace tulk
