// The chunk manager: allocation, release with merging, donations, resizing,
// checks, dump lines, and a seeded random run against a reference model.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "common/trace_capture.h"
#include "mem/chunk.h"
#include "mem/chunkmodel.h"
#include "trace/trace.h"

using namespace tulk;

namespace {

std::uintptr_t ad(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Takes a snapshot of header pointers in list order. The default argument is read afresh at each
// call, so listed() shows the current chunklist; an empty list gives an empty vector. A snapshot
// taken before a merge can still name headers that have since left the list.
std::vector<chunk*> listed(chunk* l = chunklist) {
    std::vector<chunk*> v;
    for (; l; l = l->next) v.push_back(l);
    return v;
}

bool allzero(const void* p, std::size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Donated memory for the tests; aligned so that offsets set the alignment.
alignas(64) unsigned char pool[4096];

// Formats with the same VPTR and Vaddr macros the expected trace lines need, so the comparisons
// don't hard-code a pointer width.
std::string hex(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, VPTR, Vaddr(p));
    return b;
}

}  // namespace

// ---- allocation ----

TEST(ChunkAlloc, FirstRequestTakesA2040ByteBlockSplit48And1992) {
    // The chunk counts below hold only if chunklist is empty when the test starts. The block
    // yields 2040 usable bytes: 48 handed out from the front and 1992 left as a second, free
    // chunk.
    auto* p = static_cast<char*>(getachunk(48, 8, "openfile"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ad(p) % 8, 0u);
    auto v = listed();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->addr, p);
    EXPECT_EQ(v[0]->size, 48u);
    EXPECT_EQ(v[0]->flags, unsigned(CH_ALLOC));
    EXPECT_EQ(v[0]->algn, 8);
    EXPECT_STREQ(v[0]->desc, "openfile");
    EXPECT_EQ(v[1]->addr, p + 48);
    EXPECT_EQ(v[1]->size, 1992u);
    EXPECT_EQ(v[1]->flags, unsigned(CH_FREE));
    EXPECT_TRUE(allzero(p, 48));
}

TEST(ChunkAlloc, LaterRequestsComeFromTheRemainderUntilItIsTooSmall) {
    auto* a = static_cast<char*>(getachunk(48, 8, "openfile"));
    auto* b = static_cast<char*>(getachunk(48, 8, "openfile"));
    ASSERT_NE(b, nullptr);
    // The free chunk is cut from its front, so the second area starts right where the first ends,
    // and the remainder shrinks from 1992 to 1944.
    EXPECT_EQ(b, a + 48);
    auto v = listed();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2]->addr, a + 96);
    EXPECT_EQ(v[2]->size, 1944u);

    // 3000 bytes do not fit the 1944 left: a new block of 3064 bytes.
    auto* c = static_cast<char*>(getachunk(3000, 8, "big"));
    ASSERT_NE(c, nullptr);
    chunk* h = hdrchunk(c);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, 3000u);
    ASSERT_NE(h->next, nullptr);
    EXPECT_EQ(h->next->addr, c + 3000);
    // 3000 bytes handed out plus a free tail of 64 make up the 3064-byte block.
    EXPECT_EQ(h->size + h->next->size, 3064u);
    // The older remainder must stay as it was: a request too large for it neither uses it up nor
    // resizes it.
    EXPECT_EQ(hdrchunk(a + 96)->size, 1944u);
}

TEST(ChunkAlloc, SmallRequestIsRoundedToTheAlignmentAndZeroedOnReuse) {
    auto* a = static_cast<char*>(getachunk(40, 8, "dirty"));
    std::memset(a, 0xAA, 40);
    // Releasing the 40 bytes joins them to the 2000 free bytes behind, hence 2040. The 0xAA bytes
    // are still at the front for the next request to meet.
    ASSERT_EQ(relchunk(a, "dirty"), 2040);
    auto* p = static_cast<char*>(getachunk(10, 8, "small"));
    ASSERT_EQ(p, a);
    EXPECT_EQ(hdrchunk(p)->size, 16u);
    // Checks 16 bytes rather than the 10 asked for: the padding added by rounding up to the
    // alignment must be cleared as well.
    EXPECT_TRUE(allzero(p, 16));
}

