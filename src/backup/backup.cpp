// Backup naming and the rotation of backup generations.
#include "backup/backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/bpopt.h"
#include "display/dsp.h"
#include "display/shown.h"
#include "support/errs.h"
#include "support/path.h"
#include "support/scope.h"
#include "sys/calls.h"
#include "sys/fd.h"
#include "sys/fdcall.h"
#include "sys/identity.h"
#include "sys/memcall.h"
#include "sys/rename.h"
#include "sys/status.h"
#include "trace/progname.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

int32_t bpfailed = 0;

namespace {

int bpdepth = 0;  // depth of the rotation; 0 between calls

bool numbering_style(char c) { return c == '*' || c == '.' || c == ';'; }

// name + style character + suffix: f-, f--, f.bak, f.bak.bak ...
void suffixed(char* buf, int size, const char* name, const Vframe* f) {
    V_TRACE(5, f, "style=%02X='%c' bpsuffix=\"%s\"", static_cast<unsigned char>(bpstyle), dsp(bpstyle),
            bpsuffix);
    std::snprintf(buf, size, "%s%c%s", name, bpstyle, bpsuffix);
}

// Numbered names with the style character as separator: f gives f.1, f.1 gives f.2, f.c
// gives f.c.1. Only a style character after the first one of the last field counts, so
// neither a dot in a directory (a.d/f) nor a leading dot (.x, dir/.x) starts a suffix.
void numbered(char* buf, int size, const char* name, const Vframe* f) {
    const char* dp = name;  // the last style character, or the start
    const char* sp = name;  // the last slash, or the start
    for (const char* p = name; *p; ++p) {
        if (*p == bpstyle) dp = p;
        if (*p == '/') sp = p;
    }
    V_TRACE(5, f, "dp: \"%s\"", dp);
    V_TRACE(5, f, "sp: \"%s\"", sp);
    const char* field = *sp == '/' ? sp + 1 : name;

    if (*dp == bpstyle && dp > field) {
        V_TRACE(5, f, "dp: \"%s\" is suffix", dp);
        const char* p = dp + 1;
        int n = 0;
        bool fits = true;  // n + 1 must stay an int
        for (; *p >= '0' && *p <= '9'; ++p) {
            const int d = *p - '0';
            if (n > (INT_MAX - 1 - d) / 10) fits = false;
            else n = n * 10 + d;
        }
        V_TRACE(5, f, "p: \"%s\" n=%d", p, n);
        if (*p == '\0' && fits) {
            V_TRACE(5, f, "Numeric suffix: %d \"%s\"", n, dp);
            std::snprintf(buf, size, "%.*s%c%d", static_cast<int>(dp - name), name, bpstyle, n + 1);
            return;
        }
        V_TRACE(5, f, "Non-num suffix: \"%s\"", dp);
    }
    std::snprintf(buf, size, "%s%c%d", name, bpstyle, 1);
}

}  // namespace

int bpnamesize(const char* name) {
    // The style character, then the suffix or a number (at most 11 characters for any int).
    constexpr size_t digits_max = 11;
    const size_t suffix = std::strlen(bpsuffix);
    const size_t need = std::strlen(name) + 1 + (suffix > digits_max ? suffix : digits_max) + 1;
    return need > INT_MAX ? -1 : static_cast<int>(need);
}

void bphash(char* buf, int size, const char* name, const Vframe* f) {
    const char* last = lastfld('/', name);
    V_TRACE(4, f, "Last field \"%s\"", last);
    char* const end = buf + size - 1;  // the NUL always fits
    char* q = buf;
    for (const char* p = name; p < last && q < end;) *q++ = *p++;
    *q = '\0';
    if (last > name) V_TRACE(5, f, "New name: \"%s\"", buf);

    // '#', then the last field, one character at a time.
    auto put = [&](char c0) {
        if (q == end) return;
        *q++ = c0;
        *q = '\0';
        V_TRACE(6, f, "q=" VPTR " c0='%c' c1='%c' \"%s\"", Vaddr(q - 1), dsp(c0), dsp(q[-1]), buf);
    };
    put('#');
    for (const char* p = last; *p; ++p) put(*p);
    V_TRACE(5, f, "New name: \"%s\"", buf);
}

int bpname(char* buf, int size, const char* name, const Vframe* f) {
    switch (bpstyle) {
    case '#': bphash(buf, size, name, f); return 0;
    case '-':
    case '*':
    case '.':
    case ';':
        if (numbering_style(bpstyle) && bpsufnum > 0) numbered(buf, size, name, f);
        else suffixed(buf, size, name, f);
        return 0;
    default: return -1;
    }
}

