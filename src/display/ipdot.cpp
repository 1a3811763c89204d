// Dotted decimal text of 4-byte IPv4 addresses, in a ring of 8 results.
#include "display/ipdot.h"

#include <cstdio>

#include "display/dsp.h"
#include "trace/trace.h"

namespace tulk {

namespace {

constexpr int ring_size = 8;
constexpr int slot_size = 385;

char ipdotb[ring_size * slot_size];
int ipdotn = 0;

const char* dotted(int a, int b, int c, int d) {
    ipdotn = (ipdotn + 1) % ring_size;
    char* slot = ipdotb + ipdotn * slot_size;
    std::snprintf(slot, slot_size, "%d.%d.%d.%d", a, b, c, d);
    return slot;
}

}  // namespace

const char* ipdot(const void* p) {
    if (p == nullptr) return m_null;
    const auto* b = static_cast<const unsigned char*>(p);
    return dotted(b[0], b[1], b[2], b[3]);
}

// Reads the bytes in the order of a little-endian host's 32-bit value.
const char* iphdot(const void* p) {
    if (p == nullptr) return m_null;
    const auto* b = static_cast<const unsigned char*>(p);
    const char* r = dotted(b[3], b[2], b[1], b[0]);
    if (Vlvl >= 2) Vdmsg(&Vf, 2, "ipdot: ### Warning, host byte order is unknown, using network order.");
    return r;
}

}  // namespace tulk
