// Random bytes dumped in a random layout and group size to /dev/null: no setting
// may write outside the line buffers.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "display/hexdump.h"

using namespace tulk;

namespace {

int null_fd() {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

int group_size(const uint8_t* p) {
    int32_t w;
    std::memcpy(&w, p, sizeof w);
    switch (w & 3) {
    case 0: return w;              // anything, extremes included
    case 1: return (w >> 2) % 20;  // the small sizes that make long lines
    case 2: return INT_MAX - (w >> 2 & 7);
    default: return INT_MIN + (w >> 2 & 7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    static const int layouts[] = {'1', '2', '3', 'H', 'h', 'V', 'v', 1, 2, 3, 0, 'x'};
    hex_fmt = layouts[data[0] % (sizeof layouts / sizeof layouts[0])];
    hex_word = group_size(data + 1);
    hex_base = data[5] & 1;
    const char* label = (data[5] & 2) ? "a-label-longer-than-nine" : nullptr;
    data += 6;
    size -= 6;
    if (size > 1024) size = 1024;
    if (size > 0) dmp_hexd(null_fd(), data, data + size - 1, label, data);
    hexout(null_fd(), static_cast<int>(size), static_cast<int>(size));

    hex_fmt = '3';
    hex_word = 8;
    hex_base = 0;
    return 0;
}
