#include "common/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "display/dsp.h"
#include "display/hexdump.h"
#include "mem/chunk.h"
#include "support/options.h"
#include "support/str.h"
#include "sys/registry.h"
#include "trace/init.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/report.h"
#include "trace/time.h"
#include "trace/trace.h"

extern char** environ;

namespace testsup {

namespace {

struct Global {
    void* at;
    std::size_t size;
    std::vector<unsigned char> start;
};

// Function-local, so that registrations from other files' static objects find it built.
std::vector<Global>& globals() {
    static std::vector<Global> all;
    return all;
}

// What a test left in the globals, kept reachable: the memory it points at stays
// owned, as it would in a process that ran on, and the leak checker judges the
// system rather than the reset.
std::vector<std::vector<unsigned char>>& attic() {
    static auto* kept = new std::vector<std::vector<unsigned char>>;
    return *kept;
}

struct Process {
    std::vector<std::string> env;
    int cwd = -1;
    mode_t umask = 022;
    int std_fd[3] = {-1, -1, -1};  // copies of descriptors 0, 1 and 2
};
Process start;

}  // namespace

void keep(void* global, std::size_t size) { globals().push_back({global, size, {}}); }

// The trace package: support, trace, sys, mem and display.
const Keep trace_package(
    // trace core
    tulk::Vlvl, tulk::Vflg, tulk::Vout, tulk::Vfcts, tulk::Vflvl, tulk::Vfctroot, tulk::Vf, tulk::Vfct,
    tulk::stdiofl, tulk::VshowLvl, tulk::Vshowtim, tulk::Vfshow, tulk::Vsleep, tulk::Vminsleep,
    tulk::exitstat, tulk::pname, tulk::progname,
    // start-up and option string
    tulk::VoptLvl, tulk::Vppath, tulk::mypid, tulk::Vfile, tulk::Venvar1, tulk::Venvar2, tulk::Venvvar,
    tulk::Voptstr, tulk::Vflgchr, tulk::Vsizlim, tulk::V_locking,
    // time stamps
    tulk::Vtim0, tulk::Vtimev, tulk::Vtimz, tulk::Vtimez, tulk::Vtims, tulk::Vtimy, tulk::Vtimp, tulk::Vtimm,
    tulk::Vtimh, tulk::Vtimep, tulk::Vtimezone,
    // display
    tulk::hex_fmt, tulk::hex_word, tulk::hex_base, tulk::hex_as, tulk::hex_hi, tulk::hex_lo,
    tulk::chr_perline, tulk::dspxword,
    // open-file registry
    tulk::d_stdin, tulk::d_stdout, tulk::d_stderr, tulk::d_Vout, tulk::openfiles, tulk::openfilez,
    tulk::openfilemax, tulk::Vchknull, tulk::Vmaxnull, tulk::Vlennull,
    // chunk manager
    tulk::chunklist, tulk::freechunks, tulk::multchunks, tulk::memalignsize, tulk::memminsize, tulk::chkchp,
    tulk::badchunks,
    // counted strings
    tulk::NullStr);

// The option flags, from their one list.
const bool option_flags_kept = [] {
    for (uint8_t* flag : tulk::option_flags) keep(flag, sizeof *flag);
    keep(&tulk::jobs, sizeof tulk::jobs);
    keep(&tulk::targetdir, sizeof tulk::targetdir);
    return true;
}();

void save_start() {
    for (Global& g : globals()) {
        const auto* b = static_cast<const unsigned char*>(g.at);
        g.start.assign(b, b + g.size);
    }
    for (char** e = environ; e && *e; ++e) start.env.emplace_back(*e);
    start.cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    start.umask = ::umask(022);
    ::umask(start.umask);
    for (int fd = 0; fd < 3; ++fd) start.std_fd[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
}

void restore_start() {
    for (Global& g : globals()) {
        const auto* b = static_cast<const unsigned char*>(g.at);
        if (std::memcmp(b, g.start.data(), g.size) == 0) continue;
        attic().emplace_back(b, b + g.size);
        std::memcpy(g.at, g.start.data(), g.size);
    }

    ::clearenv();
    for (const std::string& e : start.env) {
        const std::size_t eq = e.find('=');
        if (eq != std::string::npos) ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    ::tzset();
    if (start.cwd >= 0 && ::fchdir(start.cwd) != 0) std::perror("test reset: fchdir");
    ::umask(start.umask);

    // Streams first: what a test left buffered goes to (or is dropped from) its own file.
    std::fflush(stdin);
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
        if (start.std_fd[fd] >= 0) ::dup2(start.std_fd[fd], fd);
        else ::close(fd);
    }
    std::clearerr(stdin);
    std::clearerr(stdout);
    std::clearerr(stderr);
    errno = 0;
}

}  // namespace testsup
