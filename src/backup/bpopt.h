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

// The text of the last string refused for a suffix that would take a backup
// name out of its directory ("/" in it, or "." or ".."), null once a later
// string was taken: the run then ends before anything is touched.
extern const char* bprefused;

// Reads a backup option string into the settings: 0, or -1 (EINVAL) for a
// string refused by its suffix, which changes nothing.
int bpopt(const char* s);
inline int d_bpopt(const char* s) { return bpopt(s); }

// Settles the limit on first use (from BACKUP, else 8), tracing in the caller's frame.
void bplimit(const Vframe* frame);

}  // namespace tulk
