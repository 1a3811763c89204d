// The shared part of the in-process fuzz targets: flags, scratch directories
// with a watcher that removes them, tree helpers, the run of the program and
// the reset of its globals between inputs.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "display/dsp.h"
#include "display/hexdump.h"
#include "driver/cp.h"
#include "driver/driver.h"
#include "driver/mv.h"
#include "support/str.h"
#include "sys/fdcall.h"
#include "sys/registry.h"
#include "trace/init.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/report.h"
#include "trace/time.h"
#include "trace/trace.h"

extern char** environ;

namespace fuzzsup {

namespace {

std::string first_dir;
std::string second_dir;
int real_err = -1;  // the standard error the fuzzer started with
int free_fd = -1;   // the lowest free descriptor when the input began

bool given(int argc, char** argv, const char* flag) {
    const size_t n = std::strlen(flag);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag, n) == 0) return true;
    return false;
}

// Removes the entries of the open directory dfd, depth first, never following a link.
void empty_at(int dfd) {
    DIR* d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    for (const std::string& name : names) {
        if (unlinkat(dfd, name.c_str(), 0) == 0) continue;
        const int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        fchmod(sub, 0700);  // a copy may have kept a mode that refuses its owner
        empty_at(sub);
        unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
    }
    closedir(d);
}

void remove_dir(const std::string& dir) {
    if (dir.empty()) return;
    empty(dir.c_str());
    rmdir(dir.c_str());
}

std::string make_dir(const char* base) {
    std::string tmpl = std::string(base) + "/tulk-fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return "";
    return tmpl;
}

void remove_scratch() {
    remove_dir(first_dir);
    remove_dir(second_dir);
}

// A process that waits for this one to end (its end of the pipe then reads
// end of file) and removes the scratch directories: also after a crash, which
// runs no exit handlers. Without one they go at a normal exit.
void watch() {
    int p[2] = {-1, -1};
    const pid_t pid = pipe2(p, O_CLOEXEC) == 0 ? fork() : -1;
    if (pid != 0) {
        if (p[0] >= 0) close(p[0]);
        if (pid < 0) {
            if (p[1] >= 0) close(p[1]);
            std::atexit(remove_scratch);
        }
        return;  // the write end stays open as long as this process runs
    }
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    close(p[1]);
    for (int fd = 0; fd < 1024; ++fd)
        if (fd != p[0]) close(fd);
    char c;
    while (read(p[0], &c, 1) < 0 && errno == EINTR) {}
    remove_scratch();
    _exit(0);
}

// The variables the system reads are taken out of the environment, so an
// input's run does not depend on the shell the fuzzer was started from.
// Names whose first letter (after underscores) is D or V may be a trace
// string for some program name.
void clean_environment() {
    std::vector<std::string> drop;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* s = *e;
        const char* eq = std::strchr(s, '=');
        if (eq == nullptr) continue;
        const std::string name(s, eq);
        const size_t first = name.find_first_not_of('_');
        const char c = first == std::string::npos ? '\0' : name[first];
        if (c == 'D' || c == 'V' || name == "TZ" || name == "BACKUP" || name == "HEX_FMT" ||
            name == "HEX_WORD")
            drop.push_back(name);
    }
    for (const std::string& name : drop) unsetenv(name.c_str());
}

int lowest_free_fd() {
    const int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

// The globals put back byte for byte before each run and after each input:
// plain values, and pointers to static data or into the arguments of the run.
// Records that own memory the system keeps for its whole run (the registry,
// the chunk manager, the display buffers, the kept name buffers) are left as
// they are.
struct Global {
    void* at;
    size_t size;
    std::vector<unsigned char> start;
};
std::vector<Global> globals;

template <class... T>
void keep(T&... g) {
    (globals.push_back({&g, sizeof g, {}}), ...);
}

void register_globals() {
    using namespace tulk;
    keep(Vlvl, Vflg, Vout, Vfcts, Vflvl, Vfctroot, Vf, Vfct, stdiofl, VshowLvl, Vshowtim, Vfshow, Vsleep,
         Vminsleep, exitstat, msgs, pname, progname);
    keep(VoptLvl, mypid, Vfile, Venvvar, Vflgchr, Vsizlim, V_locking);
    keep(Vtim0, Vtimev, Vtimz, Vtimez, Vtims, Vtimy, Vtimp, Vtimm, Vtimh, Vtimep, Vtimezone);
    keep(hex_fmt, hex_word, hex_base, dspxword);
    keep(bpfailed, backupfl, preserve, bpstyle, backups, bpsufnum, bpsuffix);
    keep(opcode, moreopts, Forced, interact, recurse, symlinks, intodir, noclobber, bufsiz);
    keep(notarget, nameonly, rmdirs, onefs, copylinks, keepxattr, keepbits, targetdir, force, sync_all,
         reflink, parents);
}

// A record the run may have grown into memory it owns: released, then empty.
void release(tulk::Str& s) {
    if (s.m != 0) tulk::str_zapsm(&s, "fuzz reset");
    s = {};
}

}  // namespace

