// The command line: operation codes, option flags, target records, dispatch.
#pragma once
#include <cstdint>

#include "driver/request.h"
#include "support/options.h"
#include "support/str.h"
#include "sys/entry.h"

namespace tulk {

struct Vframe;

enum Opcode : int {
    OP_UNKNOWN = 0,
    OP_COPY,
    OP_LINK,
    OP_LNCP,
    OP_MOVE,
    OP_REMV,
    OP_BLNK,
    OP_BKUP,
    OP_REST,
};

extern int opcode;
extern const char* const opname[9];
extern const char* const opnm[9];

extern Str dirnam;
extern Str target;  // the target file of a command with two file arguments

int tulk_main(int argc, char** argv);
int pn(const char* name);
int fl(const char* file, Str* tp);
int bl(const char* file);

// True (after a level-2 line in frame f) when the request has no target to work on.
bool no_target(const Vframe* f, const Request& r);

// fl for an entry of a walk: tdir is the directory of the target record's name;
// a move that went by copy puts its source on `later` where one is given.
int fl(const Entry& file, Str* tp, int tdir, Later* later = nullptr);

}  // namespace tulk