TEST(ChunkAlloc, MisalignedFreeChunkLeavesItsLeadFree) {
    // The area runs from pool + 4 to pool + 204. The first address in it that is a multiple of 8
    // is pool + 8, so 4 bytes are left in front, 16 are handed out up to pool + 24, and 180
    // remain.
    ASSERT_EQ(freechunk(pool + 4, 200, "pool"), 200);
    auto* p = static_cast<unsigned char*>(getachunk(16, 8, "x"));
    ASSERT_EQ(p, pool + 8);
    auto v = listed();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->addr, reinterpret_cast<char*>(pool + 4));
    EXPECT_EQ(v[0]->size, 4u);
    EXPECT_EQ(v[0]->flags, unsigned(CH_FREE));
    EXPECT_EQ(v[1]->size, 16u);
    EXPECT_EQ(v[2]->addr, reinterpret_cast<char*>(pool + 24));
    EXPECT_EQ(v[2]->size, 180u);
}

TEST(ChunkAlloc, AlignmentBeyondTheAllocatorsIsHonouredForNewBlocks) {
    // The model checks the alignment, the exact size, and that every block is
    // still listed whole: the leads cut off for alignment stay free.
    chunkmodel::Model m(1);
    // An empty string from the model means no mismatch. The values 3 and 24 are not powers of two,
    // so rounding by bit mask would fail here.
    for (int align : {32, 64, 256, 4096, 4096, 3, 24}) EXPECT_EQ(m.alloc(2039, align, 1), "") << align;
}

TEST(ChunkAlloc, DescriptionIsCutTo15CharactersAndNullIsUnnamed) {
    auto* p = getachunk(8, 8, "abcdefghijklmnopqrst");
    // Fifteen characters are kept, up to the "o"; the rest of the name is dropped without refusing
    // the request.
    EXPECT_STREQ(hdrchunk(p)->desc, "abcdefghijklmno");
    auto* q = getachunk(8, 0, nullptr);
    EXPECT_STREQ(hdrchunk(q)->desc, "[unnamed]");
    // An alignment of 0 selects the default, and the header records the value actually used, not
    // the 0.
    EXPECT_EQ(hdrchunk(q)->algn, memalignsize);
}

TEST(ChunkAlloc, SizeZeroOrNegativeOrHugeIsRefused) {
    struct Case {
        int size, align, err;
    } cases[] = {{0, 8, EINVAL}, {-5, 8, EINVAL}, {INT32_MAX, 8, ENOMEM}, {100, INT32_MAX, ENOMEM}};
    for (auto [size, align, err] : cases) {
        // errno is cleared for each case, so that a value left by the case before can't pass for
        // this one's.
        errno = 0;
        EXPECT_EQ(getachunk(size, align, "bad"), nullptr) << size;
        EXPECT_EQ(errno, err) << size;
    }
    // A refused request must leave nothing behind, not even a chunk without memory.
    EXPECT_EQ(chunklist, nullptr);
}

TEST(ChunkAlloc, BlockThatCannotBeAllocatedLeavesTheListAndKeepsItsHeader) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not fail softly under an address-space limit";
#else
    auto* a = getachunk(48, 8, "a");
    ASSERT_NE(a, nullptr);
    // Cap the address space a little above what the process uses now.
    long pages = 0;
    // The first field of statm is the total size of the address space in pages. If it can't be
    // read, pages stays 0 and the assertion below ends the test before any limit is set.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    ASSERT_GT(pages, 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit low = old;
    // 64 MiB of headroom lets ordinary small allocations go on, while the 1 GiB request below
    // cannot fit. Only the soft limit is lowered, so the process may raise it again afterwards.
    low.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (64u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
    errno = 0;
    void* p = getachunk(1 << 30, 8, "huge");
    // errno is saved at once because setrlimit may change it, and the old limit is put back before
    // any check runs, since reporting a failure may itself need memory.
    int e = errno;
    setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(e, ENOMEM);
    // The list still holds just the 48-byte area and its remainder; the header meant for the
    // failed block is no longer on it.
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(listed(freechunks).size(), 1u);  // the unused header, kept for reuse
    EXPECT_NE(getachunk(48, 8, "b"), nullptr);
    // Splitting the remainder for "b" needs one more header and takes the spare one, which empties
    // freechunks.
    EXPECT_EQ(freechunks, nullptr);
#endif
}

