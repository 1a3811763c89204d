// Restore of a file from its newest backup.
#include "backup/restore.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "display/shown.h"
#include "support/errs.h"
#include "support/path.h"
#include "support/scope.h"
#include "sys/fd.h"
#include "sys/copydata.h"
#include "sys/durable.h"
#include "sys/fdcall.h"
#include "sys/identity.h"
#include "sys/memcall.h"
#include "sys/meta.h"
#include "sys/status.h"
#include "sys/tempfile.h"
#include "trace/opt.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

namespace {

int rsdepth = 0;  // depth of the search; 0 between calls

bool suffix_style(char c) { return c == '*' || c == '-' || c == '.'; }

void cant_handle() {
    if (Vlvl >= 1) Vpmsg(1, "Can't handle %c%s backup yet.", bpstyle, bpsuffix);
}

}  // namespace

int rscut(char* name, const Vframe* f) {
    char* const field = lastfld('/', name);
    if (bpstyle == '#') {
        V_TRACE(4, f, "Last field \"%s\"", field);
        char* p = field;  // the last character of the field stays
        while (*p == bpstyle && p[1]) ++p;
        std::memmove(field, p, std::strlen(p) + 1);
        return 0;
    }
    if (!suffix_style(bpstyle)) return -1;

    const size_t len = std::strlen(name);
    const size_t a = std::strlen(bpsuffix);
    if (a > 0) {
        V_TRACE(5, f, "The bpsuffix is %d bytes \"%s\"", static_cast<int>(a), bpsuffix);
        // Where the style character stands when the name carries the suffix; the cut must
        // leave a name that does not end in a slash.
        if (len < a + 2 || name[len - a - 2] == '/') {
            V_TRACE(4, f, "Too short for suffix.");
            return 0;
        }
        char* at = name + (len - a - 1);
        V_TRACE(5, f, "Offset %d to suffix \"%s\"", static_cast<int>(at - name), at);
        if (*at == bpstyle && std::memcmp(at + 1, bpsuffix, a) == 0) {
            V_TRACE(5, f, "Matched suffix.");
            *at = '\0';
            V_TRACE(4, f, "restore \"%s\"", name);
        } else {
            V_TRACE(4, f, "No suffix found.");
        }
        return 0;
    }

    // The cut never empties the last field.
    V_TRACE(5, f, "Strip off '%c' ...", dsp(bpstyle));
    char* end = name + len;
    while (end > field + 1 && end[-1] == bpstyle) --end;
    *end = '\0';
    V_TRACE(4, f, "restore \"%s\"", name);
    return 0;
}

int rsname(char* buf, int size, const char* name, const Vframe* f) {
    if (bpstyle == '#') {
        bphash(buf, size, name, f);
        return 0;
    }
    if (!suffix_style(bpstyle)) return -1;
    std::snprintf(buf, size, "%s%c%s", name, bpstyle, bpsuffix);
    return 0;
}

