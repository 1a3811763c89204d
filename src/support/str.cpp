// Counted strings: creation, copy, append, growth, check and release, and the
// trimming of trailing white space in plain text.
#include "support/str.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "display/dsp.h"
#include "support/errs.h"
#include "sys/memcall.h"
#include "trace/trace.h"

namespace tulk {

Str NullStr = {nullptr, 0, 0, nullptr};

namespace {

// An empty text for records that must show "" but own no buffer. It is writable,
// so storing the closing NUL into it is harmless, unlike storing into a literal.
char no_text[1] = "";

// The text of a record for its display line: escaped, at most the bytes it claims.
const char* shown(const Str* s) {
    if (s->v == nullptr) return "";
    int n = s->l;
    if (s->m > 0 && n >= s->m) n = s->m - 1;
    return dspa(s->v, n < 0 ? 0 : n);
}

void show(const Vframe* f, int n, const Str* s) {
    if (Vlvl >= n) Vdmsg(f, n, "dst: l=%d m=%d v=" VPTR "=`%s'", s->l, s->m, Vaddr(s->v), shown(s));
}

// Bytes needed for len + extra + 1, or -1 when that exceeds what d_malloc can give.
int need_of(int64_t len, int64_t extra) {
    const int64_t need = len + extra + 1;
    return need >= 0 && need < INT_MAX ? static_cast<int>(need) : -1;
}

Str* new_record(const char* msg) { return static_cast<Str*>(d_malloc(sizeof(Str), msg)); }

// Ends the text at l without ever writing into a buffer the record does not own.
void terminate(Str* s) {
    if (s->v == nullptr) return;
    if (s->m > 0) s->v[s->l] = 0;
    else if (s->v[s->l] != 0) s->v = no_text, s->l = 0;
}

void check_after(const Vframe* f, const Str* s, const char* msg) {
    if (Vlvl >= 3 && str_chksm(s, msg) != 0) V_TRACE(2, f, "%s", str_badstmsg);
}

// Appends n bytes of text behind the record's text (n < 0: up to its NUL), growing the
// buffer to exactly the size needed. False, with the record unchanged, when no room can be had.
bool append(const Vframe* f, Str* s, const char* text, int n, const char* msg) {
    if (n < 0) n = static_cast<int>(std::strlen(text));
    const int need = need_of(s->l, n);
    if (need < 0 || s->l < 0) return false;
    if (need > s->m || s->v == nullptr) {
        char* nv = static_cast<char*>(d_malloc(need, msg));
        if (nv == nullptr) return false;
        // Both texts go into the new buffer before the old one is released: the text may
        // be part of it.
        if (s->l > 0) Bcopy(s->v, nv, s->l);
        Bcopy(text, nv + s->l, n);
        if (s->m > 0 && s->v != nullptr) d_free(s->v, msg);
        s->v = nv;
        s->m = need;
        V_TRACEL('M', 6, f, str_needmsg, need, msg, n);
    } else {
        bcopy(text, s->v + s->l, n);
    }
    s->l += n;
    s->v[s->l] = 0;
    show(f, 8, s);
    return true;
}

}  // namespace

Str* str_appscm(Str* s, const char* text, int n, const char* msg) {
    Frame f("str_appscm");
    if (msg == nullptr) msg = unknown;
    if (s == nullptr) {
        V_TRACEL('M', 6, &f, "Get new Str ...");
        s = new_record(msg);
        if (s == nullptr) return nullptr;
        s->m = s->l = 0;
        show(&f, 8, s);
    }
    if (text == nullptr) {
        V_TRACE(8, &f, "%s", m_null);
        check_after(&f, s, msg);
    } else if (append(&f, s, text, n, msg)) {
        check_after(&f, s, msg);
    }
    // A record left unchanged for want of room goes out without the check.
    show(&f, 8, s);
    return s;
}

Str* str_dupssm(Str* s, const Str* src, const char* msg) {
    Frame f("str_dupssm");
    if (msg == nullptr) msg = unknown;
    if (s == nullptr) {
        s = new_record(msg);
        if (s == nullptr) return nullptr;
        V_TRACE(6, &f, "dst: l=%d m=%d v=" VPTR, s->l, s->m, Vaddr(s->v));
    }
    if (src != nullptr && src->l != 0 && src->v != nullptr) {
        const int need = need_of(src->l, 0);
        if (need < 0 || need > s->m || s->v == nullptr) {
            V_TRACEL('M', 6, &f, "Alloc v=" VPTR " m=%d l=%d", Vaddr(s->v), s->m, s->l);
            // The source may be this very record: copy before the old buffer goes.
            char* nv = need > 0 ? static_cast<char*>(d_malloc(need, msg)) : nullptr;
            if (nv != nullptr) Bcopy(src->v, nv, src->l);
            if (s->m > 0 && s->v != nullptr) d_free(s->v, nullptr);
            if (nv == nullptr) {
                s->v = nullptr;
                s->l = s->m = 0;
                return nullptr;
            }
            V_TRACE(6, &f, "Got %d bytes  for %s.", need, msg);
            s->v = nv;
            s->m = need;
        } else {
            bcopy(src->v, s->v, src->l);
        }
        s->l = src->l;
        V_TRACE(6, &f, "dst: l=%d m=%d v=" VPTR, s->l, s->m, Vaddr(s->v));
    } else {
        V_TRACE(6, &f, "%s", m_null);
        s->l = 0;
    }
    check_after(&f, s, msg);
    terminate(s);
    show(&f, 6, s);
    return s;
}

Str* str_dupscm(Str* s, const char* text, int n, const char* msg) {
    Frame f("str_dupscm");
    if (msg == nullptr) msg = unknown;
    if (s == nullptr) {
        s = new_record(msg);
        if (s == nullptr) return nullptr;
        V_TRACEL('M', 6, &f, "Got new Str " VPTR, Vaddr(s));
        s->m = s->l = 0;
        s->v = nullptr;
        show(&f, 8, s);
    }
    if (text != nullptr && n < 0) {
        n = static_cast<int>(std::strlen(text));
        V_TRACEL('M', 6, &f, "Got length = %d.", n);
    } else if (n < 0) {
        n = -1;
    }
    const int need = need_of(n, 0);
    if (need < 0 || need > s->m || (s->v == nullptr && need > 0)) {
        // The text may lie in the old buffer: copy before it is released.
        char* nv = need > 0 ? static_cast<char*>(d_malloc(need, msg)) : nullptr;
        if (nv != nullptr && text != nullptr && n > 0) Bcopy(text, nv, n);
        if (s->m > 0 && s->v != nullptr) d_free(s->v, msg);
        if (nv == nullptr) {
            s->v = nullptr;
            s->l = s->m = 0;
            return s;
        }
        V_TRACEL('M', 6, &f, str_needmsg, need, msg, n);
        s->v = nv;
        s->m = need;
        if (text != nullptr) text = nv;  // already in place
    }
    if (text != nullptr && n > 0 && s->v != nullptr) {
        V_TRACEL('M', 6, &f, "Copy %d bytes for %s.", n + 1, msg);
        if (text != s->v) bcopy(text, s->v, n);
        s->l = n;
        s->v[n] = 0;
        show(&f, 8, s);
    } else {
        V_TRACE(8, &f, "%s", m_null);
        s->l = 0;
        terminate(s);
    }
    check_after(&f, s, msg);
    show(&f, 8, s);
    return s;
}

Str* str_minstr(Str* s, int n, const char* msg) {
    Frame f("str_minstr");
    if (msg == nullptr) msg = unknown;
    V_TRACE(7, &f, "Called with s=" VPTR " n=%d msg=" VPTR ")", Vaddr(s), n, Vaddr(msg));
    bool made = false;
    if (s == nullptr) {
        V_TRACE(6, &f, "Get %d bytes for Str.", static_cast<int>(sizeof(Str)));
        s = new_record(msg);
        if (s == nullptr) return nullptr;
        made = true;
    }
    V_TRACE(6, &f, "Str: v=" VPTR " l=%d m=%d n=%d", Vaddr(s->v), s->l, s->m, n);
    if (static_cast<uint32_t>(n) < static_cast<uint32_t>(s->l)) {
        V_TRACE(5, &f, "Increased %d to l=%d.", n, s->l);
        n = s->l;
    }
    if (n <= 0) {
        V_TRACE(5, &f, "Caller asked for null string.");
        return s;
    }
    // Room is m >= n, while a new buffer gets n + 1 bytes.
    if (s->v == nullptr || static_cast<uint32_t>(s->m) < static_cast<uint32_t>(n)) {
        V_TRACE(5, &f, "Expand %s from  %d to %d bytes.", msg, s->m, n == INT_MAX ? n : n + 1);
        char* nv = n < INT_MAX - 1 ? static_cast<char*>(d_malloc(n + 1, msg)) : nullptr;
        if (nv == nullptr) {
            if (made) d_free(s, msg);
            return made ? nullptr : s;
        }
        if (s->v != nullptr && s->l > 0) Bcopy(s->v, nv, s->l);
        if (s->m > 0 && s->v != nullptr) {
            V_TRACE(5, &f, "Free the old value at " VPTR, Vaddr(s->v));
            d_free(s->v, "old str");
        }
        s->v = nv;
        s->m = n + 1;
    }
    const int faults = str_chksm(s, nullptr);
    if (faults != 0) V_TRACE(2, &f, "### %d errors found in new string.", faults);
    return s;
}

Str* str_zapsm(Str* s, const char* msg) {
    Frame f("str_zapsm");
    if (msg == nullptr) msg = unknown;
    V_TRACEL('M', 6, &f, "Zap %s string at " VPTR, msg, Vaddr(s));
    if (s->m != 0 && s->v != nullptr) {
        V_TRACEL('M', 5, &f, "Free %s v at " VPTR, msg, Vaddr(s->v));
        d_free(s->v, "zap str");
    }
    s->m = s->l = 0;
    s->v = nullptr;
    return s;
}

int str_chksm(const Str* s, const char* msg) {
    if (msg == nullptr) msg = unknown;
    int faults = 0;
    if (s->m != 0 && static_cast<uint32_t>(s->m) < static_cast<uint32_t>(s->l)) {
        if (Vlvl >= 2) Vdmsg(&Vf, 2, "### Invalid string l=%d > m=%d [%s]", s->l, s->m, msg);
        ++faults;
    }
    if (s->v == nullptr && (s->l != 0 || s->m != 0)) {
        if (Vlvl >= 2)
            Vdmsg(&Vf, 2, "### Invalid null string v=" VPTR " l=%d m=%d [%s]", Vaddr(s->v), s->l, s->m, msg);
        ++faults;
    }
    return faults;
}

int strntrim(char* text, int n) {
    if (n < 0) n = static_cast<int>(std::strlen(text));
    while (n > 0) {
        const unsigned char c = static_cast<unsigned char>(text[n - 1]);
        if (c != 0 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') break;
        text[--n] = 0;
    }
    return n;
}

int strtrim(char* text) { return strntrim(text, -1); }

}  // namespace tulk
