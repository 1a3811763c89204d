// Careful rename: rename() may report success and change nothing (two links of one file),
// so the old name is checked afterwards and, if still there, the job is done by hand.
#include "sys/rename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "display/dsp.h"
#include "display/hexdump.h"
#include "support/errs.h"
#include "support/str.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "trace/progname.h"
#include "trace/trace.h"

namespace tulk {

namespace {

bool exists(const Entry& e) {
    struct stat st;
    return d_statat(e, &st, 0) == 0;
}

// Whether two names are distinct links of one file: the case rename() leaves undone.
bool twolinks(const Entry& from, const Entry& to) {
    struct stat a, b;
    if (::fstatat(from.dir, from.name, &a, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(to.dir, to.name, &b, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return same_file(a, b) && !same_entry(from, to);
}

// Reports after a failed rename whether a name ("src" or "dst") is still there.
void tellexists(const Vframe* f, const char* which, const Entry& e) {
    struct stat st;
    if (d_statat(e, &st, 0) != 0) {
        const int err = errno;
        V_TRACE(1, f, "%s file \"%s\" doesn't exist" VERR, which, nz(e.path), VERRARGS(err));
    } else {
        V_TRACE(1, f, "%s file \"%s\" exists after failure.", which, nz(e.path));
    }
}

// Dumps a name in hex, its terminating NUL included.
void dumpname(const char* path, const char* label) {
    if (path == nullptr) return;
    dmp_hexd(Vdumpfd(), path, path + std::strlen(path), label, path);
}

}  // namespace

int d_rename(const char* from, const char* to) { return d_renameat(cwd_entry(from), cwd_entry(to)); }

int d_renameat(const Entry& from, const Entry& to) {
    Frame f("Rename");
    V_TRACE(6, &f, m_renargs, nz(from.path), nz(to.path));

    errno = 0;
    int result = ::renameat(from.dir, from.name, to.dir, to.name);
    int err = errno;

    if (result == 0) {
        // A name that is still there is finished by hand only when it is a second link of
        // the file: a name renamed onto itself, or created anew meanwhile, must stay.
        if (exists(from) && twolinks(from, to)) {
            V_TRACE(1, &f, "### rename() succeeded, but %s still exists!", nz(dsps(from.path, -1)));
            V_TRACE(1, &f, m_renamefr, nz(from.path));
            V_TRACE(1, &f, m_renameto, nz(to.path));
            V_TRACE(1, &f, "### trying brute-force rename ...");
            result = bfrenameat(from, to);
            err = errno;
        }
    } else {
        tellexists(&f, "src", from);
        tellexists(&f, "dst", to);
        if (Vlvl >= 6) {
            dumpname(from.path, "src");
            dumpname(to.path, "dst");
        }
    }

    errno = err;
    V_TRACE(6, &f, m_renamev, nz(from.path), nz(to.path), result, VERRARGS(err));
    errno = err;
    return result;
}

int bfrename(const char* from, const char* to) { return bfrenameat(cwd_entry(from), cwd_entry(to)); }

int bfrenameat(const Entry& from, const Entry& to) {
    Frame f("bfrename");
    V_TRACE(6, &f, m_renargs, nz(from.path), nz(to.path));
    int err = 0;
    // Removing the new name would remove the old one too, and the file with it.
    if (same_entry(from, to)) {
        errno = 0;
        return 0;
    }

    const bool unlinked = ::unlinkat(to.dir, to.name, 0) == 0;
    if (!unlinked) {
        err = errno;
        V_TRACE(6, &f, m_nounlink, pname, nz(to.path), VERRARGS(err));
    }
    if (exists(to)) {
        V_TRACE(3, &f, "### unlink \"%s\" failed" VERR, nz(to.path), VERRARGS(err));
        if (unlinked) {
            V_TRACE(1, &f, "### unlink succeeded but file still exists!");
            V_TRACE(1, &f, "### unlink \"%s\"", nz(to.path));
            V_TRACE(1, &f, "### Returning -1 with errno=EIO=%d.", EIO);
            err = EIO;
        }
        errno = err;
        return -1;
    }
    // From here the new name is absent: a failed link leaves the file under its old name.
    if (::linkat(from.dir, from.name, to.dir, to.name, 0) != 0) {
        err = errno;
        V_TRACE(6, &f, "%s\tCan't link \"%s\" to \"%s\"" VERR, pname, nz(from.path), nz(to.path),
                VERRARGS(err));
        errno = err;
        return -1;
    }
    if (::unlinkat(from.dir, from.name, 0) != 0) {
        err = errno;
        V_TRACE(6, &f, m_nounlink, pname, nz(from.path), VERRARGS(err));
        errno = err;
        return -1;
    }
    if (exists(from)) {
        V_TRACE(1, &f, "### Brute-force rename didn't work!");
        V_TRACE(1, &f, m_renamefr, nz(from.path));
        V_TRACE(1, &f, m_renameto, nz(to.path));
        V_TRACE(1, &f, "### Returning -1 with errno=EIO=%d.", EIO);
        errno = EIO;
        return -1;
    }
    errno = err;
    return 0;
}

}  // namespace tulk
