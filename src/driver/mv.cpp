// Move: rename where possible, else link and unlink, else copy and unlink
// (another file system).
#include "driver/mv.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <utility>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "driver/cp.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "support/errs.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// Device and inode of every file this run has moved to its target, so that a
// later source of the same run is not moved over it. Kept only without
// backups: with them the older file goes to its backup name instead.
std::set<std::pair<dev_t, ino_t>> moved;

void produced(const struct stat& st) {
    if (!backupfl) moved.emplace(st.st_dev, st.st_ino);
}

bool just_moved(const struct stat& st) { return moved.contains({st.st_dev, st.st_ino}); }

// The source's status for the same-file test, through links as the target's
// is: a symbolic link to the target is the target. A dangling link is itself.
struct stat through(const Entry& from, const struct stat& own) {
    struct stat st;
    return S_ISLNK(own.st_mode) && d_statat(from, &st, 0) == 0 ? st : own;
}

// Where the rename failed: a link to the target, else (another file system) a
// copy. Returns 1 when the source's name may go now, else mv's result (0, -1).
int carry(const Entry& src_entry, const struct stat& src, Str* tp, int tdir, const Entry& dst, const char* to) {
    const char* from = src_entry.path;
    if (d_linkat(src_entry, dst) >= 0) {
        produced(src);
        return 1;
    }
    const int e = errno;
    V_WARN(by_level(2), e, "link \"%s\" to \"%s\" failed", from, to);
    if (e == ENOENT || e == EACCES) {
        exitstat = e;
        return 0;
    }
    const CopyResult c = cp_file(src_entry, tp, intodir ? tdir : AT_FDCWD, 0, replacing);
    to = tp->v;  // the copy may have moved the name to a larger buffer
    switch (c.outcome) {
    case CopyOutcome::declined:
    case CopyOutcome::skipped:
        return 0;  // nothing was copied: the source stays
    case CopyOutcome::failed:
        V_FAIL(by_level(2), errno, "copy \"%s\" to \"%s\" failed", from, to);
        return -1;
    case CopyOutcome::copied:
        break;
    }
    struct stat made{};
    made.st_dev = c.dev;
    made.st_ino = c.ino;
    if (!backupfl && (c.ino != 0 || d_statat(target_of(tp, intodir ? tdir : AT_FDCWD), &made, 0) == 0))
        produced(made);
    return 1;
}

} // namespace

std::vector<std::string>* mv_later = nullptr;

int mv(const char* from, Str* tp) { return mv(cwd_entry(from), tp, AT_FDCWD); }

int mv(const Entry& src_entry, Str* tp, int tdir) {
    Frame f("mv");
    const char* from = src_entry.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", from, Vaddr(tp), tpname(tp));
    if (no_target(&f, tp)) return 0;
    V_TRACE(3, &f, "Move \"%s\" to \"%s\"", from, tp->v);

    // The source is the name itself: a symbolic link moves as a link, a dangling one too.
    struct stat src, trg;
    if (d_statat(src_entry, &src, AT_SYMLINK_NOFOLLOW) < 0) {
        V_FAIL(by_level(2), errno, "Can't get status of %s", dsps(from, -1));
        return 0;
    }
    if (intodir) mt(from, tp);
    const char* to = tp->v;
    const Entry dst = target_of(tp, intodir ? tdir : AT_FDCWD);
    const bool exists = d_statat(dst, &trg, 0) == 0;
    V_TRACE(5, &f, "%d-byte target \"%s\"", tp->l, to);
    if (feeds_trace("move", from, src, to, exists ? &trg : nullptr)) return -1;
    if (kept(dst)) return 0;
    const bool one = exists && same_file(through(src_entry, src), trg);

    if (backupfl) {
        // One directory entry as source and target: its backup would take the source away.
        if (one && same_entry(src_entry, dst)) return report_identical(from, to);
        V_TRACE(5, &f, "Back up %s", dsps(to, -1));
        if (backup_reported(dst) < 0) return -1;  // the old target stays, and so does the source
    } else {
        if (exists && just_moved(trg) && !one) {
            exitstat = EEXIST;
            V_NOTE(by_msgs, "Won't overwrite \"%s\", just moved there from another source", to);
            return -1;
        }
        if (interact && isafile(dst) == 1 && !ia(to)) return 0;
        if (one) return report_identical(from, to);
    }

    if (::renameat(src_entry.dir, src_entry.name, dst.dir, dst.name) == 0) {
        V_TRACE(3, &f, "Rename \"%s\" to \"%s\"", from, to);
        produced(src);
        return 0;
    }
    const int re = errno;
    V_TRACE(3, &f, "Rename \"%s\" to \"%s\" failed" VERR, from, to, VERRARGS(re));
    if (const int r = carry(src_entry, src, tp, tdir, dst, to); r != 1) return r;

    if (mv_later != nullptr && src_entry.dir != AT_FDCWD) {
        mv_later->emplace_back(src_entry.name);
        return 0;
    }
    if (d_unlinkat(src_entry, 0) < 0) {
        V_FAIL(by_msgs, errno, "unlink \"%s\" failed", from);
        return -1;
    }
    return 0;
}

} // namespace tulk
