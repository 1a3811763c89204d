// Decodes the input into chunk-manager operations (allocations, releases,
// donations, resizes, bad releases) and checks the lists against a reference
// model after every one; a violation traps. Each input starts from empty lists
// and hands every block back at its end, so nothing grows across inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mem/chunkmodel.h"
#include "mem/chunk.h"

namespace {

// Bounds per input: operations, and the bytes one allocation may ask for.
constexpr std::size_t kMaxOps = 300;
constexpr int kMaxSize = 6000;

struct Reader {
    const uint8_t* p;
    std::size_t n;
    unsigned byte() { return n ? (--n, *p++) : 0u; }
    unsigned word() { return byte() | byte() << 8; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in{data, size};
    constexpr int mults[] = {1, 2, 5, 16};
    constexpr int minsizes[] = {1024, 0, 100, 4096};
    constexpr int aligns[] = {0, 1, 2, 4, 8, 16, 32, 64, 256, 4096, 3, 24};
    unsigned setup = in.byte();
    tulk::memminsize = minsizes[setup >> 2 & 3];
    {
        chunkmodel::Model m(mults[setup & 3]);
        for (std::size_t op = 0; op < kMaxOps && in.n; ++op) {
            std::string err;
            unsigned code = in.byte();
            auto fill = static_cast<unsigned char>(code);
            switch (code % 6) {
            case 0:
            case 1: err = m.alloc(1 + int(in.word() % kMaxSize), aligns[in.byte() % 12], fill); break;
            case 2: err = m.release(in.word()); break;
            case 3:
                if (code & 8) err = m.donate_beside(in.byte(), code & 16, 1 + int(in.word() % 700));
                else err = m.donate(in.word() * 2, 1 + int(in.word() % 700));
                break;
            case 4: err = m.resize(in.word(), 1 + int(in.word() % kMaxSize), fill); break;
            default: err = m.badrelease(in.word(), code & 8); break;
            }
            if (!err.empty()) {
                std::fprintf(stderr, "chunk manager: %s (operation %zu)\n", err.c_str(), op);
                __builtin_trap();
            }
        }
    }
    chunkmodel::Model::reset();
    tulk::memminsize = 1024;
    return 0;
}
