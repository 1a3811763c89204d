// Link and link-or-copy: a hard or symbolic link from a source to its target
// name; lc falls back to a copy where no link can be made (another file system).
#include "driver/ln.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/backup.h"
#include "display/dsp.h"
#include "display/shown.h"
#include "driver/cp.h"
#include "driver/direct.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "sys/calls.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "sys/tempfile.h"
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
        V_WARN(by_level(2), errno, "%slink \"%s\" to \"%s\" failed", symlinks ? "sym" : "", from.path,
               to.path);
    return r;
}

bool declined(const Entry& to) { return interact && isafile(to) == 1 && !ia(to.path); }

// The link with backups on, or with --force: made first under a hidden name
// beside the target, so that a link that can't be made leaves the target where
// it was. With backups it takes the name once the old target is in its backup,
// and never from a file that is still there (no generations kept, or one come
// meanwhile): that fails as the plain link would. A target that is the
// source's own entry (LN a .) is not backed up, for that would take the source
// away. With --force it is renamed over the old target at once: the name holds
// the old file until it holds the new link. Returns 0, or -1 with errno;
// `unlinkable` says whether that was because no link could be made.
int link_over(const Frame& f, const Entry& from, const Entry& to, bool* unlinkable) {
    *unlinkable = true;
    struct stat sf, st;
    if (d_statat(from, &sf, 0) == 0 && d_statat(to, &st, 0) == 0 && same_file(sf, st) &&
        same_entry(from, to)) {
        V_TRACE(2, &f, "Not backing up \"%s\": it is the source itself", to.path);
        return make_link(f, from, to);
    }
    V_TRACE(3, &f, "%slink \"%s\" to \"%s\"", symlinks ? "sym" : "", from.path, to.path);
    Expected<TempFile> made = TempFile::link(to, from, symlinks);
    if (made) {
        *unlinkable = false;
        if (!backupfl) {
            if (made->keep() == 0) return 0;
        } else {
            V_TRACE(5, &f, "Back up %s", dsps(to.path, -1));
            if (backup_reported(to) < 0) return -1;  // the hidden link goes, the old target stays
            if (made->keep_new() == 0) return 0;
            *unlinkable = errno == EEXIST;  // the name is still taken, as by a plain link's failure
        }
    }
    const int err = made ? errno : made.error();
    V_WARN(by_level(2), err, "%slink \"%s\" to \"%s\" failed", symlinks ? "sym" : "", from.path, to.path);
    errno = err;
    return -1;
}

// --force without backups: whether the target is an existing entry the link
// is to replace, one that is no directory. A target that is the source's own
// entry, or for a hard link another name of the source, is left as it is
// (`skip`): the link would take the source away, or change nothing.
bool replaced(const Entry& from, const Entry& to, bool* skip) {
    *skip = false;
    struct stat st, sf;
    if (!force || backupfl || d_statat(to, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        return false;
    *skip = same_entry(from, to) ||
            (!symlinks && d_statat(from, &sf, AT_SYMLINK_NOFOLLOW) == 0 && same_file(sf, st));
    return !*skip;
}

}  // namespace

Outcome ln(const Request& r) {
    Frame f("ln");
    const Entry& src = r.src;
    const char* from = src.path;
    const int tl = static_cast<int>(r.tp.size());
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%.*s\"", from, Vaddr(r.record), tl, r.tp.data());
    V_TRACE(5, &f, "Link \"%s\" to \"%.*s\"", from, tl, r.tp.data());
    if (no_target(&f, r)) return done();
    const Entry& to = r.dst;
    V_TRACE(5, &f, "%d-byte target \"%s\"", static_cast<int>(std::strlen(to.path)), to.path);
    if (kept(to)) return declined();

    if (backupfl) {
        // The old target is in its backup before the link takes its name: nothing is asked.
        bool unlinkable;
        if (link_over(f, src, to, &unlinkable) < 0) return failed(errno);
        tell("", to.path, symlinks ? "->" : "=>", from);
        return done();
    }
    if (!Forced && !symlinks && isadir(src) > 0 && dirish(to)) {
        // A missing source is no directory: its link fails below with ENOENT.
        V_NOTE(by_level(2), "Can't link directories \"%s\" to \"%s\"", from, to.path);
        return failed(EISDIR);
    }
    if (declined(to)) return declined();
    bool skip;
    if (replaced(src, to, &skip)) {
        bool unlinkable;
        if (link_over(f, src, to, &unlinkable) < 0) return failed(errno);
    } else if (skip) {
        return report_identical(from, to.path);
    } else if (make_link(f, src, to) < 0) {
        return failed(errno);
    }
    tell("", to.path, symlinks ? "->" : "=>", from);
    return done();
}

