// Hex dump of a byte range in one of three layouts, written line by line to a
// descriptor with write(2), past the trace message functions.
#include "display/hexdump.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "display/dsp.h"
#include "sys/memcall.h"
#include "trace/trace.h"

namespace tulk {

int hex_fmt = '3';
int hex_word = 8;
unsigned char hex_base = 0;
const char Vblanks[12] = "           ";
char* hex_as = nullptr;
char* hex_hi = nullptr;
char* hex_lo = nullptr;
int chr_perline = 0;

namespace {

enum class Layout { one, two, three };

constexpr int prefix = 9;     // columns 0-8 of every line
constexpr int one_bar1 = 49;  // one-line layout: the bars around the characters
constexpr int one_chars = 50;
constexpr int one_bar2 = 66;
constexpr int one_width = 68;    // every one-line line, its newline included
constexpr int one_hexcols = 40;  // hexadecimal area of the one-line layout
constexpr int one_perline = 16;
// The longest line any setting makes: 64 byte columns with a group blank after
// every one but the last (hex_word 1, three-line layout), then the newline.
constexpr int line_max = prefix + 2 * 64 - 1 + 1;

Layout layout() {
    switch (hex_fmt) {
    case '1':
    case 1: return Layout::one;
    case '2':
    case 'H':
    case 'h':
    case 2: return Layout::two;
    default: return Layout::three;
    }
}

// The one-line layout groups by whole bytes of digits: hex_word goes up to the
// next multiple of 4 (the largest that fits when it cannot go up).
int round_up4(int w) {
    const int64_t r = (static_cast<int64_t>(w) % 4 + 4) % 4;
    const int64_t up = r == 0 ? w : static_cast<int64_t>(w) + (4 - r);
    return up > INT_MAX ? INT_MAX - 3 : static_cast<int>(up);
}

// Fills the 9 prefix columns of a line with the text, cut or padded with blanks.
void put_prefix(char* line, const char* text) {
    int i = 0;
    for (; i < prefix && text[i] != 0; ++i) line[i] = text[i];
    for (; i < prefix; ++i) line[i] = ' ';
}

// The offset in hexadecimal ("%8lX ") or decimal ("%8lu "), cut to the prefix.
void put_offset(char* line, bool hex, unsigned long value) {
    char tmp[32];
    if (hex) std::snprintf(tmp, sizeof tmp, "%8lX ", value);
    else std::snprintf(tmp, sizeof tmp, "%8lu ", value);
    put_prefix(line, tmp);
}

// The prefixes of a new line: the label (first line only) or the offset.
void start_line(Layout lay, unsigned long offset, const char* label) {
    if (lay == Layout::one) {
        if (label != nullptr) put_prefix(hex_as, label);
        else put_offset(hex_as, true, offset);
        return;
    }
    put_offset(hex_hi, true, offset);
    if (label != nullptr) put_prefix(hex_as, label);
    else put_offset(hex_as, false, offset);
}

bool get_line(char*& line, const char* what) {
    if (line == nullptr) line = static_cast<char*>(d_malloc(line_max, what));
    return line != nullptr;
}

void out(int fd, const char* line, int len) {
    const ssize_t r = write(fd, line, static_cast<size_t>(len));
    (void)r;  // a failed dump line is not worth a report
}

// Gets the lines the layout needs and sets its width; false without room.
bool set_up(Layout lay) {
    if (!get_line(hex_hi, "hex_hi") || !get_line(hex_as, "hex_as")) return false;
    switch (lay) {
    case Layout::one:
        chr_perline = one_perline;
        if (hex_word != 0) hex_word = round_up4(hex_word);
        hex_as[one_bar1] = '|';
        hex_as[one_bar2] = '|';
        break;
    case Layout::two: chr_perline = 32; break;
    case Layout::three:
        if (!get_line(hex_lo, "hex_lo")) return false;
        chr_perline = 64;
        Bcopy(Vblanks, hex_lo, prefix);
        break;
    }
    return true;
}

// Puts one byte into the lines at column col: its two digits and its
// character; the one-line layout keeps the characters apart, at asc.
void put_byte(Layout lay, unsigned char b, int& col, int& asc) {
    const char hi = hex_dig[b >> 4], lo = hex_dig[b & 0x0F];
    char* c = nullptr;
    switch (lay) {
    case Layout::one:
        c = hex_as + prefix + col;
        c[0] = hi, c[1] = lo;
        hex_as[one_chars + asc++] = static_cast<char>(dsp(b));
        col += 2;
        break;
    case Layout::two:
        c = hex_hi + prefix + col;
        c[0] = hi, c[1] = lo;
        c = hex_as + prefix + col;
        c[0] = ' ', c[1] = static_cast<char>(dsp(b));
        col += 2;
        break;
    case Layout::three:
        hex_hi[prefix + col] = hi;
        hex_lo[prefix + col] = lo;
        hex_as[prefix + col] = static_cast<char>(dsp(b));
        col += 1;
        break;
    }
}

// The blank after a group of hex_word bytes, in every line of the layout.
void put_blank(Layout lay, int& col) {
    hex_as[prefix + col] = ' ';
    if (lay != Layout::one) hex_hi[prefix + col] = ' ';
    if (lay == Layout::three) hex_lo[prefix + col] = ' ';
    ++col;
}

}  // namespace

int dmp_hexd(int fd, const void* first, const void* last, const char* label, const void* base) {
    const Layout lay = layout();
    if (!set_up(lay)) return 0;

    // The offset column counts from base, or shows the running address itself.
    std::uintptr_t cur = Vaddr(base);
    auto offset = [&] { return static_cast<unsigned long>(hex_base == 0 ? cur - Vaddr(base) : cur); };
    start_line(lay, offset(), label);
    if (first == nullptr || last == nullptr || Vaddr(last) < Vaddr(first)) return 0;

    const auto* p = static_cast<const unsigned char*>(first);
    const std::uintptr_t count = Vaddr(last) - Vaddr(first) + 1;
    const int64_t group = hex_word > 0 ? static_cast<int64_t>(hex_word) + 1 : 0;
    int col = 0;     // dump columns filled in the current line
    int asc = 0;     // characters in the one-line character column
    int filled = 0;  // bytes in the current line
    for (std::uintptr_t i = 0; i < count; ++i) {
        ++cur;
        put_byte(lay, p[i], col, asc);
        if (++filled == chr_perline) {
            hexout(fd, col, lay == Layout::one ? asc : 1);
            start_line(lay, offset(), nullptr);
            col = asc = filled = 0;
        } else if (group > 0 && col % group == hex_word) {
            put_blank(lay, col);
        }
    }
    if (col > 0) hexout(fd, col, lay == Layout::one ? asc : 1);
    return 0;
}

void hexout(int fd, int n, int asc) {
    if (!stdiofl && fd <= 2) return;
    if (hex_as == nullptr) return;
    if (n < 0) n = 0;
    const Layout lay = layout();
    if (lay == Layout::one) {
        const int chars = static_cast<unsigned char>(asc);
        for (int i = n; i < one_hexcols; ++i) hex_as[prefix + i] = ' ';
        for (int i = chars; i < one_perline; ++i) hex_as[one_chars + i] = ' ';
        hex_as[one_bar2 + 1] = '\n';
        out(fd, hex_as, one_width);
        return;
    }
    if (n > line_max - prefix - 1) n = line_max - prefix - 1;
    const int len = prefix + n + 1;
    hex_as[prefix + n] = '\n';
    out(fd, hex_as, len);
    if (hex_hi != nullptr) {
        hex_hi[prefix + n] = '\n';
        out(fd, hex_hi, len);
    }
    if (lay == Layout::three && hex_lo != nullptr) {
        hex_lo[prefix + n] = '\n';
        out(fd, hex_lo, len);
    }
}

int Vdumpfd() {
    if (Vout != nullptr) return fileno(Vout);
    if (stderr != nullptr) return fileno(stderr);
    return -1;
}

}  // namespace tulk
