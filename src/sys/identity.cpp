// Whether two names are one directory entry, asked with the plain calls so
// that the trace shows only the operation that needed the answer.
#include "sys/identity.h"

#include <fcntl.h>

#include <string>
#include <string_view>

#include "display/dsp.h"
#include "trace/report.h"

namespace tulk {

namespace {

// Stats the directory that holds the entry's last field; the field goes to last.
// A plain name lies in the entry's own directory.
bool statparent(const Entry& e, struct stat* st, std::string_view* last) {
    std::string_view path(e.name);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        *last = path;
        return e.dir == AT_FDCWD ? ::stat(".", st) == 0 : ::fstat(e.dir, st) == 0;
    }
    *last = path.substr(slash + 1);
    const std::string dir(path.substr(0, slash == 0 ? 1 : slash));  // "/x" lives in "/"
    return ::fstatat(e.dir, dir.c_str(), st, 0) == 0;
}

}  // namespace

bool same_entry(const char* a, const char* b) { return same_entry(cwd_entry(a), cwd_entry(b)); }

bool same_entry(const Entry& a, const Entry& b) {
    struct stat sa, sb;
    if (::fstatat(a.dir, a.name, &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(b.dir, b.name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(sa, sb))
        return false;
    if (sa.st_nlink < 2) return true;  // a single link has a single entry
    struct stat da, db;
    std::string_view la, lb;
    if (!statparent(a, &da, &la) || !statparent(b, &db, &lb)) return true;
    return same_file(da, db) && la == lb;
}

Outcome report_identical(const char* from, const char* to) {
    V_NOTE(by_level(2), "%s and %s identical (not copied)", dsps(from, -1), dsps(to, -1));
    return skipped();
}

}  // namespace tulk
