// Backup settings and the backup option string.
#pragma once
#include <cstdint>

#include "support/options.h"

namespace tulk {

struct Vframe;

extern char bpstyle;       // '#', '*', '-', '.', ';'
extern int32_t backups;    // generations kept; negative: not settled
extern int32_t bpsufnum;   // number read from the suffix
extern char bpsuffix[16];  // at most 15 characters and a NUL

int bpopt(const char* s);
inline int d_bpopt(const char* s) { return bpopt(s); }

// Settles the limit on first use (from BACKUP, else 8), tracing in the caller's frame.
void bplimit(const Vframe* frame);

}  // namespace tulk
