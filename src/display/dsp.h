// Printable display of byte strings for trace lines, in a ring of 100 results.
#pragma once

namespace tulk {

extern int dspxword;
extern const char hex_dig[17];
inline constexpr char m_null[] = "[NULL]";

int dsp(int c);
char* dsps(const void* s, int n);
char* dspa(const void* s, int n);
char* dspx(const void* s, int n);

}  // namespace tulk