TEST(ChunkAlloc, NewBlocksFillWholeKilobytesLess8) {
    struct Case {
        int minsize;
        uint32_t need, size;
    } cases[] = {{1024, 1, 2040}, {1024, 2040, 2040}, {1024, 2041, 3064}, {1024, 3000, 3064}, {0, 1, 1016}};
    // The sizes fit this rule: take the larger of need and minsize, add 8, round up to 1024,
    // subtract 8. For 2041 that is 2049, then 3072, then 3064; for 2040 it is exactly 2048, so the
    // block stays at 2040.
    for (auto [minsize, need, size] : cases) {
        memminsize = minsize;
        chunk* h = newchunk(need, "blk");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->size, size) << need;
        EXPECT_EQ(h->flags, unsigned(CH_FREE | CH_MALLOC));
        // The new chunk can already be found by its address, so newchunk has entered it in the
        // list itself.
        EXPECT_EQ(hdrchunk(h->addr), h);
    }
}

TEST(ChunkAlloc, MemAlignRoundsUpAtPointerWidth) {
    struct Case {
        std::uintptr_t x, a, r;
    } cases[] = {{0, 8, 0}, {1, 8, 8}, {8, 8, 8}, {10, 3, 12}, {2041 + 8, 1024, 3072}};
    // The pair 10 and 3 giving 12 shows that the alignment need not be a power of two.
    for (auto [x, a, r] : cases) EXPECT_EQ(MemAlign(x, a), r) << x << "/" << a;
    if constexpr (sizeof(std::uintptr_t) == 8) {
        // Both values go wrong in 32-bit arithmetic: the first would lose its top bit, and the
        // second would wrap to 0 instead of carrying into bit 32.
        EXPECT_EQ(MemAlign(0x100000001u, 8), 0x100000008u);
        EXPECT_EQ(MemAlign(0xFFFFFFF9u, 16), 0x100000000u);
    }
}

TEST(ChunkAlloc, HeadersComeInBlocksOfMultchunksInAddressOrder) {
    multchunks = 4;
    chunk* h = getheader("t");
    ASSERT_NE(h, nullptr);
    // One header of the four goes to the caller and the other three wait on freechunks, linked in
    // ascending order.
    auto spare = listed(freechunks);
    ASSERT_EQ(spare.size(), 3u);
    EXPECT_EQ(spare[0], h + 1);
    EXPECT_EQ(spare[1], h + 2);
    EXPECT_EQ(spare[2], h + 3);
    EXPECT_EQ(spare[2]->next, nullptr);
}

TEST(ChunkAlloc, AddchunkKeepsTheListSortedAtHeadMiddleAndTail) {
    char area[64];
    auto add = [&](int off) {
        chunk* c = getheader("t");
        c->addr = area + off;
        c->size = 8;
        addchunk(c, "t");
    };
    // The offsets arrive out of order on purpose. The chunks at 48 and 56 touch, yet all five stay
    // separate below: addchunk only sorts, and merging is left to other functions.
    add(16);
    add(48);
    add(0);   // below all: the head
    add(56);  // above all: the tail
    add(32);  // between
    std::vector<char*> order;
    for (chunk* q : listed()) order.push_back(q->addr);
    EXPECT_EQ(order, (std::vector<char*>{area, area + 16, area + 32, area + 48, area + 56}));
}

// ---- release and merge ----

TEST(ChunkRelease, TwoTouchingAreasBecomeOneFreeChunk) {
    auto* a = static_cast<char*>(getachunk(48, 8, "a"));
    auto* b = static_cast<char*>(getachunk(48, 8, "b"));
    // Only a itself is free so far, because its neighbour b is still handed out; the result is the
    // size of the joined chunk, here 48.
    EXPECT_EQ(relchunk(a, "a"), 48);
    // b joins a before it and the free remainder after it: the whole block.
    EXPECT_EQ(relchunk(b, "b"), 2040);
    auto v = listed();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->addr, a);
    EXPECT_EQ(v[0]->flags, unsigned(CH_FREE));
    // Three chunks became one, so two headers are now spare.
    EXPECT_EQ(listed(freechunks).size(), 2u);
}

