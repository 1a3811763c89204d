// Remove: unlink one file, or with backups on move it to its backup name.
#include "driver/rm.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "display/shown.h"
#include "driver/direct.h"
#include "driver/driver.h"
#include "driver/paths.h"
#include "driver/prompt.h"
#include "sys/calls.h"
#include "sys/status.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// Whether a failed unlink says that the name is not there: no entry, a path
// through a file, or a read-only file system that refuses before it looks.
bool absent(const Entry& e, int err) {
    if (err == ENOENT || err == ENOTDIR) return true;
    if (err != EROFS) return false;
    struct stat st;
    const bool gone = d_statat(e, &st, AT_SYMLINK_NOFOLLOW) != 0 && (errno == ENOENT || errno == ENOTDIR);
    errno = err;
    return gone;
}

// rm -d of a directory: removed only when it is empty, after -i's question.
Outcome remove_dir(const Entry& e) {
    if (interact && !force && !ia(e.path)) return declined();
    if (d_unlinkat(e, AT_REMOVEDIR) < 0)
        return V_FAILED(by_msgs, errno, "Can't remove directory \"%s\"", e.path);
    tell("removed directory", e.path);
    return done();
}

}  // namespace

Outcome rm(const Entry& e) {
    Frame f("rm");
    const char* path = e.path;
    V_TRACE(6, &f, "Called \"%s\"", path);
    V_NOTE(by_level(3), "Remove \"%s\"", path);

    if (backupfl) {
        // The backup is the whole removal: the file goes to its backup name.
        V_TRACE(5, &f, "Back up %s", dsps(path, -1));
        // A file that isn't there is no removal, save for rm -f and rm --force.
        return backup_away(e, msgs && !force) < 0 ? failed(errno) : done();
    }
    if (interact && !force && isafile(e) == 1 && !ia(path)) return declined();
    if (d_unlinkat(e, 0) < 0) {
        // rm -d: a directory goes as a file does, once it is empty (else ENOTEMPTY).
        if (rmdirs && errno == EISDIR) return remove_dir(e);
        // rm -f or --force of a file that isn't there is the success its user asked for.
        if ((!msgs || force) && absent(e, errno)) return done();
        return V_FAILED(by_msgs, errno, "unlink \"%s\" failed", path);
    }
    tell("removed", path);
    return done();
}

bool RemoveWalk::direct(const WalkEntry& e, DirState*) {
    if (!lean_run || run_calls().unlink(e.src, 0) != 0) return false;
    tell("removed", e.src.path);
    return true;
}

void RemoveWalk::entry(const WalkEntry& e, DirState*) { fl(e.src, e.tp, e.tdir); }

void RemoveWalk::after(const WalkDir& d, DirState*) {
    if (!d.whole) return;
    if (d_unlinkat(d.src, AT_REMOVEDIR) < 0)
        V_FAIL(by_msgs, errno, "Can't remove directory \"%s\"", d.src.path);
    else tell("removed directory", d.src.path);
}

}  // namespace tulk
