/*
 * Runs outside programs for the package tests and captures what they print. The install, uninstall
 * and package builders only assemble a command line and hand it to run_program, which forks,
 * collects stdout and stderr through two pipes and turns the wait status into one number. DESTDIR
 * travels as an environment entry, so install and uninstall must be given the same root to act on
 * the same files.
 */
#include "pkg/program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

extern char** environ;

namespace fs = std::filesystem;

namespace pkgtest {

Output run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& cwd) {
    Output r;
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 1 and 2
    // lack the flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    // Both arrays borrow their strings from argv, env and environ, which must stay unchanged until
    // the child has called execve.
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // An entry of env replaces the test's own variable of that name.
    auto overridden = [&env](const char* e) {
        const std::string_view var(e);
        return std::any_of(env.begin(), env.end(), [var](const std::string& x) {
            const auto eq = x.find('=');
            // The '=' is part of the comparison: "PATH=/x" compares five characters, so it
            // replaces PATH but not PATHEXT. Each entry therefore needs its '='.
            return var.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
        });
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!overridden(*e)) ev.push_back(*e);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
        ::execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are polled together, since a child blocked on a full stderr pipe would never
    // finish a stdout read to its end.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    char buf[65536];
    while (open_pipes > 0 && ::poll(fds, 2, -1) >= 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores a negative descriptor and sets its revents to 0, so the finished
                // pipe is skipped while the other drains.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int st = 0;
    // Death by signal 9 gives 137. After a failed fork the status stays -1.
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string p = dir + "/" + name;
        // Directories usually pass the X_OK test too, hence the second check.
        if (::access(p.c_str(), X_OK) == 0 && !fs::is_directory(p)) return p;
    }
    return "";
}

std::string usr(const std::string& dir) { return dir[0] == '/' ? dir : "/usr/" + dir; }

Output install_into(const std::string& root) {
    return run_program({TULK_CMAKE, "--install", TULK_BUILD_DIR, "--component", "tulk", "--prefix", "/usr"},
                       {"DESTDIR=" + root});
}

Output uninstall_from(const std::string& root) {
    return run_program({TULK_CMAKE, std::string("-DTULK_BUILD_DIR=") + TULK_BUILD_DIR, "-DCOMPONENT=tulk",
                        "-P", std::string(TULK_SOURCE_DIR) + "/cmake/uninstall.cmake"},
                       {"DESTDIR=" + root});
}

std::string build_deb(const std::string& dir, Output& out) {
    out = run_program(
        {TULK_CPACK, "--config", std::string(TULK_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B", dir});
    if (out.status != 0) return "";
    std::error_code ec;
    // With ec, an unreadable dir yields no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".deb") return e.path().string();
    return "";
}

std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        entries.push_back(it->path().lexically_relative(dir).string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace pkgtest