TEST(ChunkRelease, AreaBetweenTwoFreeChunksJoinsAllThree) {
    auto* a = static_cast<char*>(getachunk(48, 8, "a"));
    auto* b = static_cast<char*>(getachunk(48, 8, "b"));
    auto* c = static_cast<char*>(getachunk(48, 8, "c"));
    ASSERT_NE(getachunk(48, 8, "d"), nullptr);  // keeps c off the remainder
    EXPECT_EQ(relchunk(a, "a"), 48);
    EXPECT_EQ(relchunk(c, "c"), 48);
    EXPECT_EQ(relchunk(b, "b"), 144);
    // The joined 144 bytes, the area of d and the free remainder.
    EXPECT_EQ(listed().size(), 3u);
    EXPECT_EQ(hdrchunk(a)->size, 144u);
}

TEST(ChunkRelease, JoinedSizeBeyondIntIsReportedAsIntMax) {
    // The donation is only recorded, never touched: it may lie past the block.
    auto* a = static_cast<char*>(getachunk(2040, 8, "whole"));
    // 2040 bytes use up the block exactly, so no free remainder lies between it and the donation
    // that follows.
    ASSERT_EQ(hdrchunk(a)->size, 2040u);
    ASSERT_EQ(freechunk(a + 2040, INT32_MAX, "far"), INT32_MAX);
    EXPECT_EQ(relchunk(a, "whole"), INT32_MAX);
    // The sum is 2147485687, which fits the unsigned 32-bit size field but not the int that
    // relchunk returns. The header keeps the true size while the return value is capped.
    EXPECT_EQ(hdrchunk(a)->size, 2040u + uint32_t(INT32_MAX));
}

TEST(ChunkRelease, MergedHeadersAreReusedBeforeNewOnes) {
    auto* a = getachunk(48, 8, "a");
    relchunk(a, "a");
    chunk* spare = freechunks;
    ASSERT_NE(spare, nullptr);
    getachunk(48, 8, "again");  // splits the block again: takes the spare header
    EXPECT_EQ(freechunks, nullptr);
    // The second chunk listed is the new remainder, and it sits in the very header that the merge
    // gave up.
    EXPECT_EQ(listed()[1], spare);
}

TEST(ChunkRelease, AddressThatStartsNoChunkIsClassifiedAndMostlyRecorded) {
    auto* a = static_cast<char*>(getachunk(48, 8, "a"));
    int local = 0;
    struct Case {
        void* addr;
        int err;
        bool recorded;
    } cases[] = {{a + 8, EINVAL, false}, {a + 100, EFAULT, false}, {&local, ENOMEM, true}};
    // a + 8 lies inside the handed-out area, a + 100 in the free remainder that starts at a + 48,
    // and the local variable in no chunk at all. Only the last is put on badchunks, at its head.
    for (auto [addr, err, recorded] : cases) {
        std::size_t bad = listed(badchunks).size();
        EXPECT_EQ(relchunk(addr, "bad"), 0);
        // errno needs no clearing in this loop, because neighbouring cases expect different
        // values.
        EXPECT_EQ(errno, err);
        EXPECT_EQ(listed(badchunks).size(), bad + (recorded ? 1 : 0));
        if (recorded) {
            EXPECT_EQ(badchunks->addr, static_cast<char*>(addr));
        }
    }
    EXPECT_EQ(hdrchunk(a)->flags, unsigned(CH_ALLOC));
    EXPECT_EQ(relchunk(nullptr, "null"), 0);
}

