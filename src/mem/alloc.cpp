// The chunk list: headers, blocks, insertion, splitting, first-fit allocation and dumps.
#include "mem/chunk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "display/dsp.h"
#include "mem/internal.h"
#include "support/errs.h"
#include "sys/fdcall.h"
#include "sys/memcall.h"
#include "trace/progname.h"
#include "trace/trace.h"

namespace tulk {

chunk* chunklist = nullptr;
chunk* freechunks = nullptr;
int multchunks = 1;
int memalignsize = 8;
int memminsize = 1024;
const std::uintptr_t maxaddr = UINTPTR_MAX;
chunk* chkchp = nullptr;
chunk* badchunks = nullptr;

namespace {

// The largest amount one request may ask for: its block, rounded up to whole
// kilobytes, plus the zero byte d_malloc adds, must still fit an int.
constexpr std::uintptr_t max_need = INT_MAX - 2048;

// Alignment every block from d_malloc has without further help.
constexpr std::uintptr_t malloc_align = alignof(std::max_align_t);

// Most headers one header block may hold (its byte count must fit an int).
constexpr int max_headers = static_cast<int>((INT_MAX - 1) / sizeof(chunk));

// Longest text dsps makes, and so the longest dump line dmpchunk can build.
constexpr std::size_t dsp_max = 510;
constexpr std::size_t dump_line = sizeof "Chunk  next= addr= size==" - 1 + 3 * 16 + 8 + 10 + sizeof " algn=" -
                                  1 + 11 + sizeof " free alloc malloc" - 1 + sizeof " <>\n" - 1 + dsp_max + 1;

// Splits the lead off q so that the rest starts at the next multiple of align.
// Returns the aligned part, or null when the lead could not be split off.
chunk* alignfront(chunk* q, std::uintptr_t align, const char* desc, Vframe* f) {
    std::uintptr_t a = MemAlign(at(q), align);
    if (a == at(q)) return q;
    auto lead = static_cast<uint32_t>(a - at(q));
    M_TRACE(7, f, "Chunk " VPTR " is %u+%u bytes; split it.", at(q), lead, q->size - lead);
    return splitchunk(q, lead, desc);
}

// Zeroes n bytes with bzero, whose count is an int.
void zero(char* p, uint32_t n) {
    while (n > 0) {
        uint32_t step = std::min<uint32_t>(n, INT_MAX);
        bzero(p, static_cast<int>(step));
        p += step;
        n -= step;
    }
}

// First fit, lowest address first: the first free chunk with need bytes from
// its first multiple of align on, the lead before that split off and left free.
chunk* firstfit(uint32_t need, unsigned align, const char* desc, Vframe* f) {
    for (chunk* q = chunklist; q; q = q->next) {
        if (Mon(7)) dmpchunk(q, nullptr);
        if (!(q->flags & CH_FREE) || q->size < need) continue;
        M_TRACE(7, f, "Chunk " VPTR " is %u bytes; it's big enough.", at(q), q->size);
        std::uintptr_t a = MemAlign(at(q), align);
        // Signed: a lead longer than the chunk leaves less than nothing.
        long long avail = static_cast<long long>(q->size) - static_cast<long long>(a - at(q));
        M_TRACE(7, f, "Chunk " VPTR ":%u aligns to " VPTR ":%lld.", at(q), q->size, a, avail);
        if (avail < need) continue;
        M_TRACE(7, f, "Chunk " VPTR ":%lld is big enough.", a, avail);
        if (chunk* s = alignfront(q, align, desc, f)) return s;
    }
    return nullptr;
}

// A new block for need bytes at align. For an alignment the allocator does not
// give (larger, or not a power of two) the block has room to move its start up
// to it, the lead staying behind as a free chunk.
chunk* blockchunk(std::uintptr_t need, unsigned align, const char* desc, Vframe* f) {
    bool given = align <= malloc_align && (align & (align - 1)) == 0;
    std::uintptr_t extra = given ? 0u : align - 1u;
    chunk* q = nullptr;
    if (need + extra > max_need) {
        errno = ENOMEM;
    } else if ((q = newchunk(static_cast<uint32_t>(need + extra), desc))) {
        q = alignfront(q, align, desc, f);
        if (q && q->size < need) q = nullptr;  // blocks less aligned than assumed
        if (!q && !errno) errno = ENOMEM;
    }
    if (!q) {
        int e = errno;
        M_TRACE(3, f, "Can't get %llu-byte chunk [%s]", static_cast<unsigned long long>(need), desc);
        errno = e;
    }
    return q;
}

}  // namespace

std::uintptr_t MemAlign(std::uintptr_t x, std::uintptr_t a) {
    if (a == 0) return x;
    return (x + a - 1) / a * a;
}

chunk* getheader(const char* desc) {
    M_TRACE(7, &Vf, "Called.");
    if (!freechunks) {
        int count = std::clamp(multchunks, 1, max_headers);
        int bytes = count * static_cast<int>(sizeof(chunk));
        auto* block = static_cast<chunk*>(d_malloc(bytes, "ChunkHdr"));
        if (!block) {
            int e = errno;
            M_TRACE(2, &Vf, "Can't get %d-byte Chunk header for %s", static_cast<int>(sizeof(chunk)),
                    nm(desc));
            errno = e;
            return nullptr;
        }
        for (int i = 0; i < count; ++i) block[i].next = i + 1 < count ? &block[i + 1] : nullptr;
        freechunks = block;
        M_TRACE(5, &Vf, "Got %d-byte chunk for %d headers (%s)", bytes, count, nm(desc));
    }
    chunk* h = freechunks;
    freechunks = h->next;
    *h = chunk{};
    return h;
}

void addchunk(chunk* c, const char* desc) {
    Frame f("addchunk");
    M_TRACE(7, &f, "Called for " VPTR "=" VPTR ":%04X=%d %s", Vaddr(c), at(c), c->size, c->size,
            dsps(desc, -1));
    for (chunk* q = chunklist; q; q = q->next) {
        std::uintptr_t limit = q->next ? at(q->next) : maxaddr;
        if (at(q) <= at(c) && at(c) <= limit) {
            c->next = q->next;
            q->next = c;
            M_TRACE(7, &f, "Chunk insert : " VPTR " < " VPTR " < " VPTR, at(q), at(c), limit);
            return;
        }
    }
    M_TRACE(7, &f, "Chunk insert at start: " VPTR " < " VPTR, at(c), chunklist ? at(chunklist) : maxaddr);
    c->next = chunklist;
    chunklist = c;
}

chunk* hdrchunk(const void* addr) {
    for (chunk* q = chunklist; q; q = q->next)
        if (at(q) == Vaddr(addr)) return q;
    return nullptr;
}

chunk* newchunk(uint32_t need, const char* desc) {
    V_CHECKED_FRAME(f, "newchunk");
    if (need > max_need) {
        errno = ENOMEM;
        return nullptr;
    }
    chunk* h = getheader(desc);
    if (!h) return nullptr;

    std::uintptr_t m = std::max<std::uintptr_t>(need, std::max(memminsize, 0));
    int size = static_cast<int>(MemAlign(m + 8, 1024) - 8);
    h->addr = static_cast<char*>(d_malloc(size, nullptr));
    if (!h->addr) {
        int e = errno;
        if (Von(2)) Vpmsg(2, m_nomem, pname, size, nm(desc), VERRARGS(e));
        // The header may share its block with others, so it goes back for reuse.
        h->next = freechunks;
        freechunks = h;
        errno = e;
        return nullptr;
    }
    M_TRACE(5, &f, "Got %d-byte Chunk for %s", size, nm(desc));
    h->size = static_cast<uint32_t>(size);
    h->flags = CH_FREE | CH_MALLOC;
    addchunk(h, desc);
    return h;
}

chunk* splitchunk(chunk* c, uint32_t n, const char* desc) {
    V_CHECKED_FRAME(f, "splitchunk");
    M_TRACE(7, &f, "Chunk " VPTR " size=%u split to size %u, %d.", Vaddr(c), c->size, n,
            static_cast<int>(c->size - n));
    // A split must leave bytes on both sides; anything else would list an
    // empty chunk or one reaching past the end of c.
    if (n == 0 || n >= c->size) {
        errno = EINVAL;
        return nullptr;
    }
    if (c->size - n < static_cast<uint32_t>(std::max(memalignsize, 0)))
        M_TRACE(3, &f, "--- Called to split %u-byte chunk into %u and %u.", c->size, n, c->size - n);
    chunk* h = getheader(desc);
    if (!h) return nullptr;
    h->addr = c->addr + n;
    h->size = c->size - n;
    h->flags = CH_FREE;
    c->size = n;
    c->flags &= ~CH_MALLOC;
    h->next = c->next;
    c->next = h;
    return h;
}

void* getachunk(int size, int align, const char* desc) {
    Frame f("getachunk");
    M_TRACE(7, &f, "getachunk(%d,%d," VPTR ") called.", size, align, Vaddr(desc));
    if (!desc) desc = m_unnamed;
    if (align <= 0) align = std::max(memalignsize, 1);
    M_TRACE(8, &f, "getchunk(%d,\"%s\") called.", size, desc);

    char* result = nullptr;
    chunk* q = nullptr;
    if (size <= 0) {
        errno = EINVAL;
        if (Von(2)) Vpmsg(2, m_nomem, pname, size, desc, VERRARGS(EINVAL));
    } else {
        errno = 0;
        auto ua = static_cast<unsigned>(align);
        std::uintptr_t need = MemAlign(static_cast<std::uintptr_t>(size), ua);
        M_TRACE(8, &f, "Get %d (rounded up to %llu) for %s.", size, static_cast<unsigned long long>(need),
                desc);
        if (need <= max_need) q = firstfit(static_cast<uint32_t>(need), ua, desc, &f);
        if (!q) q = blockchunk(need, ua, desc, &f);

        if (q) {
            auto fit = static_cast<uint32_t>(need);  // q holds need bytes: it fits a size
            if (q->size > fit) {
                M_TRACE(7, &f, "Chunk " VPTR " is %u+%u bytes; split it.", at(q), fit, q->size - fit);
                splitchunk(q, fit, desc);
            }
            q->algn = align;
            q->flags = (q->flags & ~CH_FREE) | CH_ALLOC;
            M_TRACE(7, &f, "Copy %d bytes %s to " VPTR "->desc", 15, dsps(desc, -1), Vaddr(q));
            std::memset(q->desc, 0, sizeof q->desc);
            std::memcpy(q->desc, desc, strnlen(desc, sizeof q->desc - 1));
            result = q->addr;
            zero(result, q->size);
            errno = 0;
            M_TRACE(7, &f, "Give " VPTR "=[" VPTR ":%04X=%u] (wanted %d for %s)", Vaddr(q), Vaddr(result),
                    q->size, q->size, size, desc);
        }
    }

    int e = errno;
    M_TRACE(7, &f, "Returned " VPTR " size %u for %s e=%d.", Vaddr(result), q ? q->size : 0u, desc, 0);
    if (Mon(8)) dmpchunklist();
    errno = e;
    return result;
}

void dmpchunk(const chunk* c, const char*) {
    if (!c) return;
    char line[dump_line];
    std::size_t len = 0;
    auto put = [&](int n) {
        if (n > 0) len = std::min(len + static_cast<std::size_t>(n), sizeof line - 1);
    };
    put(std::snprintf(line, sizeof line, "Chunk " VPTR " next=" VPTR " addr=" VPTR " size=%04X=%u", Vaddr(c),
                      Vaddr(c->next), at(c), c->size, c->size));
    if (c->algn) put(std::snprintf(line + len, sizeof line - len, " algn=%d", c->algn));
    if (c->flags & CH_FREE) put(std::snprintf(line + len, sizeof line - len, " free"));
    if (c->flags & CH_ALLOC) put(std::snprintf(line + len, sizeof line - len, " alloc"));
    if (c->flags & CH_MALLOC) put(std::snprintf(line + len, sizeof line - len, " malloc"));
    if (c->desc[0]) {
        const char* shown = dsps(c->desc, static_cast<int>(strnlen(c->desc, sizeof c->desc)));
        put(std::snprintf(line + len, sizeof line - len, " <%s>", shown ? shown : m_null));
    }
    put(std::snprintf(line + len, sizeof line - len, "\n"));
    d_write(Vout ? fileno(Vout) : 2, line, static_cast<int>(len));
}

void dmpchunklist() {
    for (const chunk* q = chunklist; q; q = q->next) dmpchunk(q, nullptr);
}

}  // namespace tulk
