// The table of error names and messages and its two lookups.
#include "support/errs.h"

namespace tulk {

namespace {

// Rows whose name this platform does not define get a number no errno can hold,
// distinct per row, so that no lookup ever lands on them.
constexpr int absent(int row) { return -1000 - row; }

}  // namespace

// Each row carries the platform's number for its name; EOK is 0.
const sys_err sys_errtbl[86] = {
    {0, "EOK", "No problem"},
    {EPERM, "EPERM", "Operation not permitted"},
    {ENOENT, "ENOENT", "No such file or directory"},
    {ESRCH, "ESRCH", "No such process"},
    {EINTR, "EINTR", "Interrupted system call"},
    {EIO, "EIO", "Input/output error"},
    {ENXIO, "ENXIO", "Device not configured"},
    {E2BIG, "E2BIG", "Argument list too long"},
    {ENOEXEC, "ENOEXEC", "Exec format error"},
    {EBADF, "EBADF", "Bad file descriptor"},
    {ECHILD, "ECHILD", "No child processes"},
    {EDEADLK, "EDEADLK", "Resource deadlock avoided"},
    {ENOMEM, "ENOMEM", "Cannot allocate memory"},
    {EACCES, "EACCES", "Permission denied"},
    {EFAULT, "EFAULT", "Bad address"},
    {ENOTBLK, "ENOTBLK", "Block device required"},
    {EBUSY, "EBUSY", "Device busy"},
    {EEXIST, "EEXIST", "File exists"},
    {EXDEV, "EXDEV", "Cross-device link"},
    {ENODEV, "ENODEV", "Operation not supported by device"},
    {ENOTDIR, "ENOTDIR", "Not a directory"},
    {EISDIR, "EISDIR", "Is a directory"},
    {EINVAL, "EINVAL", "Invalid argument"},
    {ENFILE, "ENFILE", "Too many open files in system"},
    {EMFILE, "EMFILE", "Too many open files"},
    {ENOTTY, "ENOTTY", "Inappropriate ioctl for device"},
    {ETXTBSY, "ETXTBSY", "Text file busy"},
    {EFBIG, "EFBIG", "File too large"},
    {ENOSPC, "ENOSPC", "No space left on device"},
    {ESPIPE, "ESPIPE", "Illegal seek"},
    {EROFS, "EROFS", "Read-only file system"},
    {EMLINK, "EMLINK", "Too many links"},
    {EPIPE, "EPIPE", "Broken pipe"},
    {EDOM, "EDOM", "Numerical argument out of domain"},
    {ERANGE, "ERANGE", "Result too large"},
    {EAGAIN, "EAGAIN", "Resource temporarily unavailable"},
    {EINPROGRESS, "EINPROGRESS", "Operation now in progress"},
    {EALREADY, "EALREADY", "Operation already in progress"},
    {ENOTSOCK, "ENOTSOCK", "Socket operation on non-socket"},
    {EDESTADDRREQ, "EDESTADDRREQ", "Destination address required"},
    {EMSGSIZE, "EMSGSIZE", "Message too long"},
    {EPROTOTYPE, "EPROTOTYPE", "Protocol wrong type for socket"},
    {ENOPROTOOPT, "ENOPROTOOPT", "Protocol not available"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT", "Protocol not supported"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT", "Socket type not supported"},
    {EOPNOTSUPP, "EOPNOTSUPP", "Operation not supported"},
    {EPFNOSUPPORT, "EPFNOSUPPORT", "Protocol family not supported"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "Address family not supported by protocol family"},
    {EADDRINUSE, "EADDRINUSE", "Address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "Can't assign requested address"},
    {ENETDOWN, "ENETDOWN", "Network is down"},
    {ENETUNREACH, "ENETUNREACH", "Network is unreachable"},
    {ENETRESET, "ENETRESET", "Network dropped connection on reset"},
    {ECONNABORTED, "ECONNABORTED", "Software caused connection abort"},
    {ECONNRESET, "ECONNRESET", "Connection reset by peer"},
    {ENOBUFS, "ENOBUFS", "No buffer space available"},
    {EISCONN, "EISCONN", "Socket is already connected"},
    {ENOTCONN, "ENOTCONN", "Socket is not connected"},
    {ESHUTDOWN, "ESHUTDOWN", "Can't send after socket shutdown"},
    {ETOOMANYREFS, "ETOOMANYREFS", "Too many references: can't splice"},
    {ETIMEDOUT, "ETIMEDOUT", "Operation timed out"},
    {ECONNREFUSED, "ECONNREFUSED", "Connection refused"},
    {ELOOP, "ELOOP", "Too many levels of symbolic links"},
    {ENAMETOOLONG, "ENAMETOOLONG", "File name too long"},
    {EHOSTDOWN, "EHOSTDOWN", "Host is down"},
    {EHOSTUNREACH, "EHOSTUNREACH", "No route to host"},
    {ENOTEMPTY, "ENOTEMPTY", "Directory not empty"},
    {absent(67), "EPROCLIM", "Too many processes"},
    {EUSERS, "EUSERS", "Too many users"},
    {EDQUOT, "EDQUOT", "Disc quota exceeded"},
    {ESTALE, "ESTALE", "Stale NFS file handle"},
    {EREMOTE, "EREMOTE", "Too many levels of remote in path"},
    {absent(72), "EBADRPC", "RPC struct is bad"},
    {absent(73), "ERPCMISMATCH", "RPC version wrong"},
    {absent(74), "EPROGUNAVAIL", "RPC prog. not avail"},
    {absent(75), "EPROGMISMATCH", "Program version wrong"},
    {absent(76), "EPROCUNAVAIL", "Bad procedure for program"},
    {ENOLCK, "ENOLCK", "No locks available"},
    {ENOSYS, "ENOSYS", "Function not implemented"},
    {absent(79), "EFTYPE", "Inappropriate file type or format"},
    {absent(80), "EAUTH", "Authentication error"},
    {absent(81), "ENEEDAUTH", "Need authenticator"},
    {EIDRM, "EIDRM", "Identifier removed"},
    {ENOMSG, "ENOMSG", "No message of desired type"},
    {absent(84), "ELAST", "Must be equal largest errno"},
    {0, nullptr, nullptr},
};

// Negative numbers belong to the rows this platform lacks: they never match.
const char* sys_errname(int err) {
    // Needed because the rows for names this platform lacks do hold negative numbers: absent(67)
    // is -1067, so without this test sys_errname(-1067) would answer "EPROCLIM". Other negative
    // numbers would only walk the whole table for nothing.
    if (err < 0) return unknown;
    // The table is searched, not indexed, because a row's position need not be its number: on
    // Linux EAGAIN is 11, yet it stands at index 35, and index 11 holds EDEADLK. The end is
    // recognised by the null name, as the closing row's number is 0, the same as EOK's. Should a
    // platform give two names one number, the earlier row wins.
    for (const sys_err* e = sys_errtbl; e->name != nullptr; ++e)
        if (e->number == err) return e->name;
    // Reached by a positive number that no row carries. The result is never null, so it can go
    // straight into the "%s" fields of VERR. It points to static storage, as the table's texts do,
    // and must not be freed.
    return unknown;
}

// Runs the same search as sys_errname over the same rows, so name and message for one number come
// from one row. Neither lookup changes errno; VERRARGS(errno) depends on that, since the macro
// expands its argument three times and each use must see the same value.
const char* sys_errmessage(int err) {
    // Same guard as in sys_errname: -1072 would otherwise find the row of EBADRPC and return its
    // message.
    if (err < 0) return unknown;
    // This loop ends at a null message, the other at a null name. A new row therefore needs both
    // texts: one without a message would end this search early and hide the rows after it, while
    // sys_errname still found them.
    for (const sys_err* e = sys_errtbl; e->message != nullptr; ++e)
        if (e->number == err) return e->message;
    // Name and message fall back to the same word, so a number without a row, say 9999, is
    // reported as "[Err 9999=unknown=unknown]" and the number itself is still there to look up.
    return unknown;
}

}  // namespace tulk
