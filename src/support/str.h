// Counted strings: a buffer, the length of its text and the bytes the record owns.
#pragma once
#include <cstdint>

namespace tulk {

struct Str {
    char* v;    // the text, NUL-terminated at l; null when there is no buffer
    int32_t l;  // length of the text
    int32_t m;  // bytes owned (0: v is not owned and never released)
    char* p;    // spare pointer, never touched by the operations
};

extern Str NullStr;
inline constexpr char str_badstmsg[] = "### Bad dst string (hope it has been corrected)";
inline constexpr char str_needmsg[] = "Got %d bytes for %s, need %d.";

Str* str_appscm(Str* s, const char* text, int n, const char* msg);
Str* str_dupssm(Str* s, const Str* src, const char* msg);
Str* str_dupscm(Str* s, const char* text, int n, const char* msg);
Str* str_minstr(Str* s, int n, const char* msg);
Str* str_zapsm(Str* s, const char* msg);
int str_chksm(const Str* s, const char* msg);
int strntrim(char* text, int n);
int strtrim(char* text);

inline int chkstr(const Str* s, const char* msg) { return str_chksm(s, msg); }
inline Str* appstrng(Str* s, const char* text, int n, const char* msg) { return str_appscm(s, text, n, msg); }
inline Str* cpystrng(Str* s, const Str* src, const char* msg) { return str_dupssm(s, src, msg); }
inline Str* dupstrng(Str* s, const Str* src, const char* msg) { return str_dupssm(s, src, msg); }
inline Str* freestrng(Str* s, const char* msg) { return str_zapsm(s, msg); }
inline Str* getstrng(Str* s, int n, const char* msg) { return str_dupscm(s, nullptr, n, msg); }
inline Str* makstrng(Str* s, const char* text, int n, const char* msg) { return str_dupscm(s, text, n, msg); }

}  // namespace tulk
