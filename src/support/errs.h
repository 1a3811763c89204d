// Error numbers by name and message, and the last field of a path.
#pragma once
#include <cerrno>

namespace tulk {

struct sys_err {
    int number;
    const char* name;
    const char* message;
};

extern const sys_err sys_errtbl[86];
inline constexpr char unknown[] = "unknown";

const char* sys_errname(int err);
const char* sys_errmessage(int err);
const char* lastfld(int sep, const char* path);
inline char* lastfld(int sep, char* path) {
    return const_cast<char*>(lastfld(sep, static_cast<const char*>(path)));
}

// The error suffix of every failure report: "..." VERR, VERRARGS(errno).
#define VERR " [Err %d=%s=%s]"
#define VERRARGS(e) (e), ::tulk::sys_errname(e), ::tulk::sys_errmessage(e)

} // namespace tulk
