// Link and link-or-copy: a hard or symbolic link from a source to its target
// name; lc falls back to a copy where no link can be made (another file system).
#include "driver/ln.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "driver/cp.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// A path whose status can't be read counts as a directory here, so a missing
// source with a missing target is refused like a directory.
bool dirish(const Entry& e) { return isadir(e) != 0; }

// Makes the link (symbolic with the option s) and reports a failure; errno is kept.
// A symbolic link's text is the source as given or as the walk built it.
int make_link(const Frame& f, const Entry& from, const Entry& to) {
    int r;
    if (symlinks) {
        V_TRACE(3, &f, "symlink \"%s\" to \"%s\"", from.path, to.path);
        r = d_symlinkat(from.path, to);
    } else {
        V_TRACE(3, &f, "link \"%s\" to \"%s\"", from.path, to.path);
        r = d_linkat(from, to);
    }
    if (r < 0)
        V_WARN(by_level(2), errno, "%slink \"%s\" to \"%s\" failed", symlinks ? "sym" : "", from.path, to.path);
    return r;
}

bool declined(const Entry& to) { return interact && isafile(to) == 1 && !ia(to.path); }

// Moves an existing target aside under its backup name, unless the target is the
// source's own entry (LN a .): that backup would take the source away, leaving
// nothing to link. The link then fails on the existing name instead.
void backup_target(const Frame& f, const Entry& from, const Entry& to) {
    struct stat sf, st;
    if (d_statat(from, &sf, 0) == 0 && d_statat(to, &st, 0) == 0 && same_file(sf, st) && same_entry(from, to)) {
        V_TRACE(2, &f, "Not backing up \"%s\": it is the source itself", to.path);
        return;
    }
    V_TRACE(5, &f, "Back up %s", dsps(to.path, -1));
    backup(to);
}

} // namespace

int ln(const char* from, Str* tp) { return ln(cwd_entry(from), tp, AT_FDCWD); }

int ln(const Entry& src, Str* tp, int tdir) {
    Frame f("ln");
    const char* from = src.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", from, Vaddr(tp), tpname(tp));
    V_TRACE(5, &f, "Link \"%s\" to \"%s\"", from, tpname(tp));
    if (no_target(&f, tp)) return 0;
    if (intodir) mt(from, tp);
    V_TRACE(5, &f, "%d-byte target \"%s\"", tp->l, tp->v);
    const Entry to = target_of(tp, intodir ? tdir : AT_FDCWD);
    if (kept(to)) return 0;

    if (backupfl) {
        backup_target(f, src, to);
    } else if (!Forced && !symlinks && isadir(src) > 0 && dirish(to)) {
        // A missing source is no directory: its link fails below with ENOENT.
        exitstat = EISDIR;
        V_NOTE(by_level(2), "Can't link directories \"%s\" to \"%s\"", from, to.path);
        return 0;
    }
    if (declined(to)) return 0;

    int r = make_link(f, src, to);
    if (r < 0) exitstat = errno;
    return r;
}

int lc(const char* from, Str* tp, int df) { return lc(cwd_entry(from), tp, AT_FDCWD, df); }

int lc(const Entry& src, Str* tp, int tdir, int df) {
    Frame f("lc");
    const char* from = src.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", from, Vaddr(tp), tpname(tp));
    V_TRACE(4, &f, "Link or copy \"%s\" to \"%s\"", from, tpname(tp));
    if (no_target(&f, tp)) return 0;
    const int len0 = tp->l;

    V_TRACE(5, &f, "df=%d intodir=%d.", df, intodir);
    if (df && intodir) mt(from, tp);
    const Entry to = target_of(tp, !df || intodir ? tdir : AT_FDCWD);
    V_TRACE(5, &f, "source: \"%s\"", from);
    V_TRACE(5, &f, "target: \"%s\"", to.path);
    if (kept(to)) return 0;

    if (backupfl) {
        backup_target(f, src, to);
    } else if (declined(to)) {
        return 0;
    }

    // Only a real directory is refused here: a missing source goes on to fail
    // its link and then its copy, which stores ENOENT.
    if (!symlinks && !Forced && isadir(src) > 0 && dirish(to)) {
        exitstat = EISDIR;
        V_NOTE(by_level(2), "Can't link directories \"%s\" to \"%s\"", from, to.path);
        return 0;
    }
    if (make_link(f, src, to) >= 0) return 0;

    if (isadir(src) > 0) {
        exitstat = EISDIR;
        V_NOTE(by_level(2), "Can't link directory \"%s\" to \"%s\"", from, to.path);
        return -1;
    }
    // The copy appends the source's name again itself, so it starts from the bare target.
    tp->l = len0;
    tp->v[len0] = '\0';
    // cp may move the target name to a larger buffer: it is read afresh.
    if (cp_file(src, tp, tdir, df, in_place).result < 0)
        V_FAIL(by_level(2), errno, "copy \"%s\" to \"%s\" failed", from, tpname(tp));
    return -1;
}

} // namespace tulk
