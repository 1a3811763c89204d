// Giving areas back: release with merging, donations, resizing, checks and bad addresses.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "display/dsp.h"
#include "mem/chunk.h"
#include "mem/internal.h"
#include "support/errs.h"
#include "sys/memcall.h"
#include "trace/trace.h"

namespace tulk {

// Returns areas to the free state, takes in memory donated by callers and resizes areas in use,
// all on the address-sorted chunklist. A release marks the chunk and lets mrgchunk join it with
// free neighbours; an address that starts no chunk goes to chkchunk, whose errno and chkchp decide
// what is traced and whether badchunk records it. Resizing works in place if it can, through
// splitchunk or by joining the successor, and otherwise copies into a new area. A join keeps the
// lower record, so the upper one must not be used afterwards.
chunk* mrgchunk(chunk* c, const char* desc) {
    Frame f("mrgchunk");
    if (!c || !c->addr) {
        V_TRACE(2, &f, m_nullptr, c ? "Chunk address" : "Chunk pointer");
        return nullptr;
    }
    M_TRACE(7, &f, "Called for " VPTR "=" VPTR ":%04X=%u %s", Vaddr(c), at(c), c->size, c->size,
            dsps(desc, -1));
    chunk* n = c->next;
    if (!n || !n->addr) {
        V_TRACE(2, &f, m_nullptr, n ? "Next chunk address" : "Next chunk");
        return nullptr;
    }
    // Joined chunks must touch, and their sum must still fit a size.
    if (endof(c) != at(n) || c->size > UINT32_MAX - n->size) {
        M_TRACE(2, &f, "\t\t\tCan't merge " VPTR ":%04X=%u and " VPTR ":%04X=%u", at(c), c->size, c->size,
                at(n), n->size, n->size);
        return nullptr;
    }
    // Unlinking comes first because the reset below wipes n's own next. Chunks 1000:0200 and
    // 1200:0100 (hex) become 1000:0300.
    c->next = n->next;
    c->size += n->size;
    // The other flags of c stay, so a handed-out c is still handed out after it has swallowed a
    // free successor; growinto relies on this.
    c->flags &= ~CH_MALLOC;
    *n = chunk{};
    n->next = freechunks;
    freechunks = n;
    if (Mon(8)) dmpchunklist();
    return c;
}

// Returns the size of the free chunk the area ends up in, not of the area alone: 0x100 bytes
// released between free neighbours of 0x200 and 0x80 give 0x380. 0 means nothing was released.
int relchunk(void* addr, const char* desc) {
    Frame f("relchunk");
    M_TRACE(7, &f, "Chunk addr=" VPTR " to be freed.", Vaddr(addr));
    if (!addr) {
        V_TRACE(2, &f, m_nullptr, nm(desc));
        return 0;
    }
    // The list links forward only, so p trails one step behind to make the previous chunk
    // reachable for a merge.
    for (chunk *p = nullptr, *q = chunklist; q; p = q, q = q->next) {
        if (q->addr != addr) continue;
        q->flags = (q->flags | CH_FREE) & ~CH_ALLOC;
        M_TRACE(5, &f, "Chunk " VPTR "=[" VPTR ":%04X=%u] freed.", Vaddr(q), at(q), q->size, q->size);
        if (p && (p->flags & CH_FREE) && endof(p) == at(q)) {
            M_TRACE(5, &f, "Merge " VPTR " with previous chunk " VPTR " ...", at(q), at(p));
            // After the merge q's record is blank and sits on freechunks, so q must move to p
            // before its next is read below. If the merge is refused, q stays valid as it is.
            if (mrgchunk(p, desc)) q = p;
        }
        chunk* s = q->next;
        if (s && (s->flags & CH_FREE) && endof(q) == at(s)) {
            M_TRACE(5, &f, "Merge " VPTR " with next chunk " VPTR " ...", at(q), endof(q));
            mrgchunk(q, desc);
        }
        // Donations can join into more than an int holds; the result stays positive.
        return static_cast<int>(std::min<uint32_t>(q->size, INT_MAX));
    }

    M_TRACE(3, &f, "+++ " VPTR " isn't one of our chunks.", Vaddr(addr));
    bool record = true;
    int r = chkchunk(addr, desc);
    // Saved at once, because the traces and badchunk may change errno before the branches test it
    // and the end restores it.
    int e = errno;
    if (r == 0) {
        M_TRACE(2, &f, "\t\t\tChkChunk(" VPTR ",%s)=0 but for loop didn't find it.", Vaddr(addr),
                dsps(desc, -1));
        if (Von(2)) dmpchunklist();
    } else if (e == EFAULT) {
        M_TRACE(3, &f, "\t\t\tChunk " VPTR " (%s) is already free.", Vaddr(addr), nm(desc));
        record = false;
    } else if (e == EINVAL) {
        M_TRACE(3, &f, "\t\t\tAddress " VPTR " (%s) is inside chunk " VPTR ":" VPTR ":%04X=%u", Vaddr(addr),
                nm(desc), Vaddr(chkchp), at(chkchp), chkchp->size, chkchp->size);
        record = false;
    } else if (e == ENOMEM) {
        M_TRACE(3, &f, "\t\t\tAddress " VPTR " (%s) is outside all chunks.", Vaddr(addr), nm(desc));
    } else {
        M_TRACE(3, &f, "\t\t\tAddress " VPTR " (%s) gave unexpected error %d=%s=%s", Vaddr(addr), nm(desc), e,
                sys_errname(e), sys_errmessage(e));
    }
    // Recorded are the addresses no chunk explains; one inside a known chunk is only traced.
    if (record) badchunk(addr, desc);
    errno = e;
    return 0;
}

// Puts the address in a header of its own at the front of badchunks, leaving chunklist alone.
// Repeated addresses are not looked for, so each call adds a record; null means no header was to
// be had.
chunk* badchunk(void* addr, const char* desc) {
    V_CHECKED_FRAME(f, "badchunk");
    chunk* h = getheader(desc);
    if (h) {
        h->addr = static_cast<char*>(addr);
        h->next = badchunks;
        badchunks = h;
    }
    return h;
}

// Classifies an address at which no release can start:
//   0  the start of a handed-out area (nothing to classify);
//   1  inside a chunk that is not handed out, its start included (errno EFAULT);
//   2  inside a handed-out area, past its start (errno EINVAL);
//  -1  in no chunk at all (errno ENOMEM).
// A chunk contains the addresses from its start up to, not including, its end;
// the chunk found is left in chkchp (null for -1).
int chkchunk(const void* addr, const char*) {
    chkchp = nullptr;
    std::uintptr_t a = Vaddr(addr);
    // Address order allows the stop at the first chunk starting above a. With chunks 1000:0100 and
    // 2000:0100 (hex), 1080 is in the first, while 1100 is in none.
    for (chunk* q = chunklist; q && at(q) <= a; q = q->next)
        if (a < endof(q)) chkchp = q;
    if (!chkchp) {
        errno = ENOMEM;
        return -1;
    }
    M_TRACE(7, &Vf, "Chunk " VPTR " contains " VPTR ".", at(chkchp), a);
    if (!(chkchp->flags & CH_ALLOC)) {
        M_TRACE(7, &Vf, "Chunk " VPTR " contains " VPTR " but isn't allocated.", at(chkchp), a);
        errno = EFAULT;
        return 1;
    }
    M_TRACE(7, &Vf, "Chunk " VPTR " contains " VPTR " and is allocated.", at(chkchp), a);
    // errno is not set on this path, so a caller must look at the result before it reads errno.
    if (at(chkchp) == a) return 0;
    errno = EINVAL;
    return 2;
}

// Donates memory to the manager. Unlike relchunk it returns the size given, not that of the chunk
// it joined; 0 means the donation was not taken.
int freechunk(void* addr, int size, const char* desc) {
    Frame f("freechunk");
    M_TRACE(7, &f, "Free addr=" VPTR " size=%04X=%d [%s]", Vaddr(addr), size, size, nm(desc));
    if (!addr) {
        V_TRACE(2, &f, m_nullptr, nm(desc));
        errno = EINVAL;
        return 0;
    }
    std::uintptr_t lo = Vaddr(addr);
    // A negative size, or one that wraps past the top of memory, is no area.
    if (size <= 0 || lo > UINTPTR_MAX - static_cast<std::uintptr_t>(size)) {
        M_TRACE(2, &f, "\t\t\tCan't free zero-length chunk at " VPTR, lo);
        errno = EINVAL;
        return 0;
    }
    std::uintptr_t hi = lo + static_cast<std::uintptr_t>(size);

    // The whole list is checked before anything changes. Both ranges exclude their end, so
    // 1000-1100 and 1100-1200 (hex) touch without overlapping and may be joined below.
    for (chunk* q = chunklist; q; q = q->next) {
        if (lo < endof(q) && at(q) < hi) {
            M_TRACE(2, &f, "\t\t\tChunk " VPTR ":%04X=%u overlaps " VPTR ":%04X=%d [%s]", at(q), q->size,
                    q->size, lo, size, size, nm(desc));
            if (Mon(3)) dmpchunk(q, nullptr);
            errno = EINVAL;
            return 0;
        }
    }

    chunk* grown = nullptr;
    // The search ends at the first neighbour that fits: a donation filling the gap between two
    // free chunks extends the lower one, and the upper keeps its own record.
    for (chunk* q = chunklist; q && !grown; q = q->next) {
        // Memory in use must not grow under its owner, and the sum must fit the 32-bit size.
        if ((q->flags & CH_ALLOC) || q->size > UINT32_MAX - static_cast<uint32_t>(size)) continue;
        if (endof(q) == lo) {
            M_TRACE(7, &f, "Chunk " VPTR ":%u increased by %d.", at(q), q->size, size);
            q->size += static_cast<uint32_t>(size);
            grown = q;
        } else if (hi == at(q)) {
            M_TRACE(7, &f, "Chunk " VPTR ":%u prepended by %d.", at(q), q->size, size);
            // Moving the start down keeps the list sorted, since the overlap check has shown that
            // no other chunk lies in the donated range.
            q->addr -= size;
            q->size += static_cast<uint32_t>(size);
            grown = q;
        }
    }
    if (grown) {
        grown->flags &= ~CH_MALLOC;
        M_TRACE(7, &f, "Chunk " VPTR ":%u is result", at(grown), grown->size);
    } else {
        chunk* h = getheader(desc);
        // Nothing has been linked or changed yet, so the donation simply stays with the caller.
        if (!h) return 0;
        h->addr = static_cast<char*>(addr);
        h->size = static_cast<uint32_t>(size);
        h->flags = CH_FREE;
        addchunk(h, desc);
    }
    if (Mon(8)) dmpchunklist();
    return size;
}

namespace {

// Grows h in place into its successor when that one is free, touches h and is
// large enough; the bytes beyond newsize stay free. Returns whether it did.
bool growinto(chunk* h, int newsize, const char* desc, Vframe* f) {
    auto want = static_cast<uint32_t>(newsize);
    chunk* n = h->next;
    if (!n || !(n->flags & CH_FREE)) return false;
    M_TRACE(7, f, "Next chunk " VPTR ":" VPTR " is free.", Vaddr(n), at(n));
    if (endof(h) != at(n)) {
        M_TRACE(7, f, "Chunk " VPTR ":" VPTR " not adjacent to " VPTR ":" VPTR, Vaddr(n), at(n), Vaddr(h),
                at(h));
        return false;
    }
    M_TRACE(7, f, "Next chunk " VPTR ":" VPTR " is adjacent to " VPTR ":" VPTR ".", Vaddr(n), at(n), Vaddr(h),
            at(h));
    // Added in 64 bits, as two 32-bit sizes can exceed 32 bits and would wrap to a small sum that
    // fails the test below.
    unsigned long long sum = 0ull + h->size + n->size;
    if (sum < want) {
        M_TRACE(7, f, "Merge would get only %llu bytes; need %d.", sum, newsize);
        return false;
    }
    M_TRACE(7, f, "Next chunk is big enough %u+%u >= new=%d.", h->size, n->size, newsize);
    // mrgchunk still refuses a sum above UINT32_MAX; h is then unchanged and sizchunk turns to a
    // new area.
    if (!mrgchunk(h, desc)) return false;
    // Growing 0x100 to 0x180 into a free 0x300 first gives 0x400, and the split takes off the last
    // 0x280.
    if (h->size > want) {
        M_TRACE(7, f, "Merged chunk is too big: new=%d < size=%u.", newsize, h->size);
        splitchunk(h, want, desc);
    }
    M_TRACE(7, f, "Chunk " VPTR ":" VPTR " extended to %u bytes [%s]", Vaddr(h), at(h), h->size, nm(desc));
    M_TRACE(7, f, "Chunk is big enough %u >= %d.", h->size, newsize);
    return true;
}

}  // namespace

// Returns addr's own area if it could be resized in place, or else a new address the caller must
// use from then on. Null leaves the old area and its contents as they were.
void* sizchunk(void* addr, int oldsize, int newsize, const char* desc) {
    Frame f("sizchunk");
    M_TRACE(5, &f, "Resize " VPTR " from %d to %d bytes [%s]", Vaddr(addr), oldsize, newsize, nm(desc));
    chunk* h = hdrchunk(addr);
    // Only a handed-out area can be resized: growing a free one would give the
    // caller memory that the manager still hands to others.
    if (!h || !(h->flags & CH_ALLOC) || newsize <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    M_TRACE(7, &f, "Chunk " VPTR ":" VPTR " size=%04X=%u match.", Vaddr(h), at(h), h->size, h->size);
    auto want = static_cast<uint32_t>(newsize);
    char* result = nullptr;

    if (h->size >= want) {
        M_TRACE(7, &f, "Chunk " VPTR ":" VPTR " size=%u satisfies request for %d.", Vaddr(h), at(h), h->size,
                newsize);
        // The result needs no test: h covers newsize with or without the surplus.
        if (h->size > want) splitchunk(h, want, desc);
        result = h->addr;
    } else {
        // oldsize serves only the trace of a wrong claim; the copy below goes by the size in the
        // record.
        if (oldsize == 0) oldsize = static_cast<int>(h->size);
        if (static_cast<uint32_t>(oldsize) != h->size)
            M_TRACE(7, &f, "--- Chunk " VPTR ":" VPTR " (%s) size=%u, user claimed %d.", Vaddr(h), at(h),
                    nm(desc), h->size, oldsize);

        if (growinto(h, newsize, desc, &f)) {
            result = h->addr;
        } else {
            // The new area takes over the old alignment, so a move does not weaken what the caller
            // was first given.
            char* fresh = static_cast<char*>(getachunk(newsize, h->algn, desc));
            if (!fresh) {
                int e = errno;
                M_TRACE(2, &f, "\t\t\tCan't get space to expand %s to %d bytes.", dsps(desc, -1), newsize);
                errno = e;
                return nullptr;
            }
            // The cast cannot overflow: this branch has h->size below newsize, which is an int.
            bcopy(h->addr, fresh, static_cast<int>(h->size));
            result = fresh;
        }
    }
    M_TRACE(5, &f, "Chunk " VPTR " size %u resized to " VPTR " size %d [%s]", Vaddr(addr), h->size,
            Vaddr(result), newsize, nm(desc));
    return result;
}

}  // namespace tulk
