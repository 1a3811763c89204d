// The open-file registry: one record per descriptor, position equals descriptor.
#pragma once
#include <cstdint>
#include <cstdio>

#include "support/str.h"

namespace tulk {

// Describes each descriptor by a record in a singly linked list, which d_newfile extends and fills
// and d_openfile searches by counting from openfiles.
struct openfile {
    openfile* next;
    Str name;
    // Equals the record's position in the list; d_chkfiles reports any difference.
    int lfd;
    int rfd;
    uint32_t offset;
    // F_ bits cut to 16 bits; 0 means closed.
    uint16_t flgs;
    uint16_t port;
    uint32_t addr;
    int reads;
    int writes;
};

enum : unsigned {
    F_OPEN = 1,
    F_SOCK = 2,
    F_PIPE = 4,
    F_PNI = 8,
    F_TERM = 16,
    F_MBOX = 32,
    F_REGISTERED = 64,  // given by the traced opening calls; has no name
    F_REMOTE = 128,
};
// An exclusive bound: d_newfile refuses 256 and above.
inline constexpr int open_max_files = 256;

// Pairs one flag bit with its text; a row with bit 0 ends the table.
struct openfileflag_row {
    unsigned bit;
    const char* name;
};
extern const openfileflag_row openfileflag[7];

extern openfile d_stdin, d_stdout, d_stderr, d_Vout;
extern openfile* openfiles;
extern openfile* openfilez;
extern int openfilemax;
extern bool Vchknull;
extern int Vmaxnull;
extern int Vlennull;

inline constexpr char m_unknown[] = "[unknown]";
inline constexpr char m_nothere[] = "### Not implemented here ###";

openfile* d_newfile(int flags, int fd, const char* name, const char* desc);
openfile* d_openfile(int fd);
void d_chkfiles(const char* label);
const char* Vfilnam(int fd, FILE* stream);
const char* Vfileflags(int flags);
int Vdmpft();
void Vshowfiles();
int Vcntnulls(const void* buf, int n);

}  // namespace tulk
