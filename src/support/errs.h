// Error numbers by name and message, and the error suffix of failure reports.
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

// The error suffix of every failure report: "..." VERR, VERRARGS(errno).
#define VERR " [Err %d=%s=%s]"
#define VERRARGS(e) (e), ::tulk::sys_errname(e), ::tulk::sys_errmessage(e)

}  // namespace tulk
