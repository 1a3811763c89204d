// Traced allocation and release, and the byte routines every unit builds on.
#include "sys/memcall.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/errs.h"
#include "trace/progname.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// size + 1 without signed overflow, for the trace lines and the report.
inline int plus1(int size) { return static_cast<int>(static_cast<unsigned>(size) + 1u); }

}  // namespace

void* d_malloc(int size, const char* what) {
    V_TRACEL('M', 8, &Vf, "d_malloc(%d," VPTR ") called.", size, Vaddr(what));
    if (what == nullptr) what = m_unnamed;
    V_TRACEL('M', 8, &Vf, "d_malloc(%d,\"%s\") called.", size, what);

    if (size == 0) {
        if (Vlvl >= 2) Vpmsg(2, m_nomem, pname, 0, what, VERRARGS(EINVAL));
        errno = EINVAL;
        return nullptr;
    }
    V_TRACEL('M', 8, &Vf, "malloc: Get %d+%d bytes for %s.", size, 1, what);

    V_TRACEL('M', 8, &Vf, "Before malloc(%u)", static_cast<unsigned>(size) + 1u);
    // A negative size can never be met: it fails as an allocation that found no memory.
    char* p = nullptr;
    if (size > 0) {
        p = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
    } else {
        errno = ENOMEM;
    }
    const int err = errno;
    V_TRACEL('M', 8, &Vf, "After  malloc(%d)=" VPTR, plus1(size), Vaddr(p));

    if (p == nullptr) {
        if (Vlvl >= 2) Vpmsg(2, m_nomem, pname, plus1(size), what, VERRARGS(err));
        errno = err;
        return nullptr;
    }
    V_TRACEL('M', 9, &Vf, "malloc: Zero %d bytes at " VPTR "...", size, Vaddr(p));
    // The block always ends in a zero byte beyond the size asked for.
    bzero(p, size);
    p[size] = 0;
    V_TRACEL('M', 7, &Vf, "malloc(%d)=" VPTR " %d bytes [%s]", size, Vaddr(p), plus1(size), what);
    errno = err;
    return p;
}

void* d_free(void* ptr, const char* what) {
    int keep = errno;
    Frame f("d_free");
    void* result = ptr;
    const std::uintptr_t addr = Vaddr(ptr);  // for the lines written after the release

    V_TRACEL('M', 7, &f, "free(" VPTR "," VPTR ")", Vaddr(ptr), Vaddr(what));
    if (what == nullptr) what = unknown;
    errno = 0;

    if (ptr == nullptr) {
        errno = EFAULT;
        keep = EFAULT;
        V_TRACEL('M', 2, &f, "d_free(0) %s set errno to %d=%s=%s]", what, VERRARGS(EFAULT));
        errno = EFAULT;
        result = nullptr;
    } else {
        std::free(ptr);
        if (errno != 0) {
            keep = errno;
            V_TRACEL('M', 2, &f, "free(" VPTR ") %s set errno to %d=%s=%s]", addr, what, VERRARGS(keep));
            errno = keep;
            result = nullptr;
        }
    }
    if (errno != 0 && Vletter('M', 2)) {
        const int e = errno;
        Vdmsg(&f, 2, "free(%08" PRIxPTR ") %s failed" VERR, addr, what, VERRARGS(e));
        errno = e;
    }
    if (Vletter('M', 6)) {
        const int e = errno;
        Vdmsg(&f, 6, "free(" VPTR ") %s" VERR, addr, what, VERRARGS(e));
    }
    errno = keep;
    return result;
}

// Byte routines. Counts are signed; a count of zero or less touches nothing.

int Bcmp(const void* a, const void* b, int n) {
    const auto* pa = static_cast<const signed char*>(a);
    const auto* pb = static_cast<const signed char*>(b);
    for (int i = 0; i < n; ++i) {
        const int d = pb[i] - pa[i];
        if (d != 0) return d;
    }
    return 0;
}

int d_bcmp(const void* a, const void* b, int n) { return Bcmp(a, b, n); }

// Forward copy with no regard to overlap: an overlapping move up repeats bytes.
// Where the areas don't overlap that way, the library's copy does the same faster.
void Bcopy(const void* src, void* dst, int n) {
    if (n <= 0) return;
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    if (d <= s || d >= s + n) {
        std::memmove(d, s, static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i) d[i] = s[i];
}

void bcopy(const void* src, void* dst, int n) {
    if (n <= 0 || src == dst) return;
    std::memmove(dst, src, static_cast<std::size_t>(n));
}

void d_bcopy(const void* src, void* dst, int n) {
    V_CHECKED_FRAME(f, "d_bcopy");
    bcopy(src, dst, n);
}

void bzero(void* p, int n) {
    if (n > 0) std::memset(p, 0, static_cast<std::size_t>(n));
}

void Bzero(void* p, int n) { bzero(p, n); }

void d_bzero(void* p, int n) { bzero(p, n); }

}  // namespace tulk
