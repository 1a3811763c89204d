#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace systest {

namespace {

// A body must not return 77 as a result of its own, because in_child reads that status as skipped.
constexpr int skip_status = 77;

bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure, since the kernel takes an id map in one write only.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Gives the calling process a mount namespace of its own, and a user namespace
// when it is not root; "" on success, else the reason.
std::string private_mounts() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return why("unshare(CLONE_NEWNS)");
    } else {
        // Read before unshare: inside a new user namespace without a map, both calls return the
        // overflow id instead.
        const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return why("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        // The order matters: without root, the kernel refuses gid_map until setgroups is denied.
        // For uid 1000 the map is "0 1000 1", so the caller appears as root inside.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + uid + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + gid + " 1"))
            return why("user namespace maps");
    }
    // Nothing mounted from here on travels back to the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return why("mount --make-rprivate /");
    return "";
}

}  // namespace

void say(int report, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        // A pipe may take only part of the text, so the rest is offered again from off.
        const ssize_t w = ::write(report, text.data() + off, text.size() - off);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

ChildRun in_child(const std::function<int(int report)>& body, int timeout_sec) {
    ChildRun run;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        run.report = why("pipe");
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // a group of its own: a timeout ends whatever it started too
        ::close(p[0]);
        const int status = body(p[1]);
        ::_exit(status);
    }
    ::close(p[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd pfd = {p[0], POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        if (pfd.revents == 0) continue;
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        run.report.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    // Not reaped yet, the child keeps its group's number: what it left behind ends with it.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    ::kill(-pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    run.skipped = run.status == skip_status;
    return run;
}

ChildRun in_private_mount(const std::string& dir, const char* type, const char* options,
                          const std::function<int(int report)>& body, int timeout_sec) {
    return in_child(
        [&](int report) {
            std::string failed = private_mounts();
            if (failed.empty() && ::mount("none", dir.c_str(), type, 0, options) != 0)
                failed = why((std::string("mount -t ") + type).c_str());
            if (!failed.empty()) {
                say(report, failed);
                return skip_status;
            }
            return body(report);
        },
        timeout_sec);
}

}  // namespace systest
