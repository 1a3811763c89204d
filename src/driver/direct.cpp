// The direct way of a file: plain system calls, nothing traced, nothing kept
// but the run's record of what mv moved.
#include "driver/direct.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/progress.h"
#include "driver/carried.h"
#include "driver/driver.h"
#include "driver/mv.h"
#include "driver/workers.h"
#include "support/options.h"
#include "sys/copydata.h"
#include "sys/durable.h"
#include "sys/meta.h"
#include "sys/identity.h"
#include "sys/registry.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

bool direct_on = false;

void settle_direct() {
    bool quiet = Vlvl <= 1 && Vout == stderr && !verbose && !Vchknull;
    for (const signed char level : Vflg) quiet = quiet && level <= 1;
    direct_on = quiet;
    // The backup limit is settled before any file needs it, on whatever thread.
    if (direct_on && (backupfl || opcode == OP_BKUP)) bplimit(&Vf);
}

void done_direct() {
    if (progress_on) progress_file();
}

namespace {

// What every direct way needs: a run that allows it, and a target directory
// that holds each entry under its own name.
bool walkable(const WalkEntry& e) { return direct_on && intodir && e.tdir >= 0; }

// Closes a descriptor of the direct way; the result of a target's close tells
// whether all that was written is there.
int shut(int fd) { return ::close(fd); }

}  // namespace

bool direct_copy(const WalkEntry& e) {
    if (!walkable(e) || backupfl || interact || noclobber || update || keepbits != 0 || copylinks ||
        e.type != DT_REG || e.tdev == 0)
        return false;
    const int in = ::openat(e.src.dir, e.src.name, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || sparse_source(st)) {
        shut(in);
        return false;
    }
    // A new file that no link can lead elsewhere; a name that is there goes the full way.
    const int out = ::openat(e.tdir, e.src.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        shut(in);
        return false;
    }
    CopyPolicy how;
    how.direct = true;
    how.target_dev = e.tdev;
    const CopyData d = copy_data(in, out, st, nullptr, nullptr, how);
    const int closed = shut(out);
    shut(in);
    return d.err == 0 && closed == 0;  // else the full way copies again over what it finds, and says why
}

bool direct_link(const WalkEntry& e) {
    if (!walkable(e) || backupfl || interact || noclobber || e.type == DT_DIR) return false;
    errno = 0;
    if (symlinks) return ::symlinkat(e.src.path, e.tdir, e.src.name) == 0;
    return ::linkat(e.src.dir, e.src.name, e.tdir, e.src.name, 0) == 0;
}

bool direct_link_or_copy(const WalkEntry& e) {
    if (direct_link(e)) return true;
    return errno == EXDEV && direct_copy(e);
}

namespace {

// Names the open unnamed file `fd` with `name` in `dir`, where no file has it:
// by its descriptor where the process may (root), else through /proc, by the
// calling thread's table (a worker's may be its own).
int name_new_file(int fd, int dir, const char* name) {
    static const bool root = ::geteuid() == 0;  // asked once a run, not once a file
    if (root && ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/thread-self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

// A regular file moved to another file system: its data and all of its status
// in a new file, which takes the target's name only once it is whole.
bool move_across(const WalkEntry& e, Later* later) {
    if (e.type != DT_REG || e.tdev == 0 || later == nullptr) return false;
    const int in = ::openat(e.src.dir, e.src.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st, now;
    int out = -1;
    // A file of more names goes the full way, which makes the later ones links
    // to the first one's copy: one at a time, under the serial lock.
    bool whole = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && !sparse_source(st) && st.st_nlink == 1 &&
                 !carried(st) &&
                 (out = ::openat(e.tdir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, st.st_mode & 0777)) >= 0 &&
                 ::fstat(out, &now) == 0;
    if (whole) {
        CopyPolicy how;
        how.direct = true;
        how.target_dev = e.tdev;
        how.write_behind = true;
        whole = copy_data(in, out, st, nullptr, nullptr, how).err == 0 &&
                keep_status(in, out, st, keep_all, &Vf, &now) == 0 &&
                start_writeback(out, run_workers() != nullptr) == 0 &&
                name_new_file(out, e.tdir, e.src.name) == 0;
    }
    if (out >= 0 && shut(out) != 0 && whole) {
        ::unlinkat(e.tdir, e.src.name,
                   0);  // what the close refused may be missing from it: not under the name
        whole = false;
    }
    shut(in);
    if (!whole) return false;  // the full way finds the target as it was and does it again
    produced(FileId::of(now));
    later->add(e.src.name);
    return true;
}

}  // namespace

bool direct_move(const WalkEntry& e, Later* later) {
    if (!walkable(e) || backupfl || interact || noclobber || update) return false;
    // Between two file systems no rename is asked for: it can't be.
    if (e.tdev != 0 && e.dev != e.tdev) return move_across(e, later);
    if (::renameat2(e.src.dir, e.src.name, e.tdir, e.src.name, RENAME_NOREPLACE) != 0)
        return errno == EXDEV && move_across(e, later);
    struct stat st;
    if (::fstatat(e.tdir, e.src.name, &st, AT_SYMLINK_NOFOLLOW) == 0) produced(FileId::of(st));
    return true;
}

bool direct_remove(const WalkEntry& e) {
    if (!direct_on || backupfl || interact) return false;
    return ::unlinkat(e.src.dir, e.src.name, 0) == 0;
}

bool direct_backup(const WalkEntry& e) {
    if (!direct_on || backups <= 0) return false;
    // The first generation's name from the entry's own: the same last field as from its path.
    const int size = bpnamesize(e.src.name);
    if (size <= 0) return false;
    std::string next(static_cast<size_t>(size), '\0');
    if (bpname(next.data(), size, e.src.name, &Vf) != 0) return false;
    return ::renameat2(e.src.dir, e.src.name, e.src.dir, next.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace tulk
