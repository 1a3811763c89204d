// The last field of a path.
#include "support/path.h"

#include "trace/trace.h"

namespace tulk {

const char* lastfld(int sep, const char* path) {
    const auto c = static_cast<signed char>(sep & 0xFF);
    if (c < 0) {
        // A separator of 128 or more is refused; the path comes back whole.
        if (Vlvl >= 2)
            Vdmsg(&Vf, 2, "### lastfld called with sep=%08X.",
                  static_cast<unsigned>(static_cast<int>(c)));
        return path;
    }
    const char* field = path;
    for (const char* p = path; *p != 0; ++p)
        if (*p == c) field = p + 1;
    return field;
}

} // namespace tulk
