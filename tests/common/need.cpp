/*
 * Finds out what the machine allows by trying it: each probe performs the real operation in a
 * scratch directory and turns a failure into a one-line reason. Probe results sit in
 * function-local statics, so a probe runs once per process at its first use, and later changes to
 * the machine go unnoticed. The user id is checked afresh on each call.
 */
#include "common/need.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/cli.h"
#include "common/scratch.h"

namespace clitest {

namespace {

// Root switching to user nobody, who must reach a scratch directory and the copy of the tool.
std::string why_not_as_nobody() {
    // The probe uses sh(), not an unprivileged run(): as root that would ask
    // why_not_unprivileged() and enter this initializer again while it is still running.
    static const std::string why = [] {
        Scratch s;
        Options opt;
        opt.env["L"] = nobody_link("rm");
        const Result r = sh(s.dir(),
                            "setpriv --reuid=65534 --regid=65534 --clear-groups "
                            "sh -c 'cd \"$1\" && exec \"$2\"' sh \"$PWD\" \"$L\"",
                            opt);
        if (r.status == 0) return std::string();
        return "needs root to run as user nobody (setpriv), with " + scratch_root() +
               " open to it: " + r.err.substr(0, r.err.find('\n'));
    }();
    return why;
}

}  // namespace

std::string why_not_unprivileged() { return ::geteuid() != 0 ? std::string() : why_not_as_nobody(); }

std::string why_no_other_user() {
    if (::geteuid() != 0) return "needs root: the test's files must belong to another user than the tool's";
    return why_not_as_nobody();
}

std::string why_no_user_namespace() {
    static const std::string why = [] {
        Scratch s;
        // The mount lives in the child's private namespace and vanishes with it, so nothing is
        // left mounted when the Scratch is removed.
        const Result r = sh(s.dir(), "unshare -rm sh -c 'mount -t tmpfs -o size=64k none \"$PWD\"'");
        if (r.status == 0) return std::string();
        return "needs a user namespace with private mounts (unshare -rm): " +
               r.err.substr(0, r.err.find('\n'));
    }();
    return why;
}

std::string why_no_device_nodes() {
    static const std::string why = [] {
        Scratch s;
        if (::mknod(s.path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return std::string();
        return std::string("needs root to make device nodes (mknod): ") + std::strerror(errno);
    }();
    return why;
}

}  // namespace clitest