TEST(ChunkRelease, ChkchunkClassifiesByTheChunkHoldingTheAddress) {
    ASSERT_EQ(freechunk(pool, 64, "pool"), 64);
    ASSERT_EQ(freechunk(pool + 128, 64, "pool"), 64);
    // The first chunk is split into a 32-byte area and 32 free bytes, which gives the table one
    // handed-out chunk, two free ones and a 64-byte gap.
    auto* p = static_cast<unsigned char*>(getachunk(32, 8, "a"));
    ASSERT_EQ(p, pool);
    struct Case {
        const void* addr;
        int result, err;
        const unsigned char* found;
    } cases[] = {
        {pool, 0, 0, pool},                 // start of a handed-out area
        {pool + 31, 2, EINVAL, pool},       // inside it
        {pool + 32, 1, EFAULT, pool + 32},  // a free chunk's start
        {pool + 63, 1, EFAULT, pool + 32},
        {pool + 64, -1, ENOMEM, nullptr},                              // the gap
        {pool + 192, -1, ENOMEM, nullptr},                             // just past the last chunk
        {reinterpret_cast<void*>(ad(pool) - 1), -1, ENOMEM, nullptr},  // below every chunk
    };
    for (auto [addr, result, err, found] : cases) {
        // The first case expects errno to stay 0, so it must be cleared before each call.
        errno = 0;
        EXPECT_EQ(chkchunk(addr, nullptr), result) << ad(addr) - ad(pool);
        EXPECT_EQ(errno, err) << ad(addr) - ad(pool);
        // chkchunk leaves the chunk it found in the global chkchp, and null there when no chunk
        // holds the address.
        EXPECT_EQ(chkchp ? reinterpret_cast<unsigned char*>(chkchp->addr) : nullptr, found);
    }
}

TEST(ChunkRelease, MrgchunkRefusesChunksThatDoNotTouch) {
    ASSERT_EQ(freechunk(pool, 64, "pool"), 64);
    ASSERT_EQ(freechunk(pool + 128, 64, "pool"), 64);
    // The first chunk ends at pool + 64 and the next begins at pool + 128. Joining them would
    // claim 64 bytes that were never donated.
    EXPECT_EQ(mrgchunk(chunklist, "x"), nullptr);
    EXPECT_EQ(mrgchunk(chunklist->next, "x"), nullptr);  // last: no successor
    EXPECT_EQ(mrgchunk(nullptr, "x"), nullptr);
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(chunklist->size, 64u);
}

// ---- donations ----

TEST(ChunkDonate, AreaTouchingAFreeChunkExtendsItOtherwiseIsNew) {
    ASSERT_EQ(freechunk(pool + 64, 64, "pool"), 64);
    // freechunk returns the size of the donation itself, not of the joined chunk as relchunk does:
    // 32 here, although the free chunk is now 96 bytes long.
    EXPECT_EQ(freechunk(pool + 32, 32, "before"), 32);  // prepended
    EXPECT_EQ(freechunk(pool + 128, 32, "after"), 32);  // appended
    auto v = listed();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->addr, reinterpret_cast<char*>(pool + 32));
    EXPECT_EQ(v[0]->size, 128u);

    // Handed out whole, the chunk no longer grows: the next donation is new.
    ASSERT_EQ(getachunk(128, 8, "all"), pool + 32);
    // The donation touches the chunk that ends at pool + 160, but that one is handed out. Joining
    // them would change the size of an area in use.
    EXPECT_EQ(freechunk(pool + 160, 32, "next"), 32);
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(hdrchunk(pool + 32)->size, 128u);
}

