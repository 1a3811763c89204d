// A reference model of the chunk manager: it drives allocations, releases,
// donations and resizes, and after every step checks the real lists against
// what the model expects. Shared by the randomized test and the fuzz target;
// each step returns "" or a description of the first violation found.
#pragma once
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mem/chunk.h"
#include "sys/memcall.h"

namespace chunkmodel {

using tulk::chunk;

// Donations come from this arena, so they never touch a heap block.
inline constexpr std::size_t kArena = 1 << 16;
alignas(64) inline unsigned char arena[kArena];

inline bool inarena(std::uintptr_t a) {
    auto lo = reinterpret_cast<std::uintptr_t>(arena);
    return a >= lo && a < lo + kArena;
}

[[gnu::format(printf, 1, 2)]] inline std::string fail(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

inline std::uintptr_t ad(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

class Model {
public:
    explicit Model(int hdrs_per_block) : k_(hdrs_per_block) {
        tulk::multchunks = k_;
        scan_blocks(blocks_);
        headers_ = count_headers();
    }

    std::size_t areas() const { return areas_.size(); }

    // A new area of size bytes at the given alignment (0: the default).
    std::string alloc(int size, int align, unsigned char fill) {
        auto* p = static_cast<unsigned char*>(tulk::getachunk(size, align, "model"));
        if (!p) return fail("getachunk(%d,%d) failed, errno %d", size, align, errno);
        std::uintptr_t a = align > 0 ? unsigned(align) : unsigned(tulk::memalignsize);
        if (ad(p) % a) return fail("area %p not aligned to %ju", static_cast<void*>(p), std::uintmax_t(a));
        chunk* h = tulk::hdrchunk(p);
        if (!h) return fail("no header for new area");
        if (h->size != tulk::MemAlign(unsigned(size), a))
            return fail("area of %u bytes for %d at alignment %ju", h->size, size, std::uintmax_t(a));
        for (uint32_t i = 0; i < h->size; ++i)
            if (p[i]) return fail("new area not zero at byte %u", i);
        if (areas_.count(ad(p))) return fail("area %p handed out twice", static_cast<void*>(p));
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
        for (auto& b : bytes) b = fill++;
        std::copy(bytes.begin(), bytes.end(), p);
        areas_[ad(p)] = std::move(bytes);
        return check(1);
    }

    // Releases the pick'th handed-out area.
    std::string release(std::size_t pick) {
        if (areas_.empty()) return "";
        auto it = nth(pick);
        auto* p = reinterpret_cast<void*>(it->first);
        uint32_t had = tulk::hdrchunk(p)->size;
        int r = tulk::relchunk(p, "model");
        if (r < int(had)) return fail("relchunk gave %d for a %u-byte area", r, had);
        areas_.erase(it);
        if (tulk::chkchunk(p, nullptr) != 1) return fail("released area is not free");
        return check(0);
    }

    // Offers arena bytes [off, off+len) to the manager; overlaps must be refused.
    std::string donate(std::size_t off, int len) {
        off %= kArena;
        len = std::clamp(len, 1, int(kArena - off));
        std::uintptr_t lo = ad(arena) + off, hi = lo + unsigned(len);
        bool clash = false;
        for (auto [dlo, dhi] : donated_) clash |= lo < dhi && dlo < hi;
        auto before = snapshot();
        errno = 0;
        int r = tulk::freechunk(arena + off, len, "model");
        if (clash) {
            if (r != 0 || errno != EINVAL) return fail("overlapping donation: %d, errno %d", r, errno);
            if (snapshot() != before) return "refused donation changed the list";
            return check(0);
        }
        if (r != len) return fail("donation of %d bytes gave %d", len, r);
        // Touching donations may end up in one chunk: keep them as one interval.
        auto next = donated_.lower_bound(lo);
        if (next != donated_.end() && next->first == hi) {
            hi = next->second;
            donated_.erase(next);
        }
        auto prev = donated_.lower_bound(lo);
        if (prev != donated_.begin() && std::prev(prev)->second == lo) {
            std::prev(prev)->second = hi;
        } else {
            donated_[lo] = hi;
        }
        donated_bytes_ += unsigned(len);
        return check(1);
    }

    // Donates len bytes right before or right after the pick'th donated interval.
    std::string donate_beside(std::size_t pick, bool before, int len) {
        if (donated_.empty()) return donate(pick, len);
        auto it = donated_.begin();
        std::advance(it, long(pick % donated_.size()));
        std::uintptr_t lo =
            before ? it->first - std::min<std::uintptr_t>(unsigned(len), it->first - ad(arena)) : it->second;
        if (lo >= ad(arena) + kArena || lo == it->first) return "";
        return donate(lo - ad(arena), before ? int(it->first - lo) : len);
    }

    // Resizes the pick'th area to newsize bytes.
    std::string resize(std::size_t pick, int newsize, unsigned char fill) {
        if (areas_.empty()) return "";
        auto it = nth(pick);
        auto* p = reinterpret_cast<unsigned char*>(it->first);
        std::vector<unsigned char> old = it->second;
        chunk* h = tulk::hdrchunk(p);
        uint32_t oldsize = h->size;
        int algn = h->algn;
        auto* r = static_cast<unsigned char*>(tulk::sizchunk(p, int(old.size()), newsize, "model"));
        if (!r) return fail("sizchunk(%d -> %d) failed, errno %d", int(old.size()), newsize, errno);
        chunk* n = tulk::hdrchunk(r);
        if (!n || !(n->flags & tulk::CH_ALLOC)) return "resized area is not handed out";
        std::size_t keep = std::min(old.size(), std::size_t(newsize));
        if (!std::equal(old.begin(), old.begin() + long(keep), r)) return "resize lost bytes";
        if (r == p) {
            if (n->size != unsigned(newsize)) return fail("resized in place to %u, not %d", n->size, newsize);
        } else {
            if (ad(r) % unsigned(algn)) return "moved area lost its alignment";
            if (n->size < unsigned(newsize)) return "moved area too small";
            for (uint32_t i = oldsize; i < n->size; ++i)
                if (r[i]) return fail("moved area not zero past the old bytes at %u", i);
            if (areas_.count(ad(r))) return "moved area already handed out";
        }
        std::vector<unsigned char> now(r, r + keep);
        now.resize(std::size_t(newsize));
        for (std::size_t i = keep; i < now.size(); ++i) now[i] = fill++;
        std::copy(now.begin(), now.end(), r);
        areas_[ad(r)] = std::move(now);
        return check(1);
    }

    // Releases an address inside the pick'th area (kept) or one that is in no chunk.
    std::string badrelease(std::size_t pick, bool outside) {
        int e;
        auto before = snapshot();
        std::size_t bad = count(tulk::badchunks);
        if (outside) {
            int local = 0;
            if (tulk::relchunk(&local, "model") != 0) return "release of a stack address succeeded";
            e = errno;
            if (e != ENOMEM) return fail("outside address classified with errno %d", e);
            if (count(tulk::badchunks) != bad + 1 || tulk::badchunks->addr != reinterpret_cast<char*>(&local))
                return "outside address not recorded";
        } else {
            if (areas_.empty()) return "";
            auto it = nth(pick);
            if (it->second.size() < 2) return "";
            auto* p = reinterpret_cast<char*>(it->first) + 1;
            if (tulk::relchunk(p, "model") != 0) return "release of an inner address succeeded";
            e = errno;
            if (e != EINVAL || ad(tulk::chkchp->addr) != it->first)
                return fail("inner address classified with errno %d", e);
            if (count(tulk::badchunks) != bad) return "inner address recorded as bad";
        }
        if (snapshot() != before) return "bad release changed the list";
        return check(0);
    }

    // Checks every invariant; `grows` is how many new heap blocks the step may add.
    std::string check(std::size_t grows) {
        std::uintptr_t prev_end = 0;
        std::size_t allocs = 0;
        uint64_t arena_bytes = 0;
        for (chunk* q = tulk::chunklist; q; q = q->next) {
            if (ad(q->addr) < prev_end)
                return fail("chunk %p out of order or overlapping", static_cast<void*>(q->addr));
            if (q->size == 0) return "empty chunk listed";
            bool fr = q->flags & tulk::CH_FREE, al = q->flags & tulk::CH_ALLOC;
            if (fr == al) return fail("chunk %p flags %u", static_cast<void*>(q->addr), q->flags);
            allocs += al;
            prev_end = ad(q->addr) + q->size;
            if (inarena(ad(q->addr))) {
                bool inside = false;
                for (auto [lo, hi] : donated_) inside |= ad(q->addr) >= lo && prev_end <= hi;
                if (!inside) return fail("chunk %p is no donated memory", static_cast<void*>(q->addr));
                arena_bytes += q->size;
            }
        }
        if (arena_bytes != donated_bytes_)
            return fail("donations hold %ju bytes, not %ju", std::uintmax_t(arena_bytes),
                        std::uintmax_t(donated_bytes_));
        if (allocs != areas_.size())
            return fail("%zu areas handed out, model has %zu", allocs, areas_.size());
        for (auto& [a, bytes] : areas_) {
            chunk* h = tulk::hdrchunk(reinterpret_cast<void*>(a));
            if (!h || !(h->flags & tulk::CH_ALLOC) || h->size < bytes.size())
                return fail("area %#jx lost", std::uintmax_t(a));
            if (!std::equal(bytes.begin(), bytes.end(), reinterpret_cast<unsigned char*>(a)))
                return fail("area %#jx changed", std::uintmax_t(a));
        }

        // Heap blocks stay whole, and each is sized to fill whole kilobytes less 8.
        std::set<std::pair<std::uintptr_t, uint64_t>> now;
        scan_blocks(now);
        if (!std::includes(now.begin(), now.end(), blocks_.begin(), blocks_.end())) return "a block changed";
        if (now.size() > blocks_.size() + grows) return "too many new blocks";
        for (auto [lo, size] : now)
            if ((size + 8) % 1024) return fail("block of %ju bytes", std::uintmax_t(size));
        blocks_ = std::move(now);

        // Headers: each in one list, none dropped from all of them (merged ones go
        // back to the spare list), new ones only when the spare list ran dry.
        std::size_t h = count_headers();
        if (h == 0 && (tulk::chunklist || tulk::freechunks || tulk::badchunks))
            return "a header is in two lists";
        if (h < headers_) return fail("headers fell from %zu to %zu: one is in no list", headers_, h);
        std::size_t spare = count(tulk::freechunks);
        if (h > headers_ && ((h - headers_) % unsigned(k_) || spare >= unsigned(k_)))
            return fail("headers grew from %zu to %zu with %zu spare", headers_, h, spare);
        headers_ = h;
        return "";
    }

    // Hands every heap block and header block back, and empties the lists.
    static void reset() {
        std::set<std::pair<std::uintptr_t, uint64_t>> blocks;
        scan_blocks(blocks);
        std::vector<std::uintptr_t> hdrs;
        for (chunk* l : {tulk::chunklist, tulk::freechunks, tulk::badchunks})
            for (chunk* q = l; q; q = q->next) hdrs.push_back(ad(q));
        std::sort(hdrs.begin(), hdrs.end());
        for (auto [lo, size] : blocks) tulk::d_free(reinterpret_cast<void*>(lo), "model");
        // Headers of one header block lie side by side; the first is the block.
        for (std::size_t i = 0; i < hdrs.size(); ++i)
            if (i == 0 || hdrs[i - 1] + sizeof(chunk) != hdrs[i])
                tulk::d_free(reinterpret_cast<void*>(hdrs[i]), "model");
        tulk::chunklist = tulk::freechunks = tulk::badchunks = tulk::chkchp = nullptr;
    }

private:
    std::map<std::uintptr_t, std::vector<unsigned char>>::iterator nth(std::size_t pick) {
        auto it = areas_.begin();
        std::advance(it, long(pick % areas_.size()));
        return it;
    }

    static std::size_t count(const chunk* l) {
        std::size_t n = 0;
        for (; l; l = l->next) ++n;
        return n;
    }

    // Number of distinct headers in the three lists; 0 when one is listed twice.
    static std::size_t count_headers() {
        std::set<const chunk*> seen;
        std::size_t n = 0;
        for (chunk* l : {tulk::chunklist, tulk::freechunks, tulk::badchunks})
            for (chunk* q = l; q; q = q->next, ++n) seen.insert(q);
        return seen.size() == n ? n : 0;
    }

    // Runs of touching chunks outside the arena: each is one heap block.
    static void scan_blocks(std::set<std::pair<std::uintptr_t, uint64_t>>& out) {
        std::uintptr_t lo = 0, end = 0;
        for (chunk* q = tulk::chunklist; q; q = q->next) {
            if (inarena(ad(q->addr))) continue;
            if (end && ad(q->addr) == end) {
                end += q->size;
                continue;
            }
            if (end) out.emplace(lo, end - lo);
            lo = ad(q->addr);
            end = lo + q->size;
        }
        if (end) out.emplace(lo, end - lo);
    }

    std::vector<std::tuple<std::uintptr_t, uint32_t, unsigned>> snapshot() const {
        std::vector<std::tuple<std::uintptr_t, uint32_t, unsigned>> s;
        for (chunk* q = tulk::chunklist; q; q = q->next) s.emplace_back(ad(q->addr), q->size, q->flags);
        return s;
    }

    int k_;
    std::map<std::uintptr_t, std::vector<unsigned char>> areas_;
    std::map<std::uintptr_t, std::uintptr_t> donated_;  // start -> end, touching ones joined
    uint64_t donated_bytes_ = 0;
    std::set<std::pair<std::uintptr_t, uint64_t>> blocks_;
    std::size_t headers_ = 0;
};

}  // namespace chunkmodel
