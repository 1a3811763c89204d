#include "common/cli.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/need.h"
#include "support/errs.h"

namespace clitest {

namespace {

constexpr char path_env[] = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::string bin_dir() {
    const std::string bin = TULK_BIN;
    return bin.substr(0, bin.rfind('/'));
}

// The environment that makes close() of path fail: the preloaded library and the
// file it fails for, named without links as the descriptor's link will show it
// (its directories need not be there yet: a walk makes them).
std::vector<std::string> close_fails_env(const std::string& path) {
    std::string dir = path, rest;
    char real[PATH_MAX];
    for (;;) {
        const size_t slash = dir.rfind('/');
        rest = (slash == std::string::npos ? dir : dir.substr(slash)) + rest;
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (::realpath(dir.c_str(), real) != nullptr) break;
        if (dir == "." || dir == "/") {
            ADD_FAILURE() << "realpath " << dir << ": " << std::strerror(errno);
            break;
        }
    }
    if (rest.front() != '/') rest.insert(0, "/");
    std::vector<std::string> env = {
        "LD_PRELOAD=" TULK_CLOSE_EIO,
        "TULK_CLOSE_EIO=" + (std::string(real) == "/" ? "" : std::string(real)) + rest};
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime wants to come first; the library only passes close() on.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    return env;
}

// A pseudo-terminal as a pipe: fds[0] its side to read, fds[1] the terminal.
bool open_pty(int fds[2]) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    const char* name = ::ptsname(master);
    const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    if (slave < 0) return false;
    struct termios t;
    if (::tcgetattr(slave, &t) == 0) {  // what is written arrives as it was: no newline made \r\n
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    fds[0] = master;
    fds[1] = slave;
    return true;
}

// In a child before its exec: a mount namespace of its own where every file
// system is read-only but the places given, which keep what they were (a clone
// of each, taken before the rest is made read-only, is put back over it).
// `held` has room for a descriptor of each place; false when a step is refused.
bool confine(const std::vector<std::string>& places, std::vector<int>& held) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Nothing done here travels back to the namespace of the tests.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (size_t i = 0; i < places.size(); ++i)
        held[i] =
            ::open_tree(AT_FDCWD, places[i].c_str(), OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC);
    struct mount_attr ro = {};
    ro.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0) return false;
    for (size_t i = 0; i < places.size(); ++i) {  // outer places first: an inner one goes over it
        if (held[i] < 0) continue;                // gone already: nothing to write there
        if (::move_mount(held[i], "", AT_FDCWD, places[i].c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            return false;
        ::close(held[i]);
    }
    return true;
}

// The places a confined run may write: /proc (a user namespace writes its maps
// there), the scratch directories alive and the run's own, outer ones first.
std::vector<std::string> confined_places(const Options& opt) {
    std::vector<std::string> places = {"/proc"};
    places.insert(places.end(), scratch_places().begin(), scratch_places().end());
    places.insert(places.end(), opt.writable.begin(), opt.writable.end());
    std::sort(places.begin(), places.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    return places;
}

// Whether runs as root are confined: tried once in a child; a refusal is said once.
const std::string& confine_refused() {
    static const std::string why = [] {
        if (::geteuid() != 0) return std::string("not root: the tool can't write outside what its user owns");
        const std::vector<std::string> places = {"/proc"};
        std::vector<int> held(places.size(), -1);
        const pid_t pid = ::fork();
        if (pid == 0) _exit(confine(places, held) ? 0 : errno);
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return std::string("fork failed");
        if (WEXITSTATUS(st) == 0) return std::string();
        const std::string refused = std::string("the system refused a private mount namespace (") +
                                    std::strerror(WEXITSTATUS(st)) + ")";
        std::fprintf(stderr, "note: the tool runs as root without a read-only view outside its scratch: %s\n",
                     refused.c_str());
        return refused;
    }();
    return why;
}

// Ends what a run started, its process group, and reaps it (a child that has
// ended keeps the group's number until it is reaped, so no other process has it).
int end_group(pid_t pid, bool kill_first) {
    if (kill_first) ::kill(-pid, SIGKILL);
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    ::kill(-pid, SIGKILL);  // helpers it left behind
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The sanitizer's runtime checks a virtual call's object by writing it into a
// pipe; with no descriptor free (a test's low `ulimit -n`) that fails and it
// reports an invalid vptr it could not look at: "<memory cannot be printed>",
// where a real one shows the object's bytes. Such reports are the runtime's, not
// the tool's: they are taken out of standard error, and said once.
void drop_false_vptr(std::string& err) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::string_view note = ": note: object has invalid vptr\n<memory cannot be printed>\n";
    bool dropped = false;
    for (size_t at; (at = err.find(note)) != std::string::npos;) {
        // The report is the line before the note's: "file:line:col: runtime error: member call ...".
        const size_t note_line = err.rfind('\n', at);
        if (note_line == std::string::npos) break;
        const size_t before = note_line == 0 ? std::string::npos : err.rfind('\n', note_line - 1);
        const size_t report = before == std::string::npos ? 0 : before + 1;
        if (err.find("runtime error: ", report) > note_line) break;
        err.erase(report, at + note.size() - report);
        dropped = true;
    }
    static bool said = false;
    if (dropped && !std::exchange(said, true))
        std::fprintf(stderr,
                     "note: the sanitizer's runtime reported an invalid vptr it could not read "
                     "(no descriptor free): taken out of the tool's standard error\n");
#else
    (void)err;
#endif
}

// Starts exe with argv and envs (added to PATH) in cwd and collects what it writes.
Result spawn(const std::string& cwd, const std::string& exe, const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env, const Options& opt) {
    std::vector<std::string> envs = {path_env};
    envs.insert(envs.end(), extra_env.begin(), extra_env.end());
    if (!opt.close_fails.empty()) {
        const std::vector<std::string> shim = close_fails_env(opt.close_fails);
        envs.insert(envs.end(), shim.begin(), shim.end());
    }
    for (auto& [k, v] : opt.env) envs.push_back(k + "=" + v);
    const bool confined = !opt.host_mounts && confine_refused().empty();
    const std::vector<std::string> places = confined ? confined_places(opt) : std::vector<std::string>();
    std::vector<int> held(places.size(), -1);
    const pid_t parent = ::getpid();

    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || (opt.stderr_tty ? !open_pty(err) : ::pipe(err) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so that a timeout ends all it started; and no
        // life beyond the tests' own.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(125);
        if (confined && !confine(places, held)) {
            const char said[] = "tests: the private read-only view failed\n";
            ssize_t w = ::write(err[1], said, sizeof said - 1);
            (void)w;
            _exit(125);
        }
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child starts with the three standard descriptors only, whatever the runner holds open.
        ::close_range(3, ~0U, 0);
        if (opt.close_stdin) ::close(0);
        if (opt.close_stdout) ::close(1);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        ::execve(exe.c_str(), av.data(), ev.data());
        _exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);  // also here: the group is there before a timeout can end it
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Feed the input in one go (small inputs only), then close it.
    ::signal(SIGPIPE, SIG_IGN);
    if (!opt.input.empty()) {
        ssize_t w = ::write(in[1], opt.input.data(), opt.input.size());
        (void)w;
    }
    if (!opt.answer) ::close(in[1]);
    size_t answered = 0;  // the part of standard output that the answers have seen

    Result r;
    bool timed_out = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_sec);
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (ms <= 0) {
            timed_out = true;
            ADD_FAILURE() << "run of " << argv[0] << " timed out";
            break;
        }
        if (::poll(pfd, 2, ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? out_open : err_open;
            if (!open || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
            if (n <= 0) open = false;  // a terminal whose other side is closed says EIO
            else (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
        // The tool waits at a prompt once standard output ends in one.
        if (opt.answer && r.out.size() > answered && r.out.ends_with("? ")) {
            const std::string reply = opt.answer(r.out.substr(answered));
            answered = r.out.size();
            if (::write(in[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                ADD_FAILURE() << "answer to " << argv[0] << ": " << std::strerror(errno);
        }
    }
    if (opt.answer) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    r.status = end_group(pid, timed_out);
    drop_false_vptr(r.err);
    return r;
}

}  // namespace

// A link named `name` to a copy of the executable in a scratch directory, so
// that setpriv starts it under that name even when the build tree's parents are
// closed to user nobody (a checkout under a private home or mkdtemp directory).
std::string nobody_link(const std::string& name) {
    struct LinkDir {
        std::string dir = make_unique_dir(scratch_root(), "tulk-links");
        std::string exe = dir + "/tulk";
        LinkDir() {
            std::error_code ec;
            if (!std::filesystem::copy_file(TULK_BIN, exe, ec))
                ADD_FAILURE() << "copy " << TULK_BIN << " to " << exe << ": " << ec.message();
        }
        ~LinkDir() { remove_tree(dir); }
    };
    static LinkDir links;
    std::string p = links.dir + "/" + name;
    ::unlink(p.c_str());
    if (::symlink(links.exe.c_str(), p.c_str()) != 0) ADD_FAILURE() << "symlink: " << std::strerror(errno);
    return p;
}

Result run(const std::string& cwd, const std::string& name, const std::vector<std::string>& args,
           const Options& opt) {
    std::vector<std::string> argv;
    std::string exe = TULK_BIN;
    if (opt.unprivileged && ::geteuid() == 0) {
        // A test that runs unprivileged checks why_not_unprivileged() first and skips without it.
        if (const std::string why = why_not_unprivileged(); !why.empty())
            ADD_FAILURE() << "unprivileged run: " << why;
        exe = "/usr/bin/setpriv";
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", nobody_link(name)};
    } else {
        argv = {name};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(cwd, exe, argv, {}, opt);
}

Result sh(const std::string& cwd, const std::string& script, const Options& opt) {
    return spawn(cwd, "/bin/sh", {"sh", "-c", script}, {"B=" + bin_dir()}, opt);
}

std::string why_not_confined() { return confine_refused(); }

std::string errsuffix(int e) {
    return " [Err " + std::to_string(e) + "=" + tulk::sys_errname(e) + "=" + tulk::sys_errmessage(e) + "]";
}

}  // namespace clitest