std::string Reader::until(unsigned char sep) {
    std::string s;
    while (n != 0) {
        const unsigned char c = *p++;
        --n;
        if (c == sep) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

void initialize(int* argc, char*** argv, bool other_fs) {
    real_err = fcntl(2, F_DUPFD_CLOEXEC, 10);
    static std::vector<std::string> extra;
    char cwd[PATH_MAX];
    if (!given(*argc, *argv, "-artifact_prefix=") && getcwd(cwd, sizeof cwd) != nullptr)
        extra.push_back(std::string("-artifact_prefix=") + cwd + "/");
    if (!given(*argc, *argv, "-close_fd_mask=")) extra.emplace_back("-close_fd_mask=3");
    if (!given(*argc, *argv, "-timeout=")) extra.emplace_back("-timeout=25");
    // Corpus directories and input files given relative to where the fuzzer
    // was started: the inputs run elsewhere.
    static std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(*argc));
    static std::vector<char*> args(*argv, *argv + *argc);
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i][0] != '\0' && args[i][0] != '-' && args[i][0] != '/' &&
            getcwd(cwd, sizeof cwd) != nullptr)
            args[i] = paths.emplace_back(std::string(cwd) + "/" + args[i]).data();
    for (std::string& s : extra) args.push_back(s.data());
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();

    // In memory where there is a place for it: the inputs make and remove
    // trees by the thousand, which a disk's file system does far slower.
    const char* tmp = std::getenv("TMPDIR");
    const std::string disk = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    const bool shm = (tmp == nullptr || *tmp == '\0') && access("/dev/shm", W_OK | X_OK) == 0;
    first_dir = make_dir(shm ? "/dev/shm" : disk.c_str());
    if (first_dir.empty() || chdir(first_dir.c_str()) != 0) {
        std::perror("fuzz: scratch directory");
        std::abort();
    }
    if (other_fs) {
        struct stat a, b;
        std::string dir = make_dir(shm ? disk.c_str() : "/dev/shm");
        if (!dir.empty() && (stat(dir.c_str(), &b) != 0 || stat(".", &a) != 0 || a.st_dev == b.st_dev)) {
            rmdir(dir.c_str());
            dir.clear();
        }
        second_dir = dir;
    }
    watch();
    clean_environment();
    tulk::pname = tulk::progname = "fuzz";
}

const std::string& scratch() { return first_dir; }
const std::string& other_scratch() { return second_dir; }

void fail(const char* fmt, ...) {
    const int fd = real_err >= 0 ? real_err : 2;
    va_list ap;
    va_start(ap, fmt);
    vdprintf(fd, fmt, ap);
    va_end(ap);
    dprintf(fd, "\n");
    std::abort();
}

void empty(const char* dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) empty_at(fd);
}

void put_file(const char* name, const std::string& text) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail("fuzz: can't make %s: %s", name, std::strerror(errno));
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("fuzz: can't write %s", name);
    close(fd);
}

void put_dir(const char* name) {
    if (mkdir(name, 0755) != 0) fail("fuzz: can't make %s: %s", name, std::strerror(errno));
}

void put_link(const char* text, const char* name) {
    if (symlink(text, name) != 0) fail("fuzz: can't make %s: %s", name, std::strerror(errno));
}

void put_fifo(const char* name) {
    if (mkfifo(name, 0644) != 0) fail("fuzz: can't make %s: %s", name, std::strerror(errno));
}

