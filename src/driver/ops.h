// The file operations: copy, move, remove, link, link-or-copy, directory walk.
#pragma once
#include "support/str.h"

namespace tulk {

extern Str buffer;  // the one copy buffer of the run
extern int bufsiz;  // bytes asked for by each read

int cp(const char* from, Str* tp, int df);
int mv(const char* from, Str* tp);
int rm(const char* path);
int ln(const char* from, Str* tp);
int lc(const char* from, Str* tp, int df);
int dr(const char* path, Str* tp);

} // namespace tulk
