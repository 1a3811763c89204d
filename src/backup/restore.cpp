// Restore of a file from its newest backup.
#include "backup/restore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "display/shown.h"
#include "support/errs.h"
#include "support/path.h"
#include "support/scope.h"
#include "sys/fd.h"
#include "sys/copydata.h"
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

}  // namespace tulk
