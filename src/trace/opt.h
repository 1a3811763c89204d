// The trace option string and the log file.
#pragma once
#include <sys/stat.h>
#include <string_view>

#include "tulk_version.h"

namespace tulk {

extern int VoptLvl;
extern char* Vppath;
extern int mypid;
extern const char* Vfile;
extern const char V_pkg_date[];

// The banner of the first header line; its release follows the last "V".
inline constexpr char Vbanner[] = "tulk trace package V" TULK_VERSION;
inline constexpr std::string_view Vrelease =
    std::string_view(Vbanner).substr(std::string_view(Vbanner).rfind('V') + 1);

// A bad character's report shows at most this much of the rest of the string.
inline constexpr int Vbadshown = 40;

inline constexpr char m_logf[] = "\n# %s\t=== %s V%d logfile %s ===\n";
inline constexpr char m_access[] = "%s\t### Can't %s %s \"%s\" [Err %d=%s=%s]";

int Vopt(const char* p);

// True when st describes the open log file: a copy from or into it would feed
// the trace its own output, or the trace the copy.
bool Vislog(const struct stat& st);

// Expands a log path pattern (the text after "#") into out, which holds size bytes:
// "%s" is name, "%d" is pid, "%%" is one "%". A pattern that uses "%" any other way
// (a second "%s" or "%d", "%d" before "%s", any other letter) is copied unchanged.
// Returns the length written, or -1 when out is too small (out then holds a
// truncated, terminated text).
int Vpattern(const char* pattern, const char* name, int pid, char* out, int size);

}  // namespace tulk
