// Trace start-up: program name, root frame, trace arguments and environment.
#pragma once
#include "support/str.h"

namespace tulk {

extern char* Venvar1;                     // "D_" + pname
extern char* Venvar2;                     // "V_" + pname
extern const char* Venvvar;               // variable that supplied the option string
extern Str Voptstr;                       // the trace option string, "1" at start
extern char Vflgchr;                      // first character of a trace argument, '%'
inline constexpr char Vargsend[] = "--";  // no argument after it is a trace argument
extern unsigned Vsizlim;                  // VBS_SIZE
extern unsigned char V_locking;           // VBS_GLOBAL_LOCK

int Vinit(int argc, char** argv);
void Vshowdefs();

}  // namespace tulk
