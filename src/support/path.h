// The last field of a path.
#pragma once

namespace tulk {

// The text after the last sep in path (all of it without one); a separator of
// 128 or more is refused and the path comes back whole.
const char* lastfld(int sep, const char* path);
inline char* lastfld(int sep, char* path) {
    return const_cast<char*>(lastfld(sep, static_cast<const char*>(path)));
}

}  // namespace tulk