namespace {

// A name of the numbered form base, style character, digits (none too): the
// base and the number, or false (no such form, or a number the naming would
// not count up, as numbered() above).
bool numbered_form(std::string_view name, std::string_view* base, long long* n, bool* canonical) {
    const std::size_t dp = name.rfind(bpstyle);
    if (dp == std::string_view::npos || dp == 0) return false;
    long long v = 0;
    for (std::size_t i = dp + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + (name[i] - '0');
        if (v > INT_MAX - 1) return false;
    }
    *base = name.substr(0, dp);
    *n = v;
    *canonical = dp + 1 < name.size() && name[dp + 1] != '0';  // as "%d" writes it, 1 or more
    return true;
}

}  // namespace

void backups_among(const std::vector<std::string_view>& names, std::vector<char>& over) {
    std::unordered_set<std::string_view> have;
    for (std::string_view n : names)
        if (n != "." && n != "..") have.insert(n);
    const bool numbers = numbering_style(bpstyle) && bpsufnum > 0;
    // Numbered: the lowest number of each base that is there, any form.
    std::unordered_map<std::string_view, long long> lowest;
    if (numbers) {
        for (std::string_view n : have) {
            std::string_view base;
            long long v = 0;
            bool canonical = false;
            if (!numbered_form(n, &base, &v, &canonical)) continue;
            auto [it, added] = lowest.emplace(base, v);
            if (!added && v < it->second) it->second = v;
        }
    }
    const std::string unit = std::string(1, bpstyle) + bpsuffix;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view n = names[i];
        bool found = false;
        if (bpstyle == '#') {
            // ##f: #f and f before it.
            for (std::size_t k = 1; !found && k < n.size() && n[k - 1] == '#'; ++k)
                found = have.contains(n.substr(k));
        } else if (numbers) {
            // f.3: f.2, f.1, f.0, f. or f itself where its own next name is f.1.
            std::string_view base, b2;
            long long v = 0, v2 = 0;
            bool canonical = false, c2 = false;
            if (numbered_form(n, &base, &v, &canonical) && canonical) {
                const auto low = lowest.find(base);
                found = (low != lowest.end() && low->second < v) ||
                        (have.contains(base) && !numbered_form(base, &b2, &v2, &c2));
            }
        } else if (numbering_style(bpstyle) || bpstyle == '-') {
            // f-x-x: f-x and f before it.
            for (std::string_view t = n; !found && t.size() > unit.size() && t.ends_with(unit);) {
                t.remove_suffix(unit.size());
                found = have.contains(t);
            }
        }
        over[i] = found ? 1 : 0;
    }
}

