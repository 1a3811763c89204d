// The trace option string and the log file.
#pragma once

namespace tulk {

extern int VoptLvl;
extern char* Vppath;
extern int mypid;
extern const char* Vfile;
extern const char V_pkg_date[];

inline constexpr char m_logf[] = "\n# %s\t=== %s V%d logfile %s ===\n";
inline constexpr char m_access[] = "%s\t### Can't %s %s \"%s\" [Err %d=%s=%s]";

int Vopt(const char* p);

} // namespace tulk