namespace {

// A step of the restore that failed: its level-2 line naming the file it could
// not read or write, and one line at the default level; the failed outcome.
Outcome cant(const Vframe& f, CopySide side, const char* src, const char* trg, int err) {
    const bool reading = side == CopySide::read;
    V_TRACE(2, &f, "### Can't %s \"%s\"" VERR, reading ? "read" : "write", reading ? src : trg,
            VERRARGS(err));
    return V_FAILED(by_msgs, err, "Can't restore \"%s\" from \"%s\"", trg, src);
}

// Copies the backup src over trg: into a new file beside trg, renamed over it
// once whole and closed, so that a restore that fails leaves trg as it was.
// With backups on, trg becomes the newest backup just before the rename. A
// backup that is a symbolic link is made again as that link, with its text:
// it is never opened through, so a link put there can't have the restore read
// a file its user may not.
Outcome __rs(const Entry& target, const Entry& backup_entry) {
    V_CHECKED_FRAME(f, "__rs");
    const char* trg = target.path;
    const char* src = backup_entry.path;
    V_TRACE(7, &f, "Called with trg=\"%s\" src=\"%s\"", trg, src);

    Fd in(d_openat(backup_entry, O_RDONLY | O_NOFOLLOW, 0));
    struct stat sst;
    bool known = false;
    bool link = false;
    if (!in.ok()) {
        // ELOOP: a link, also one swapped in since the search saw a file there.
        const int err = errno;
        if (err != ELOOP || d_statat(backup_entry, &sst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(sst.st_mode))
            return cant(f, CopySide::read, src, trg, err);
        known = link = true;
    } else {
        known = d_fstat(in.get(), &sst) == 0;
        if (known && S_ISDIR(sst.st_mode)) return cant(f, CopySide::read, src, trg, EISDIR);
    }

    // A target that is the backup itself (a second link) already holds its contents.
    struct stat tst;
    const bool there = d_statat(target, &tst, 0) == 0;
    struct stat lst;
    const bool same = link ? d_statat(target, &lst, AT_SYMLINK_NOFOLLOW) == 0 && same_file(lst, sst)
                           : known && there && same_file(tst, sst);
    if (!backupfl && same) return report_identical(src, trg);
    if ((known && Vislog(sst)) || (there && Vislog(tst)))
        return V_FAILED(by_msgs, EINVAL,
                        "Won't restore \"%s\" to \"%s\": the trace's log file is one of them", src, trg);
    // The file is replaced, not written: one its user may not write stays as it is.
    if (there && !backupfl && d_accessat(target, W_OK) != 0) return cant(f, CopySide::write, src, trg, errno);

    // The permission bits of the backup; set-id and sticky bits are not handed on.
    const int mode = known ? static_cast<int>(sst.st_mode & 0777) : 0666;
    Expected<TempFile> made =
        link ? TempFile::make(target, backup_entry, sst) : TempFile::create(target, mode);
    if (!made) return cant(f, CopySide::write, src, trg, made.error());
    Outcome o = done();
    if (link) {
        // The link takes the owner of the file it replaces, as a file does; -p the backup's owner and times.
        if (there && !backupfl && !preserve) keep_status_at(made->made(), tst, keep_owner, &f);
        if (preserve && keep_status_at(made->made(), sst, keep_times | keep_owner, &f) < 0)
            o.err = V_FAILED(by_msgs, errno, "Can't keep the status of \"%s\"", trg).err;
    } else {
        // A full disk fails the restore. While the trace shows reads and writes, reads
        // of 8192 bytes each say what they got.
        char buf[8192];
        CopyPolicy how{.full = OnFull::fail};
        if (copy_traced())
            how = {
                .kernel = false, .buffer = buf, .chunk = sizeof buf, .full = OnFull::fail, .say_reads = true};
        if (const CopyData d = copy_data(in.get(), made->fd(), sst, &f, trg, how); d.err != 0)
            return cant(f, d.side, src, trg, d.err);
        // A file that stays under its name keeps its own mode and owner, as when
        // written in place; -p gives it the backup's mode, times and owner, as cp -p.
        if (there && !backupfl && !preserve) keep_status(-1, made->fd(), tst, keep_mode | keep_owner, &f);
        if (preserve && keep_status(in.get(), made->fd(), sst, keep_mode | keep_times | keep_owner, &f) < 0)
            o.err = V_FAILED(by_msgs, errno, "Can't keep the status of \"%s\"", trg).err;
        in.reset();
    }

    // The open descriptor has read the right data while the rotation renamed src.
    // The new data is on stable storage before the old file leaves the name.
    if (backupfl && made->sync_data() != 0) return cant(f, CopySide::write, src, trg, errno);
    if (backupfl) {
        V_TRACE(3, &f, "Back up \"%s\"", trg);
        if (backup_reported(target) < 0) return failed(errno);
    }
    if (made->keep() < 0) return cant(f, CopySide::write, src, trg, errno);
    tell("restored", trg, "from", src);
    return o;
}

// One search step: tries the next generation's name after namb's.
Outcome _rs(const Entry& target, const Entry& prev) {
    Frame f("_rs");
    const char* namb = prev.path;
    const ScopeAdd depth(rsdepth);
    if (static_cast<long long>(rsdepth) > 2LL * backups) {
        V_TRACE(3, &f, "Max rsdepth %d reached.", backups);
        return done();
    }
    V_TRACE(5, &f, "Called with bpstyle=%02X='%c' namb=\"%s\"", static_cast<unsigned char>(bpstyle),
            dsp(bpstyle), namb);

    const int size = bpnamesize(namb);
    char* next = size > 0 ? static_cast<char*>(d_malloc(size, nullptr)) : nullptr;
    if (!next) return V_FAILED(by_msgs, ENOMEM, "Can't restore \"%s\"", target.path);
    if (rsname(next, size, namb, &f) != 0) {
        cant_handle();
        d_free(next, nullptr);
        return failed(ENOMEM);
    }
    V_TRACE(3, &f, "Newname \"%s\"", next);

    Outcome result = done();
    struct stat st;
    const Entry candidate = sibling(prev, next);
    // A symbolic link is a backup as it is, whatever it points at.
    const bool found = d_statat(candidate, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && !S_ISDIR(st.st_mode)) {
        V_TRACE(4, &f, "File \"%s\" exists...", next);
        result = __rs(target, candidate);
    } else if (found) {
        // A directory under a backup's name is no backup: the search goes on past it.
        V_TRACE(4, &f, "File \"%s\" is a directory...", next);
        result = _rs(target, candidate);
    } else if (errno == ENAMETOOLONG) {
        // Every later name is longer still: the search ends here.
        V_TRACE(4, &f, "File \"%s\" doesn't exist...", next);
    } else {
        V_TRACE(4, &f, "File \"%s\" doesn't exist...", next);
        result = _rs(target, candidate);
    }
    const int err = errno;
    d_free(next, nullptr);
    errno = err;
    return result;
}

}  // namespace

Outcome rs(const Entry& e, char* namb) {
    Frame f("rs");
    V_TRACE(3, &f, "Restore \"%s\"", namb);
    bplimit(&f);
    if (rscut(namb, &f) != 0) {
        cant_handle();
        return done();
    }
    V_TRACE(5, &f, "restore \"%s\"", namb);
    V_TRACE(3, &f, "Restore \"%s\"", namb);
    const Entry target = sibling(e, namb);
    return _rs(target, target);
}

namespace {

// What the lean way reads of the process, asked once a run before any
// thread restores: the umask and the effective user.
struct Settled {
    mode_t mask = 022;
    uid_t uid = 0;
};
Settled settled;

// Names the open unnamed file `fd` `name` in `dir`, where no file has it.
int link_unnamed(int fd, int dir, const char* name) { return name_unnamed_file(fd, {dir, name, name}); }

// The newest backup of `target` in `dir`, open, with its status in *st; the
// generations are tried in the order and number of _rs, a directory under a
// backup's name passed over. 1: found; 0: there is none; -1: the full way must
// look (a link, a name it may not open, anything but a regular file).
int newest_backup(int dir, const char* target, int* found, struct stat* st) {
    char prev[NAME_MAX + 1];   // a name the directory may hold
    char next[NAME_MAX + 32];  // and the next one after it: a style character and a suffix longer
    std::snprintf(prev, sizeof prev, "%s", target);
    for (long long depth = 1; depth <= 2LL * backups; ++depth) {
        if (bpnamesize(prev) > static_cast<int>(sizeof next) || rsname(next, sizeof next, prev, &Vf) != 0)
            return -1;
        const int fd = ::openat(dir, next, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENAMETOOLONG) return 0;  // every later name is longer still
            if (errno != ENOENT) return -1;
        } else {
            PlainFd in(fd);
            if (::fstat(fd, st) != 0) return -1;
            if (S_ISREG(st->st_mode)) {
                *found = in.release();
                return 1;
            }
            if (!S_ISDIR(st->st_mode)) return -1;
        }
        const size_t n = std::strlen(next);
        if (n >= sizeof prev) return 0;  // no directory holds a name this long
        std::memcpy(prev, next, n + 1);
    }
    return 0;
}

}  // namespace