namespace {

// One rotation step: moves the next generation out of the way, then the entry onto it.
int _bp(const Entry& e) {
    Frame f("_bp");
    const char* name = e.path;
    const ScopeAdd depth(bpdepth);
    if (bpdepth > backups) {
        V_TRACE(3, &f, "Max bpdepth %d reached.", backups);
        return 0;
    }
    V_TRACE(3, &f, "back up \"%s\"", name);

    // The name is what is renamed: a symbolic link counts as itself, dangling or not.
    struct stat st;
    if (d_statat(e, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        V_TRACE(4, &f, "File \"%s\" doesn't exist...", name);
        return 0;
    }
    V_TRACE(4, &f, "File \"%s\" exists...", name);

    const int size = bpnamesize(name);
    char* next = size > 0 ? static_cast<char*>(d_malloc(size, "_bp")) : nullptr;
    if (!next) {
        errno = ENOMEM;
        return -1;
    }
    if (bpname(next, size, name, &f) != 0) {
        if (Vlvl >= 1) Vpmsg(1, "Can't handle %c%s backup yet.", bpstyle, bpsuffix);
        d_free(next, "_bp");
        errno = ENOMEM;
        return -1;
    }
    V_TRACE(4, &f, "New name: \"%s\"", next);

    // The older generation first; if it stays, the rename below replaces it.
    const Entry older = sibling(e, next);
    _bp(older);

    V_TRACE(4, &f, "rename \"%s\" as \"%s\"", name, next);
    const int result = d_renameat(e, older) == 0 ? 0 : -1;
    const int err = errno;
    if (result != 0) {
        V_TRACE(2, &f, "%s: Can't rename \"%s\" as \"%s\"" VERR, pname, name, next, VERRARGS(err));
        if (err != ENOENT) ++bpfailed;
    } else if (bpdepth == 1) {
        tell_backup(name, next);  // the file itself; its older generations go unsaid
    }
    d_free(next, "_bp");
    errno = err;
    return result;
}

}  // namespace

namespace {

// The directories whose lock a DirLock holds now: one nested in it for the
// same directory (a walk's, then a file's) holds it already. A walk's lock
// that lasts until its descriptor is closed is known by the directory's
// identity too: once the walk has closed that descriptor, its number may be
// another directory's.
struct Held {
    int fd;
    FileId id;  // ino 0: any directory under the number
};
std::vector<Held> held;

auto held_at(int fd) {
    return std::find_if(held.begin(), held.end(), [fd](const Held& h) { return h.fd == fd; });
}

}  // namespace

DirLock::DirLock(const Entry& e) {
    if (e.dir == AT_FDCWD) {
        const char* name = lastfld('/', e.path);
        const std::string dir = name == e.path ? "." : std::string(e.path, name - e.path);
        own_ = Fd(d_openat(cwd_entry(dir.c_str()), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        take(own_.get());
    } else {
        take(e.dir);
    }
}

DirLock::DirLock(int dir, const struct stat& st, bool until_closed)
    : id_(FileId::of(st)), until_closed_(until_closed) {
    const bool mine =
        std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.fd == dir && h.id == id_; });
    if (dir < 0 || mine || d_flock(dir, LOCK_EX) != 0) return;
    fd_ = dir;
    held.push_back({dir, id_});
}

void DirLock::take(int fd) {
    if (fd < 0 || held_at(fd) != held.end()) return;
    if (d_flock(fd, LOCK_EX) != 0) return;
    fd_ = fd;
    held.push_back({fd, {}});
}

DirLock::~DirLock() {
    if (fd_ < 0) return;
    const int keep = errno;
    const auto it =
        std::find_if(held.begin(), held.end(), [this](const Held& h) { return h.fd == fd_ && h.id == id_; });
    if (it != held.end()) held.erase(it);
    // A walk's lock ends with the last descriptor of its directory: by then
    // the number may be another's, whose lock an unlock by it would end.
    if (!until_closed_) d_flock(fd_, LOCK_UN);
    errno = keep;
}

HeldAlready::HeldAlready(int dir) : fd_(dir) {
    if (fd_ >= 0) held.push_back({fd_, {}});
}

HeldAlready::~HeldAlready() {
    if (fd_ < 0) return;
    const auto it = std::find_if(held.begin(), held.end(),
                                 [this](const Held& h) { return h.fd == fd_ && h.id.ino == 0; });
    if (it != held.end()) held.erase(it);
}

int backup(const char* path) { return backup(cwd_entry(path)); }

int backup(const Entry& e) {
    Frame f("backup");
    V_TRACE(3, &f, "Back up \"%s\"", e.path);
    bplimit(&f);
    const DirLock lock(e);
    errno = 0;
    return _bp(e);
}

int backup_reported(const char* path) { return backup_reported(cwd_entry(path)); }

int backup_reported(const Entry& e) {
    const int r = backup(e);
    if (r < 0) V_WARN(by_msgs, errno, "Can't backup \"%s\"", e.path);
    return r;
}

int backup_away(const Entry& e, bool missing_fails) {
    struct stat st;
    if (missing_fails && d_statat(e, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        V_WARN(by_msgs, err, "Can't backup \"%s\"", e.path);
        errno = err;
        return -1;
    }
    if (backup_reported(e) < 0) return -1;
    if (backups > 0 || (!missing_fails && d_statat(e, &st, AT_SYMLINK_NOFOLLOW) != 0)) return 0;
    V_WARN(by_msgs, EINVAL, "Can't backup \"%s\": no backups are kept (limit %d)", e.path, backups);
    errno = EINVAL;
    return -1;
}

bool backup_new(const Entry& e) {
    if (backups <= 0) return false;
    // The first generation's name from the entry's own: the same last field as from its path.
    const int size = bpnamesize(e.name);
    if (size <= 0) return false;
    std::string next(static_cast<size_t>(size), '\0');
    if (bpname(next.data(), size, e.name, &Vf) != 0) return false;
    return run_calls().rename_new(e, {e.dir, next.c_str(), next.c_str()}) == 0;
}

}  // namespace tulk
