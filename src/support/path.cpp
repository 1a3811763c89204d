// The last field of a path.
#include "support/path.h"

#include <cstring>

#include "trace/trace.h"

namespace tulk {

const char* lastfld(int sep, const char* path) {
    const auto c = static_cast<signed char>(sep & 0xFF);
    if (c < 0) {
        // A separator of 128 or more is refused; the path comes back whole.
        if (Vlvl >= 2)
            Vdmsg(&Vf, 2, "### lastfld called with sep=%08X.", static_cast<unsigned>(static_cast<int>(c)));
        return path;
    }
    if (c == 0) return path;  // the terminator is no separator
    const char* last = std::strrchr(path, c);
    return last != nullptr ? last + 1 : path;
}

}  // namespace tulk
