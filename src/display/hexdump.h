// Hex dump of byte ranges in one-, two- or three-line layouts.
#pragma once

namespace tulk {

extern int hex_fmt;
extern int hex_word;
extern unsigned char hex_base;
extern const char Vblanks[12];
extern char* hex_as;
extern char* hex_hi;
extern char* hex_lo;
extern int chr_perline;

int dmp_hexd(int fd, const void* first, const void* last, const char* label, const void* base);
void hexout(int fd, int n, int asc);

// Descriptor of the trace output, of standard error without one, -1 with neither.
int Vdumpfd();

}  // namespace tulk
