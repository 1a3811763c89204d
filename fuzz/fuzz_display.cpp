// Random bytes and counts through the display routines, with varied group sizes:
// every result must stay inside its slot and be a terminated text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "display/dsp.h"

using namespace tulk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    dspxword = static_cast<int8_t>(data[0]);  // negative, zero and small sizes
    const int mode = data[1];
    data += 2;
    size -= 2;
    if (size > 4096) size = 4096;
    const int n = (mode & 1) ? -1 : static_cast<int>(size);

    // A counted call may see any bytes; a call up to NUL needs a terminated copy.
    char copy[4097];
    std::memcpy(copy, data, size);
    copy[size] = 0;

    const char* results[] = {dsps(copy, n), dspa(copy, n), dspx(copy, n)};
    for (const char* r : results)
        if (r != nullptr && std::strlen(r) > 511) __builtin_trap();
    (void)dsp(data[0]);

    dspxword = 4;
    return 0;
}
