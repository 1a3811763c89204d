// cp --parents: the directories of each source's path below the target directory.
#include "driver/parents.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "display/shown.h"
#include "driver/cp.h"
#include "support/errs.h"
#include "support/options.h"
#include "sys/meta.h"
#include "sys/status.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

ParentPath parent_path(const char* arg) {
    ParentPath p;
    p.source = arg;
    while (p.source.size() > 1 && p.source.back() == '/') p.source.pop_back();
    p.absolute = arg[0] == '/';
    for (const char* s = arg; *s != '\0';) {
        const char* end = std::strchr(s, '/');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - s) : std::strlen(s);
        if (n != 0 && !(n == 1 && s[0] == '.')) p.names.emplace_back(s, n);
        s += n;
        if (*s == '/') ++s;
    }
    return p;
}

bool climbs(const char* arg) {
    for (const std::string& name : parent_path(arg).names)
        if (name == "..") return true;
    return false;
}

namespace {

// The process's file-creation mask, asked before any worker starts.
mode_t creation_mask() {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

constexpr int dir_open = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Puts the record's text back to its first l bytes; -1, the failure of enter().
int cut(Str* tp, int32_t l) {
    tp->l = l;
    tp->v[l] = '\0';
    return -1;
}

}  // namespace

ParentDirs::ParentDirs() : mask_(creation_mask()) {}

int ParentDirs::enter(const ParentPath& p, Str* tp) {
    Frame f("parents");
    last_.reset();
    if (p.names.size() < 2) return AT_FDCWD;  // nothing to make: the record is the directory
    // The source's directories as its path reaches them (through links, as any
    // path given is read); the target directory as named.
    Fd src(p.absolute ? d_openat(cwd_entry("/"), dir_open, 0) : -1);
    Fd at(d_openat(cwd_entry(tp->v), dir_open, 0));
    if (!at.ok()) {
        V_FAIL(by_msgs, errno, "Can't enter the target directory \"%s\"", tp->v);
        return -1;
    }
    std::string from = p.absolute ? "/" : "";
    const int32_t l = tp->l;
    for (std::size_t i = 0; i + 1 < p.names.size(); ++i) {
        const std::string& name = p.names[i];
        if (i > 0) from += '/';
        from += name;
        Fd up(d_openat({src.ok() ? src.get() : AT_FDCWD, name.c_str(), from.c_str()}, dir_open, 0));
        struct stat st;
        if (!up.ok() || d_fstat(up.get(), &st) != 0) {
            V_FAIL(by_msgs, errno, "Can't read \"%s\"", from.c_str());
            return cut(tp, l);
        }
        const int need = tp->l + static_cast<int>(name.size()) + 2;
        errno = 0;
        if (str_minstr(tp, need, "parents") == nullptr || tp->v == nullptr || tp->m < need) {
            V_FAIL(by_msgs, errno != 0 ? errno : ENOMEM, "Can't make the directory of \"%s\"", from.c_str());
            return cut(tp, l);
        }
        tp->v[tp->l] = '/';
        std::memcpy(tp->v + tp->l + 1, name.c_str(), name.size() + 1);
        tp->l += 1 + static_cast<int32_t>(name.size());
        // Closed to all but the owner while the copies come in, as a walk makes its directories.
        const Entry e{at.get(), name.c_str(), tp->v};
        const bool made = d_mkdirat(e, 0700) == 0;
        const int err = errno;
        if (!made && err != EEXIST) {
            V_FAIL(by_msgs, err, "Can't make directory \"%s\"", tp->v);
            return cut(tp, l);
        }
        if (made && (mask_ & 0700) != 0) d_fchmodat(e, 0700, AT_SYMLINK_NOFOLLOW);
        // Entered by its own name, never through a link put there.
        Fd down(d_openat(e, dir_open | O_NOFOLLOW, 0));
        if (!down.ok() && (errno == ENOTDIR || errno == ELOOP)) {
            V_FAIL(by_msgs, errno, "Can't enter \"%s\": it is no directory (a link there is not followed)",
                   tp->v);
            return cut(tp, l);
        }
        if (!down.ok()) {
            V_FAIL(by_msgs, errno, "Can't enter \"%s\"", tp->v);
            return cut(tp, l);
        }
        if (made) {
            tell("", from, "->", tp->v);
            made_.push_back({Fd(::fcntl(down.get(), F_DUPFD_CLOEXEC, 0)),
                             Fd(::fcntl(up.get(), F_DUPFD_CLOEXEC, 0)), st, tp->v});
        }
        at = std::move(down);
        src = std::move(up);
    }
    last_ = std::move(at);
    return last_.get();
}

void ParentDirs::finish() {
    const unsigned keep = copy_keeps(in_place);
    for (auto m = made_.rbegin(); m != made_.rend(); ++m) {
        if (!m->dir.ok()) continue;
        if ((keep & keep_mode) == 0) {
            // The source's permission bits under the umask; a set-group-id bit
            // the new directory took from its parent stays.
            struct stat now;
            const mode_t mode = (m->st.st_mode & 0777 & ~mask_);
            if (d_fstat(m->dir.get(), &now) != 0 ||
                ((now.st_mode & 07777) != (mode | (now.st_mode & S_ISGID)) &&
                 d_fchmod(m->dir.get(), mode | (now.st_mode & S_ISGID)) != 0))
                V_FAIL(by_msgs, errno, "Can't give \"%s\" its mode", m->path.c_str());
        }
        if (keep != 0 && keep_status(m->src.get(), m->dir.get(), m->st, keep, &Vf) < 0)
            V_FAIL(by_msgs, errno, "Can't keep the status of \"%s\"", m->path.c_str());
    }
    made_.clear();
    last_.reset();
}

}  // namespace tulk
