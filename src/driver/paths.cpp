// Path checks and the target name for one source.
#include "driver/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "display/dsp.h"
#include "display/shown.h"
#include "driver/driver.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "trace/opt.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

const char* shown(const char* s) {
    const char* d = dsps(s, -1);
    // Callers pass the result straight to a %s, so a null from dsps must become an empty text
    // here.
    return d ? d : "";
}

int isadir(const char* path) { return isadir(cwd_entry(path)); }

// Gives 1 for a directory, 0 for anything else and a negative number when the status can't be
// read, so callers must test for > 0, not just for non-zero. Flag 0 follows links: a link to a
// directory counts as one.
int isadir(const Entry& e, struct stat* out) {
    Frame f("isadir");
    const char* path = e.path;
    struct stat st = {};
    V_TRACE(6, &f, "Called \"%s\"", path);
    const int r = d_statat(e, &st, 0);
    // Filled before the failure check, so the caller's struct is overwritten even when the call
    // returns a negative number.
    if (out != nullptr) *out = st;
    if (r < 0) {
        V_WARN(by_level(3), errno, "Can't get status of %s", shown(path));
        return r;
    }
    V_TRACE(5, &f, "Mode %08X=0%o for %s", static_cast<unsigned>(st.st_mode),
            static_cast<unsigned>(st.st_mode), shown(path));
    // The top four mode bits hold the file type. A directory of mode 040755 is 0x41ED and gives
    // 0x4000; a plain file of mode 0100644 is 0x81A4 and gives 0x8000.
    if ((st.st_mode & 0xF000) == 0x4000) {
        V_TRACE(5, &f, "Directory: \"%s\"", path);
        return 1;
    }
    V_TRACE(5, &f, "Not a directory: \"%s\"", path);
    return 0;
}

bool refused(const char* path) {
    // The last field, trailing slashes aside: "d/.", "./" and ".." all end in a dot name.
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // "a/b//" was cut to "a/b" and yields "b"; "d/./" yields ".". A lone "/" keeps its slash and
    // yields an empty name, which is left to the root check below.
    const std::string_view last = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
    if (last == "." || last == "..") {
        V_FAIL(by_msgs, EINVAL, "Won't touch \"%s\": its last name is \".\" or \"..\"", path);
        return true;
    }
    struct stat st, root;
    // Comparing identities catches other spellings of the root, such as "/usr/..//". A path that
    // has no status is not refused here.
    if (::lstat(path, &st) == 0 && ::stat("/", &root) == 0 && same_file(st, root)) {
        V_FAIL(by_msgs, EINVAL, "Won't touch \"%s\": it is the root directory", path);
        return true;
    }
    return false;
}

bool kept(const Entry& to, const struct stat* src) {
    struct stat st;
    if (noclobber && d_statat(to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        V_NOTE(by_level(2), "%s exists (not overwritten)", to.path);
        return true;
    }
    // Unlike the check for -n, this one follows links, so the age compared is that of the file a
    // link leads to. A target without a status is never kept.
    if (!update || src == nullptr || d_statat(to, &st, 0) != 0 || !not_older(st, *src)) return false;
    V_NOTE(by_level(2), "%s is not older than its source (not overwritten)", to.path);
    return true;
}

bool not_older(const struct stat& target, const struct stat& src) {
    const struct timespec& t = target.st_mtim;
    const struct timespec& s = src.st_mtim;
    // Nanoseconds decide only when the seconds are equal: 100 s + 5 ns against a source of 100 s +
    // 9 ns is older.
    if (t.tv_sec != s.tv_sec || t.tv_nsec != s.tv_nsec)
        return t.tv_sec > s.tv_sec || (t.tv_sec == s.tv_sec && t.tv_nsec > s.tv_nsec);
    return target.st_size == src.st_size;
}

bool feeds_trace(const char* what, const char* from, const struct stat& src, const char* to,
                 const struct stat* trg) {
    if (!Vislog(src) && (trg == nullptr || !Vislog(*trg))) return false;
    V_WARN(by_msgs, EINVAL, "Won't %s \"%s\" to \"%s\": the trace's log file is one of them", what, from, to);
    return true;
}

int isafile(const char* path) { return isafile(cwd_entry(path)); }

int isafile(const Entry& e) {
    Frame f("isafile");
    V_TRACE(6, &f, "Called \"%s\"", e.path);
    struct stat st;
    // Any failure gives 0, not just a missing name, and a directory gives 1 too.
    return d_statat(e, &st, 0) == 0 ? 1 : 0;
}

int mt(const char* from, Str* tp) {
    Frame f("mt");
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", from, Vaddr(tp), tp->v ? tp->v : "");
    const char* slash = std::strrchr(from, '/');
    const char* field = slash ? slash + 1 : from;
    const int n = static_cast<int>(std::strlen(field));

    // The stored length must match the text; trust the text.
    const int l = tp->v ? static_cast<int>(std::strlen(tp->v)) : 0;
    if (l != tp->l) {
        V_TRACE(1, &f, "### tp->l=%d changed to l=%d.", tp->l, l);
        tp->l = l;
    }
    V_TRACE(5, &f, "%d-byte name \"%s\"", n, field);

    // str_minstr hands back a caller's record unchanged when it can't grow it,
    // so the room is checked before anything is written.
    const int need = n + l + 3;
    // Cleared so that an old error can't pass for the reason of this failure; ENOMEM stands in
    // when none is set.
    errno = 0;
    if (str_minstr(tp, need, "mt-target") == nullptr || tp->v == nullptr || tp->m < need) {
        if (errno == 0) errno = ENOMEM;
        return -1;
    }
    tp->v[l] = '/';
    // The extra byte copies the closing NUL. With "out" and "a/b.txt", l is 3 and n is 5:
    // "out/b.txt" has length 9 and fills 10 of the 11 bytes asked for.
    std::memcpy(tp->v + l + 1, field, static_cast<size_t>(n) + 1);
    tp->l = l + 1 + n;
    V_TRACE(5, &f, "%d-byte target \"%s\"", tp->l, tp->v);
    return 0;
}

const char* tpname(const Str* tp) { return tp != nullptr && tp->v != nullptr ? tp->v : ""; }

}  // namespace tulk