void rs_direct_prepare() {
    bplimit(&Vf);
    settled.mask = ::umask(077);
    ::umask(settled.mask);
    settled.uid = ::geteuid();
}

bool rs_direct(int dir, const char* name, dev_t dev) {
    if (backupfl || preserve) return false;
    if (bpstyle != '#' && !suffix_style(bpstyle)) return false;  // the full way says it can't
    char target[NAME_MAX + 1];
    if (std::snprintf(target, sizeof target, "%s", name) >= static_cast<int>(sizeof target)) return false;
    if (rscut(target, &Vf) != 0) return false;

    int fd = -1;
    struct stat sst;
    const int found = newest_backup(dir, target, &fd, &sst);
    if (found <= 0) return found == 0;  // no backup: nothing to restore, as the full way finds
    const PlainFd in(fd);
    if (sparse_source(sst)) return false;

    // The file it replaces: a regular file that is not the backup itself, and
    // one its user may write (the owner with the write bit may).
    struct stat tst;
    const bool there = ::fstatat(dir, target, &tst, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return false;
    if (there && (!S_ISREG(tst.st_mode) || same_file(tst, sst) || (tst.st_mode & 07000) != 0)) return false;
    if (there && !(tst.st_uid == settled.uid && (tst.st_mode & S_IWUSR) != 0) &&
        ::faccessat(dir, target, W_OK, AT_EACCESS) != 0)
        return false;

    // A file that stays under its name keeps its mode and owner; a new one has
    // the backup's permission bits under the umask.
    const mode_t mode = (there ? tst.st_mode : sst.st_mode) & 0777;
    PlainFd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!out.ok()) return false;
    CopyPolicy how;
    how.direct = true;
    how.target_dev = dev;
    how.full = OnFull::fail;
    if (copy_data(in.get(), out.get(), sst, nullptr, nullptr, how).err != 0) return false;
    if (there) {
        if (::fchown(out.get(), tst.st_uid, tst.st_gid) != 0) return false;
        if ((mode & ~settled.mask) != (tst.st_mode & 07777) && ::fchmod(out.get(), tst.st_mode & 07777) != 0)
            return false;
    }
    // Whole on stable storage before any name leads to it, and before what it replaces goes.
    if (::fdatasync(out.get()) != 0) return false;

    if (!there) {
        // A free name is taken in one step: no hidden name for a kill to leave behind.
        if (link_unnamed(out.get(), dir, target) != 0) return false;
        if (out.close() != 0) {
            ::unlinkat(dir, target, 0);  // what the close refused may be missing from it
            return false;
        }
        return true;
    }
    char hidden[NAME_MAX + 1];
    InFlight flight;
    bool named = false;
    for (int tries = 0; !named && tries < 100; ++tries) {
        hidden_name(hidden, target);
        flight.arm(dir, hidden);
        named = link_unnamed(out.get(), dir, hidden) == 0;
        const int err = errno;
        if (named) {
            flight.made();
        } else {
            flight.disarm();  // the name is not ours
            if (err != EEXIST) break;
        }
    }
    if (!named) return false;
    // The hidden name goes again wherever the file does not take the target's.
    if (out.close() != 0 || ::renameat(dir, hidden, dir, target) != 0) {
        ::unlinkat(dir, hidden, 0);
        return false;
    }
    flight.disarm();
    return true;
}

}  // namespace tulk
