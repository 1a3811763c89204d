// The directory walk of the option r: every entry goes to the dispatcher,
// sub-directories are walked in turn, target directories are made on the way.
#include "driver/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "display/dsp.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "support/path.h"
#include "support/str.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// One directory being walked, linked to the walk above it: a walk that meets one
// of its own ancestors again (through a symbolic link) would never end.
struct Ancestor {
    dev_t dev;
    ino_t ino;
    const Ancestor* up;
};
const Ancestor* walking = nullptr;

// Is the directory dev/ino the target directory itself or one of its ancestors?
// The target need not exist yet: the search starts at its nearest existing
// ancestor and goes up through ".." to the root, so no path text is compared.
bool inside(const char* target, dev_t dev, ino_t ino) {
    std::size_t n = std::strlen(target);
    constexpr int how = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd;
    while ((fd = ::open(n ? std::string(target, n).c_str() : ".", how)) < 0) {
        if (n == 0 || (n == 1 && target[0] == '/')) return false;
        while (n > 1 && target[n - 1] == '/') --n;     // trailing slashes
        while (n > 0 && target[n - 1] != '/') --n;     // the last name
        while (n > 1 && target[n - 1] == '/') --n;     // the slashes before it
    }
    bool found = false;
    struct stat st;
    while (::fstat(fd, &st) == 0) {
        if (st.st_dev == dev && st.st_ino == ino) {
            found = true;
            break;
        }
        int up = ::openat(fd, "..", how);
        if (up < 0) break;
        struct stat ust;
        bool root = ::fstat(up, &ust) == 0 && ust.st_dev == st.st_dev && ust.st_ino == st.st_ino;
        ::close(fd);
        fd = up;
        if (root) break;
    }
    ::close(fd);
    return found;
}

bool room(Str* s, int n, const char* msg) {
    if (s->v && s->m >= n) return true;
    return str_minstr(s, n, msg) && s->v && s->m >= n;
}

// Has a directory of this walk been met again, through a symbolic link?
bool loops(const struct stat& st) {
    for (const Ancestor* w = walking; w; w = w->up)
        if (w->dev == st.st_dev && w->ino == st.st_ino) return true;
    return false;
}

// Is the entry a directory to walk? The type readdir gave spares a status call
// where it is known. The operations that change the tree hand a symbolic link
// on as it is, even one that points at a directory; the system's own lstat is
// asked, since d_lstat follows links like d_stat.
bool walks(const Frame& f, const char* entry, unsigned char type) {
    const bool keep = keeps_links();
    if (type == DT_UNKNOWN && keep) {
        struct stat st;
        if (::lstat(entry, &st) != 0) return false;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK && keep) {
        V_TRACE(5, &f, "Symbolic link, not walked: \"%s\"", entry);
        return false;
    }
    if (type == DT_LNK || type == DT_UNKNOWN) return isadir(entry) > 0;
    return type == DT_DIR;
}

// The records of one level of the walk, released on every way out.
struct Records {
    Str names = NullStr;  // each name of the directory: its type byte, the name, a NUL
    Str path = NullStr;
    Str target = NullStr;
    ~Records() {
        if (names.m) str_zapsm(&names, "names");
        if (path.m) str_zapsm(&path, "path");
        if (target.m) str_zapsm(&target, "target");
    }
};

// Reads all names before any is handed on, in readdir order. bp and rs make new
// names in the walked directory (f-, f--, ...), and a readdir still running
// would hand some of those on again; it also keeps one descriptor open at most.
bool read_names(DIR* dir, Str* names) {
    while (const dirent* de = ::readdir(dir)) {
        const int n = static_cast<int>(std::strlen(de->d_name)) + 1;
        const int need = names->l + 1 + n;
        if (need > names->m && !room(names, need > 2 * names->m ? need + 4096 : 2 * names->m, "names"))
            return false;
        names->v[names->l] = static_cast<char>(de->d_type);
        std::memcpy(names->v + names->l + 1, de->d_name, n);
        names->l = need;
    }
    return true;
}

