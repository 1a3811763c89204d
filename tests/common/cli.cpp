#include "common/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace clitest {

static std::string make_temp(const std::string& parent, const char* stem) {
    fs::create_directories(parent);
    ::chmod(parent.c_str(), 0755);
    std::string tmpl = parent + "/" + stem + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    ::chmod(buf.data(), 0755);
    return buf.data();
}

Scratch::Scratch() : dir_(make_temp(TULK_TEST_TMP, "t-")) {}
Scratch::~Scratch() { remove_tree(dir_); }

std::string shm_dir() { return make_temp("/dev/shm/tulk-test", "s-"); }

// A link named `name` to the executable, so that setpriv starts it under that name.
static std::string link_named(const std::string& name) {
    struct LinkDir {
        std::string dir = make_temp(TULK_TEST_TMP, "links-");
        ~LinkDir() { remove_tree(dir); }
    };
    static LinkDir links;
    std::string p = links.dir + "/" + name;
    ::unlink(p.c_str());
    if (::symlink(TULK_BIN, p.c_str()) != 0) ADD_FAILURE() << "symlink: " << std::strerror(errno);
    return p;
}

Result run(const std::string& cwd, const std::string& name, const std::vector<std::string>& args,
           const Options& opt) {
    std::vector<std::string> argv;
    std::string exe = TULK_BIN;
    if (opt.unprivileged) {
        exe = "/usr/bin/setpriv";
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", link_named(name)};
    } else {
        argv = {name};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    for (auto& [k, v] : opt.env) envs.push_back(k + "=" + v);

    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        // The tool starts with the three standard descriptors only, whatever the runner holds open.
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
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Feed the input in one go (small inputs only), then close it.
    ::signal(SIGPIPE, SIG_IGN);
    if (!opt.input.empty()) {
        ssize_t w = ::write(in[1], opt.input.data(), opt.input.size());
        (void)w;
    }
    ::close(in[1]);

    Result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_sec);
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()).count();
        if (ms <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "run of " << name << " timed out";
            break;
        }
        if (::poll(pfd, 2, ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? out_open : err_open;
            if (!open || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
            if (n <= 0) open = false;
            else (i == 0 ? r.out : r.err).append(buf, (size_t)n);
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

void write_file(const std::string& path, const std::string& data, int mode) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "create " << path << ": " << std::strerror(errno);
        return;
    }
    if (::write(fd, data.data(), data.size()) != (ssize_t)data.size()) ADD_FAILURE() << "write " << path;
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int file_mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

void make_dir(const std::string& path, int mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    // Give back any permission a test took away, then remove everything.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        ::chmod(path.c_str(), 0755);
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path, ec);
}

} // namespace clitest
