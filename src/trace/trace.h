// Trace levels, the function stack, trace and problem lines, time stamps.
#pragma once
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>
#include <ctime>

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

extern int Vlvl;              // general trace level
extern signed char Vflg[256]; // per-letter levels: 's' system calls, 'M' memory, 'S' sleep
extern FILE* Vout;            // trace output
extern Vframe* Vfcts;         // top of the function stack
extern int Vflvl;             // depth of the function stack
extern Vframe Vfctroot;       // bottom frame, named after the program
extern Vframe Vf;             // fixed frame for code that pushes none
extern Vframe Vfct;           // name shown for a line written with no frame
extern bool stdiofl;
extern bool VshowLvl;
extern bool Vshowtim;
extern int Vfshow;
extern int Vsleep;
extern int Vminsleep;
extern int exitstat;

inline constexpr char m_fctbad[] = "### Wrong function name, should be \"%s\"[file %s line %d]";
inline constexpr char m_nullptr[] = "### Null <%s> pointer.\n";

// Level gates: the test comes before any formatting or display call.
inline bool Von(int n) { return Vlvl >= n; }
inline bool Vletter(unsigned char letter, int n) { return Vflg[letter] >= n; }

#define V_TRACE(n, frame, ...)                                    \
    do {                                                          \
        if (::tulk::Vlvl >= (n)) ::tulk::Vdmsg((frame), (n), __VA_ARGS__); \
    } while (0)
#define V_TRACEL(letter, n, frame, ...)                                         \
    do {                                                                        \
        if (::tulk::Vflg[static_cast<unsigned char>(letter)] >= (n))            \
            ::tulk::Vdmsg((frame), (n), __VA_ARGS__);                           \
    } while (0)

[[gnu::format(printf, 3, 4)]] int Vdmsg(const Vframe* frame, int level, const char* fmt, ...);
[[gnu::format(printf, 2, 3)]] int Vpmsg(int level, const char* fmt, ...);
void V_df(int d, const Vframe* frame, char c);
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

// Time stamps.
extern struct timeval Vtim0, Vtimev;
extern struct timezone Vtimz, Vtimez;
extern char Vtims[32];
extern const char* Vtimy;
extern const char* Vtimp;
extern const char* Vtimm;
extern const char* Vtimh;
extern struct tm* Vtimep;
extern const char* Vtimezone;

const char* Vtime();
const char* Vtimstr(time_t t);
int d_gettod(struct timeval* tv, struct timezone* tz);
time_t d_time(time_t* p);
long d_timediff(struct timeval* d, const struct timeval* a, const struct timeval* b);
int d_sleep(int n);

} // namespace tulk
