// Trace levels, the function stack, trace and problem lines, time stamps.
#pragma once
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "support/str.h"

namespace tulk {

// An address in a trace line prints at full pointer width: "tp=" VPTR with Vaddr(tp).
#define VPTR "%08" PRIXPTR
inline std::uintptr_t Vaddr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// One link of the function stack: the running function's name and the frame below.
struct Vframe {
    const char* name;
    Vframe* link;
};

// The levels and the function stack are each thread's own: a line being
// written lowers its thread's level, and every thread calls on its own stack.
// A worker starts with the levels of the thread that started it (Vshare).
extern thread_local int Vlvl;               // general trace level
extern thread_local signed char Vflg[256];  // per-letter levels: 's' system calls, 'M' memory, 'S' sleep
extern FILE* Vout;                          // trace output
extern thread_local Vframe* Vfcts;          // top of the function stack
extern thread_local int Vflvl;              // depth of the function stack
extern Vframe Vfctroot;                     // bottom frame, named after the program
extern Vframe Vf;                           // fixed frame for code that pushes none
extern Vframe Vfct;                         // name shown for a line written with no frame
extern bool stdiofl;
extern bool VshowLvl;
extern bool Vshowtim;
extern int Vfshow;
extern int Vsleep;
extern int Vminsleep;
extern int exitstat;

inline constexpr char m_fctbad[] = "### Wrong function name, should be \"%s\"[file %s line %d]";
inline constexpr char m_nullptr[] = "### Null <%s> pointer.\n";

// A text for a "%s" field of a trace line: never a null pointer.
inline const char* nz(const char* s) { return s != nullptr ? s : ""; }

// Level gates: the test comes before any formatting or display call.
inline bool Von(int n) { return Vlvl >= n; }
inline bool Vletter(unsigned char letter, int n) { return Vflg[letter] >= n; }

#define V_TRACE(n, frame, ...)                                             \
    do {                                                                   \
        if (::tulk::Vlvl >= (n)) ::tulk::Vdmsg((frame), (n), __VA_ARGS__); \
    } while (0)
#define V_TRACEL(letter, n, frame, ...)                              \
    do {                                                             \
        if (::tulk::Vflg[static_cast<unsigned char>(letter)] >= (n)) \
            ::tulk::Vdmsg((frame), (n), __VA_ARGS__);                \
    } while (0)

[[gnu::format(printf, 3, 4)]] int Vdmsg(const Vframe* frame, int level, const char* fmt, ...);
[[gnu::format(printf, 2, 3)]] int Vpmsg(int level, const char* fmt, ...);
void V_df(int d, const Vframe* frame, char c);

// The levels of a thread, to start another one with them.
struct Vlevels {
    int lvl;
    signed char flg[256];
};
Vlevels Vshare();
// Takes the levels given for this thread, and a function stack of its own on the root frame.
void Vadopt(const Vlevels& levels);
int Vchkstk(Vframe* frame, const char* file, int line);
void dmpstr(const Str* s, const char* name);

// Pushes a trace frame for the lifetime of the object: every way out pops it.
class Frame : public Vframe {
public:
    explicit Frame(const char* fname);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
};

// A frame whose exit first checks that it is on top of the stack (and repairs it).
class CheckedFrame : public Vframe {
public:
    CheckedFrame(const char* fname, const char* file, int line);
    ~CheckedFrame();
    // Runs the stack-verifying exit now; the destructor then does nothing more.
    void leave();
    CheckedFrame(const CheckedFrame&) = delete;
    CheckedFrame& operator=(const CheckedFrame&) = delete;

private:
    const char* file_;
    int line_;
    bool left_ = false;
};
#define V_CHECKED_FRAME(var, fname) ::tulk::CheckedFrame var((fname), __FILE__, __LINE__)

}  // namespace tulk