// Writes tp's name, "/" and the field into the target record and makes that
// directory. False when the walk of this directory must not go on.
bool make_target(const Frame& f, const char* path, const struct stat& self, const Str* tp,
             const char* field, int fl_len, Str* target) {
    const int size = tp->l + fl_len + 3;
    V_TRACE(5, &f, "Make %d-byte target name from tp=\"%s\" and p=\"%s\"", size, tp->v, field);
    if (!room(target, size, "dr-target")) return false;
    std::memcpy(target->v, tp->v, tp->l);
    target->v[tp->l] = '/';
    std::memcpy(target->v + tp->l + 1, field, fl_len);
    target->l = tp->l + 1 + fl_len;
    target->v[target->l] = '\0';
    V_TRACE(5, &f, "%d-byte target \"%s\"", target->l, target->v);

    // cp -r d d/sub would copy what it has just made again, until names grow too long.
    if (inside(target->v, self.st_dev, self.st_ino)) {
        V_FAIL(by_msgs, EINVAL, "Can't walk \"%s\" into itself (\"%s\")", path, target->v);
        return false;
    }
    if (::mkdir(target->v, 0777) < 0) V_WARN(by_level(2), errno, "Can't make directory \"%s\"", target->v);
    return true;
}

// Hands every entry but "." and ".." on; false when the path record can't grow.
bool entries(const Frame& f, const Str* tp, int fl_len, Records* r) {
    Str* target = r->target.v ? &r->target : nullptr;
    for (int at = 0; at < r->names.l;) {
        const auto type = static_cast<unsigned char>(r->names.v[at]);
        const char* name = r->names.v + at + 1;
        const int nlen = static_cast<int>(std::strlen(name));
        at += 1 + nlen + 1;
        V_TRACE(5, &f, "Dirent: \"%s\"", name);
        if (name[0] == '.') {
            V_TRACE(6, &f, "Hidden: \"%s\"", name);
            if (!name[1] || (name[1] == '.' && !name[2])) {
                V_TRACE(5, &f, "Ignore: \"%s\"", name);
                continue;
            }
        }
        if (!room(&r->path, r->path.l + nlen + 1, "dirent")) return false;
        std::memcpy(r->path.v + r->path.l, name, nlen + 1);
        V_TRACE(5, &f, "%d-byte path \"%s\"", r->path.l + nlen, r->path.v);
        V_TRACE(5, &f, "%d-byte target \"%s\"", r->target.l, tpname(&r->target));

        if (walks(f, r->path.v, type)) {
            V_TRACE(5, &f, "Recurse thru directory \"%s\"", r->path.v);
            dr(r->path.v, target);
        } else {
            fl(r->path.v, target);
        }
        if (target) {
            target->l = tp->l + 1 + fl_len;
            target->v[target->l] = '\0';
        }
    }
    return true;
}

// Walks the directory whose names have been read; true when every entry was handed on.
bool walkdir(const Frame& f, const char* path, const struct stat& self, const Str* tp,
              const char* field, int fl_len, Records* r) {
    const int plen = static_cast<int>(std::strlen(path));
    if (!room(&r->path, plen + 17, "dirent")) return false;
    std::memcpy(r->path.v, path, plen);
    r->path.v[plen] = '/';
    r->path.l = plen + 1;
    r->path.v[r->path.l] = '\0';
    V_TRACE(5, &f, "%d-byte path \"%s\"", r->path.l, r->path.v);

    if (opcode != OP_REMV && tp && tp->v && !make_target(f, path, self, tp, field, fl_len, &r->target))
        return false;

    const Ancestor here{self.st_dev, self.st_ino, walking};
    walking = &here;
    bool whole = entries(f, tp, fl_len, r);
    walking = here.up;
    return whole;
}

} // namespace

bool keeps_links() {
    return opcode == OP_MOVE || opcode == OP_REMV || opcode == OP_BKUP || opcode == OP_REST;
}

int dr(const char* path, Str* tp) {
    Frame f("dr");
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", path, Vaddr(tp), tpname(tp));
    const char* field = lastfld('/', path);
    const int fl_len = static_cast<int>(std::strlen(field));
    V_TRACE(5, &f, "%d-byte field \"%s\"", fl_len, field);

    DIR* dir = ::opendir(path);
    if (!dir) {
        V_WARN(by_msgs, errno, "Can't read %s", dsps(path, -1));
        return 0;
    }
    // The directory opened, links followed: a walk through a link back to a
    // directory it is already in would go round until names grow too long.
    struct stat self{};
    if (::fstat(::dirfd(dir), &self) == 0 && loops(self)) {
        ::closedir(dir);
        V_FAIL(by_msgs, ELOOP, "Can't walk \"%s\": it leads back into a directory being walked", path);
        return 0;
    }
    Records r;
    bool whole = read_names(dir, &r.names);
    ::closedir(dir);
    whole = whole && walkdir(f, path, self, tp, field, fl_len, &r);

    if (whole && (opcode == OP_MOVE || opcode == OP_REMV) && ::rmdir(path) < 0)
        V_WARN(by_msgs, errno, "Can't remove directory \"%s\"", path);
    return 0;
}

} // namespace tulk