bool read_all(const char* name, std::string* out) {
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool read_link(const char* name, std::string* out) {
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink(name, buf, sizeof buf);
    if (n < 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

bool exists(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

std::string contained(std::string name) {
    for (char& c : name)
        if (c == '/') c = '_';
    if (name == "..") name = "_.";
    return name;
}

void begin_input() {
    // libFuzzer opens descriptors of its own between inputs: each input is
    // compared with what was open when it began.
    free_fd = lowest_free_fd();
    if (!globals.empty()) return;
    register_globals();
    for (Global& g : globals) {
        const auto* b = static_cast<const unsigned char*>(g.at);
        g.start.assign(b, b + g.size);
    }
}

namespace {

// What every run must leave as it found it, then the globals as at start.
void settle() {
    using namespace tulk;
    if (Vfcts != nullptr && Vfcts != &Vfctroot)
        fail("fuzz: the function stack is not back at its root (top \"%s\")", nz(Vfcts->name));

    // Nothing of the reset traces.
    Vlvl = 0;
    std::memset(Vflg, 0, sizeof Vflg);
    if (FILE* out = Vout; out != nullptr && out != stderr && out != stdout) {
        Vout = nullptr;
        // The traced close finds the stream by its record; without one it is closed plainly.
        const int fd = fileno(out);
        if (fd >= 0 && fd <= openfilemax && d_openfile(fd) != nullptr) d_fclose(out);
        else std::fclose(out);
    }
    Vout = nullptr;
    release(Voptstr);
    Voptstr = {const_cast<char*>("1"), 1, 0, nullptr};
    release(dirnam);
    release(target);
    moved.clear();
    for (const Global& g : globals) std::memcpy(g.at, g.start.data(), g.size);

    const int fd = lowest_free_fd();
    if (fd != free_fd) {
        char path[64], what[PATH_MAX] = "";
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", free_fd);
        if (fd > free_fd) {
            const ssize_t n = readlink(path, what, sizeof what - 1);
            if (n > 0) what[n] = '\0';
        }
        fail("fuzz: descriptors changed: the lowest free one was %d and is %d (%s)", free_fd, fd, what);
    }
    errno = 0;
}

}  // namespace

void end_input() {
    settle();
    empty(first_dir.c_str());
    empty(second_dir.c_str());
    errno = 0;
}

namespace {
std::vector<std::string> arg_texts;
std::vector<char*> arg_ptrs;
}  // namespace

const std::vector<char*>& last_argv() { return arg_ptrs; }

int run(const std::vector<std::string>& args, const std::string& stdin_text, std::string* out) {
    settle();  // after an earlier run of the same input
    arg_texts = args;
    arg_ptrs.clear();
    for (std::string& s : arg_texts) arg_ptrs.push_back(s.data());
    arg_ptrs.push_back(nullptr);

    // Standard input: a pipe that holds the whole text, then its end.
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) fail("fuzz: pipe: %s", std::strerror(errno));
    if (!stdin_text.empty() &&
        write(p[1], stdin_text.data(), stdin_text.size()) != static_cast<ssize_t>(stdin_text.size()))
        fail("fuzz: the answer text does not fit the pipe");
    close(p[1]);
    fcntl(p[0], F_SETFL, 0);
    const int saved_in = fcntl(0, F_DUPFD_CLOEXEC, 0);
    dup2(p[0], 0);
    close(p[0]);
    __fpurge(stdin);
    clearerr(stdin);

    int capture = -1, saved_out = -1;
    if (out != nullptr) {
        std::fflush(stdout);
        capture = memfd_create("stdout", MFD_CLOEXEC);
        saved_out = fcntl(1, F_DUPFD_CLOEXEC, 0);
        if (capture < 0 || saved_out < 0) fail("fuzz: can't capture standard output");
        dup2(capture, 1);
    }

    errno = 0;
    const int status = tulk::tulk_main(static_cast<int>(args.size()), arg_ptrs.data());
    std::fflush(stdout);
    std::fflush(stderr);

    if (out != nullptr) {
        out->clear();
        char buf[4096];
        ssize_t n;
        lseek(capture, 0, SEEK_SET);
        while ((n = read(capture, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
        dup2(saved_out, 1);
        close(saved_out);
        close(capture);
    }
    __fpurge(stdin);
    clearerr(stdin);
    dup2(saved_in, 0);
    close(saved_in);
    clearerr(stdout);
    clearerr(stderr);
    return status;
}

}  // namespace fuzzsup