TEST(ChunkDonate, OverlapsZeroAndWrapAroundAreRefusedWithEinval) {
    // The chunk covers pool + 64 up to, but not including, pool + 96. The 17 bytes from pool + 48
    // therefore reach just its first byte, and the 4 from pool + 95 start on its last.
    ASSERT_EQ(freechunk(pool + 64, 32, "pool"), 32);
    struct Case {
        void* addr;
        int size;
    } cases[] = {
        {pool + 32, 128},  // wholly around the chunk
        {pool + 80, 8},    // inside it
        {pool + 48, 17},   // over its first byte
        {pool + 95, 4},    // over its last byte
        {pool, 0},        {pool, -8}, {reinterpret_cast<void*>(UINTPTR_MAX - 4), 16},
    };
    for (auto [addr, size] : cases) {
        errno = 0;
        EXPECT_EQ(freechunk(addr, size, "bad"), 0) << ad(addr) - ad(pool) << "+" << size;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(freechunk(nullptr, 8, "null"), 0);
    auto v = listed();
    // After all the refusals the list still holds the one chunk at its old size.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->size, 32u);
}

// ---- resize ----

TEST(ChunkResize, ShrinkKeepsTheAddressAndFreesTheTail) {
    auto* p = static_cast<char*>(getachunk(100, 8, "a"));
    // Without this fence the freed tail would touch the free remainder and could merge with it,
    // and its size could not be checked alone.
    ASSERT_NE(getachunk(8, 8, "fence"), nullptr);
    std::memcpy(p, "keep", 4);
    EXPECT_EQ(sizchunk(p, 0, 40, "a"), p);
    EXPECT_EQ(hdrchunk(p)->size, 40u);
    chunk* tail = hdrchunk(p + 40);
    ASSERT_NE(tail, nullptr);
    // 100 bytes were rounded up to 104, so cutting down to 40 frees 64, not 60.
    EXPECT_EQ(tail->size, 64u);
    EXPECT_EQ(tail->flags, unsigned(CH_FREE));
    EXPECT_EQ(std::memcmp(p, "keep", 4), 0);
}

TEST(ChunkResize, GrowIntoAFreeNeighbourKeepsTheAddress) {
    auto* p = static_cast<char*>(getachunk(48, 8, "a"));
    std::memset(p, 'x', 48);
    EXPECT_EQ(sizchunk(p, 48, 200, "a"), p);
    EXPECT_EQ(hdrchunk(p)->size, 200u);
    // The area and the remainder together still make 2040: 200 plus 1840.
    EXPECT_EQ(hdrchunk(p + 200)->size, 1840u);
    EXPECT_EQ(std::string(p, 48), std::string(48, 'x'));
}

TEST(ChunkResize, GrowWithoutRoomMovesACopyAndKeepsTheOldArea) {
    auto* p = static_cast<char*>(getachunk(48, 8, "a"));
    ASSERT_NE(getachunk(48, 8, "b"), nullptr);
    std::memset(p, 'y', 48);
    auto* r = static_cast<char*>(sizchunk(p, 12, 100, "a"));  // a wrong old size is only noted
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, p);
    // All 48 bytes are copied although the caller gave 12 as the old size; the amount comes from
    // the chunk, not from the argument.
    EXPECT_EQ(std::string(r, 48), std::string(48, 'y'));
    EXPECT_TRUE(allzero(r + 48, 56));
    // The old area stays handed out after a move, so the caller still has to release it.
    EXPECT_EQ(hdrchunk(p)->flags, unsigned(CH_ALLOC));
    EXPECT_EQ(hdrchunk(r)->size, 104u);
}

