// Traced allocation and release, and the byte routines.
#pragma once

namespace tulk {

inline constexpr char m_nomem[] = "%s\t### Can't alloc %d bytes for %s [Err %d=%s=%s]";
inline constexpr char m_unnamed[] = "[unnamed]";

void* d_malloc(int size, const char* what);
void* d_free(void* ptr, const char* what);

// Byte routines: source before destination; a count of 0 or less does nothing.
int Bcmp(const void* a, const void* b, int n);
int d_bcmp(const void* a, const void* b, int n);
void Bcopy(const void* src, void* dst, int n);
void bcopy(const void* src, void* dst, int n);  // correct for overlapping areas
void d_bcopy(const void* src, void* dst, int n);
void bzero(void* p, int n);
void Bzero(void* p, int n);
void d_bzero(void* p, int n);

}  // namespace tulk