namespace {

// A directory to lc: with -a a link to one is a link, copied as such.
bool lc_dir(const Entry& src) {
    struct stat st;
    if (copylinks) return d_statat(src, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    return isadir(src) > 0;
}

}  // namespace

Outcome lc(const Request& r) {
    Frame f("lc");
    const Entry& src = r.src;
    const char* from = src.path;
    const int tl = static_cast<int>(r.tp.size());
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%.*s\"", from, Vaddr(r.record), tl, r.tp.data());
    V_TRACE(4, &f, "Link or copy \"%s\" to \"%.*s\"", from, tl, r.tp.data());
    if (no_target(&f, r)) return done();

    V_TRACE(5, &f, "df=%d intodir=%d.", 1, intodir);
    const Entry& to = r.dst;
    V_TRACE(5, &f, "source: \"%s\"", from);
    V_TRACE(5, &f, "target: \"%s\"", to.path);
    struct stat st;
    if (kept(to, update && d_statat(src, &st, 0) == 0 ? &st : nullptr)) return declined();

    if (!backupfl && declined(to)) return declined();

    // Only a real directory is refused here: a missing source goes on to fail
    // its link and then its copy, which stores ENOENT.
    if (!symlinks && !Forced && lc_dir(src) && dirish(to)) {
        V_NOTE(by_level(2), "Can't link directories \"%s\" to \"%s\"", from, to.path);
        return failed(EISDIR);
    }
    bool unlinkable = true, skip = false;
    const bool over = backupfl || replaced(src, to, &skip);
    if (skip) return report_identical(from, to.path);
    if ((over ? link_over(f, src, to, &unlinkable) : make_link(f, src, to)) >= 0) {
        tell("", to.path, symlinks ? "->" : "=>", from);
        return done();
    }
    if (!unlinkable) return failed(errno);  // the old target could not be backed up or replaced

    if (lc_dir(src)) {
        V_NOTE(by_level(2), "Can't link directory \"%s\" to \"%s\"", from, to.path);
        return failed(EISDIR);
    }
    // The copy asks its own questions of the same target again.
    const CopyResult c = cp_file(r, 1, in_place);
    if (c.o.what == Done::failed) V_WARN(by_level(2), c.o.err, "copy \"%s\" to \"%s\" failed", from, to.path);
    return c.o;
}

namespace {

// The link of the lean way: 0, or -1 with errno.
int lean_link(const WalkEntry& e) {
    if (!lean_run || !intodir || e.tdir < 0 || e.type == DT_DIR) {
        errno = 0;
        return -1;
    }
    const Calls& c = run_calls();
    const EntryTarget to(e);
    if ((symlinks ? c.symlink(e.src.path, to.at) : c.link(e.src, to.at)) != 0) {
        // --no-clobber leaves a name that is there alone; lc -u asks the full way.
        const struct stat none {};
        if (errno == EEXIST && noclobber && left_there(c, to.at, none)) return 0;
        return -1;
    }
    tell("", to.at.path, symlinks ? "->" : "=>", e.src.path);
    return 0;
}

}  // namespace

bool link_entry(const WalkEntry& e) { return lean_link(e) == 0; }

bool link_or_copy_entry(const WalkEntry& e) { return lean_link(e) == 0 || (errno == EXDEV && copy_entry(e)); }

}  // namespace tulk
