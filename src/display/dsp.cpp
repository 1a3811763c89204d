// Printable display of byte strings: a quoted form with escapes, or hexadecimal,
// held in a ring of 100 result buffers.
#include "display/dsp.h"

#include <cstring>

#include "sys/memcall.h"
#include "trace/trace.h"

namespace tulk {

int dspxword = 4;
const char hex_dig[17] = "0123456789ABCDEF";

namespace {

constexpr int ring_size = 100;
constexpr int slot_size = 512;
constexpr int text_stop = 508;  // dspa writes no further form once this many are out
constexpr int hex_stop = 507;   // dspx writes no further byte once this many are out

char* buf[ring_size];
int which = 0;
int dspquote = 0;
constexpr char null[] = "";

// The next ring slot, with its block obtained on first use (null if none can be had).
char* next_slot(const char* what) {
    which = (which + 1) % ring_size;
    if (buf[which] == nullptr) buf[which] = static_cast<char*>(d_malloc(slot_size, what));
    return buf[which];
}

// Text bytes in the default "C" classification: zero, white space or printable.
constexpr bool is_text(unsigned char c) {
    return c == 0 || (c >= 0x09 && c <= 0x0D) || (c >= 0x20 && c <= 0x7E);
}

const unsigned char* bytes(const void* s) { return static_cast<const unsigned char*>(s); }

int length(const unsigned char* s) { return static_cast<int>(std::strlen(reinterpret_cast<const char*>(s))); }

}  // namespace

int dsp(int c) {
    c &= 0x7F;
    return c >= 0x20 && c <= 0x7E ? c : '_';
}

char* dsps(const void* s, int n) {
    Frame f("dsps");
    const unsigned char* p = bytes(s);
    if (p == nullptr) {
        p = bytes(m_null);
        n = sizeof m_null - 1;
    }
    if (n < 0) n = length(p);
    for (int i = 0; i < n; ++i)
        if (!is_text(p[i])) return dspx(p, n);
    dspquote = '"';
    char* r = dspa(p, n);
    dspquote = 0;
    return r;
}

char* dspa(const void* s, int n) {
    Frame f("dspa");
    char* out = next_slot("dsp-buf");
    if (out == nullptr) return nullptr;
    const unsigned char* p = bytes(s);
    if (p == nullptr) {
        p = bytes(m_null);
        n = sizeof m_null - 1;
    }
    if (n < 0) n = length(p);

    int k = 0;
    if (dspquote != 0) out[k++] = static_cast<char>(dspquote);
    for (int i = 0; i < n && k < text_stop; ++i) {
        const int c = p[i] & 0x7F;
        const char* esc = nullptr;
        switch (c) {
        case '\\': esc = "\\\\"; break;
        case 0x00: esc = "\\0"; break;
        case 0x08: esc = "\\b"; break;
        case 0x09: esc = "\\t"; break;
        case 0x0A: esc = "\\n"; break;
        case 0x0C: esc = "\\f"; break;
        case 0x0D: esc = "\\r"; break;
        case 0x7F: esc = "\\D"; break;
        default: break;
        }
        if (dspquote != 0 && c == dspquote) {
            out[k++] = '\\';
            out[k++] = static_cast<char>(c);
        } else if (esc != nullptr) {
            out[k++] = esc[0];
            out[k++] = esc[1];
        } else if (c < 0x20) {
            out[k++] = '^';
            out[k++] = static_cast<char>(c + 0x40);
        } else {
            out[k++] = static_cast<char>(c);
        }
    }
    if (dspquote != 0) out[k++] = static_cast<char>(dspquote);
    out[k] = 0;
    return out;
}

char* dspx(const void* s, int n) {
    Frame f("dspx");
    const unsigned char* p = bytes(s);
    if (p == nullptr) {
        p = bytes(null);
        n = 0;
    } else if (n < 0) {
        n = length(p);
    }
    char* out = next_slot("dspx");
    if (out == nullptr) return nullptr;

    int k = 0;
    for (int i = 0; i < n && k < hex_stop; ++i) {
        if (dspxword != 0 && i != 0 && i % dspxword == 0) out[k++] = ' ';
        out[k++] = hex_dig[p[i] >> 4];
        out[k++] = hex_dig[p[i] & 0x0F];
    }
    out[k] = 0;
    return out;
}

}  // namespace tulk