TEST(ChunkResize, UnknownFreeOrZeroSizedRequestsAreRefused) {
    auto* p = static_cast<char*>(getachunk(48, 8, "a"));
    EXPECT_EQ(sizchunk(p + 8, 0, 100, "inner"), nullptr);
    EXPECT_EQ(sizchunk(p + 48, 0, 100, "free"), nullptr);  // the free remainder
    EXPECT_EQ(sizchunk(p, 0, 0, "zero"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hdrchunk(p)->size, 48u);
    // A refused resize changes nothing: the area and its remainder are as they were.
    EXPECT_EQ(listed().size(), 2u);
}

// ---- trace and dump lines ----

TEST(ChunkTrace, DumpLineShowsFullAddressesFlagsAndDescription) {
    auto* p = static_cast<char*>(getachunk(48, 8, "openfile"));
    chunk* h = hdrchunk(p);
    // The capture opens after the allocation, so that its text holds the two dump lines and
    // nothing from getachunk.
    testsup::TraceCapture cap;
    dmpchunk(h, nullptr);
    dmpchunk(h->next, nullptr);
    // Sizes appear in hex and then decimal: 0030 is 48 and 07C8 is 1992. The free remainder's line
    // shows neither alignment nor description, and its next is the null pointer.
    std::string want = "Chunk " + hex(h) + " next=" + hex(h->next) + " addr=" + hex(p) +
                       " size=0030=48 algn=8 alloc <\"openfile\">\n" + "Chunk " + hex(h->next) +
                       " next=" + hex(nullptr) + " addr=" + hex(p + 48) + " size=07C8=1992 free\n";
    EXPECT_EQ(cap.text(), want);
}

TEST(ChunkTrace, DumpLineOfTheLongestDescriptionIsWhole) {
    chunk h{};
    // The header was zeroed above and only 15 bytes are set, so the description keeps its
    // terminator. The hex comes in groups of four bytes, with three in the last.
    std::memset(h.desc, 0x1B, 15);  // shown in hex: the longest form
    // The lowest int has the longest decimal form, and with all three flags set below the line is
    // as long as these fields can make it.
    h.algn = INT32_MIN;
    h.flags = CH_FREE | CH_ALLOC | CH_MALLOC;
    testsup::TraceCapture cap;
    dmpchunk(&h, nullptr);
    std::string line = cap.text();
    EXPECT_NE(line.find(" algn=-2147483648 free alloc malloc <1B1B1B1B 1B1B1B1B 1B1B1B1B 1B1B1B>\n"),
              std::string::npos)
        << line;
}

TEST(ChunkTrace, AllocationLinesAreGatedByTheMemoryLetter) {
    {
        // The inner braces end this capture before the second one opens, so the two runs don't
        // share any text.
        testsup::TraceCapture cap(9);  // the general level does not open them
        testsup::set_letter('M', 6);
        getachunk(48, 8, "quiet");
        EXPECT_EQ(cap.text().find("Give"), std::string::npos);
    }
    testsup::TraceCapture cap;
    // Level 7 for the letter M is where the allocation lines begin; at 6, above, they were absent.
    testsup::set_letter('M', 7);
    auto* p = getachunk(48, 8, "loud");
    std::string t = cap.text();
    EXPECT_NE(
        t.find("getachunk:\tGive " + hex(hdrchunk(p)) + "=[" + hex(p) + ":0030=48] (wanted 48 for loud)"),
        std::string::npos)
        << t;
    EXPECT_NE(t.find("getachunk:\tReturned " + hex(p) + " size 48 for loud e=0."), std::string::npos) << t;
}

// ---- a random run against the model ----

class ChunkRandom : public ::testing::TestWithParam<int> {};

// Each step does one random operation through the model, which returns an empty string or a
// description of what went wrong. The test parameter goes to the model and also shifts the seed.
TEST_P(ChunkRandom, ListStaysSortedAndAreasKeepTheirBytes) {
    chunkmodel::Model m(GetParam());
    // A fixed seed gives the same sequence of draws on every run, so a step number in a failure
    // message can be reached again.
    std::mt19937 rng(20240611u + unsigned(GetParam()));
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    constexpr int aligns[] = {0, 1, 2, 4, 8, 16, 64, 256};
    for (int step = 0; step < 3000; ++step) {
        std::string err;
        unsigned op = pick(20);
        auto fill = static_cast<unsigned char>(rng());
        // Of the 20 values, 8 allocate, 5 release, 2 donate, 4 resize and 1 makes a bad release.
        // With no area held there is nothing to release or resize, so the step allocates whatever
        // was drawn.
        if (op < 8 || m.areas() == 0) {
            // About one request in ten may reach 5000 bytes, beyond the 2040 of an ordinary block;
            // the others stay within 200 and mostly split what is already free.
            int size = pick(10) == 0 ? 1 + int(pick(5000)) : 1 + int(pick(200));
            err = m.alloc(size, aligns[pick(8)], fill);
        } else if (op < 13) {
            err = m.release(rng());
        } else if (op < 15) {
            // Half of the donations right beside earlier ones, so that they touch.
            if (pick(2)) err = m.donate(pick(chunkmodel::kArena), 1 + int(pick(600)));
            else err = m.donate_beside(rng(), pick(2), 1 + int(pick(300)));
        } else if (op < 19) {
            // One resize value in four may ask for up to 4000 bytes, which often can't be met in
            // place; the others stay within 300.
            err = m.resize(rng(), 1 + int(pick(op == 18 ? 4000 : 300)), fill);
        } else {
            err = m.badrelease(rng(), pick(2) == 0);
        }
        // Stops at the first mismatch, since later steps would build on a list or model that is
        // already wrong.
        ASSERT_EQ(err, "") << "step " << step << " op " << op;
    }
}

// Runs the sequence with headers obtained one at a time and five at a time, so that both an empty
// and a stocked freechunks list are met.
INSTANTIATE_TEST_SUITE_P(HeadersPerBlock, ChunkRandom, ::testing::Values(1, 5));
