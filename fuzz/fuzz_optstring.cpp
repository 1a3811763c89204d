// Fuzzes the trace option string parser (levels, "#" patterns, log files).
// Every log path stays inside a scratch directory: the input's slashes become
// underscores, so each path is a single name in the current directory, which is
// a fresh mkdtemp directory emptied after every input and removed at exit.
// Crash artifacts still go to the directory the fuzzer was started in.
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/fdcall.h"
#include "trace/init.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/trace.h"

using namespace tulk;

namespace {

std::string scratch;
int devnull = -1;   // standard error points here while an input is parsed
int realerr = -1;   // the fuzzer's own standard error, for sanitizer reports

void empty_scratch() {
    DIR* d = opendir(".");
    if (!d) return;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlink(e->d_name);
    closedir(d);
}

void remove_scratch() {
    empty_scratch();
    if (chdir("/") == 0) rmdir(scratch.c_str());
}

bool setup() {
    char tmpl[] = "/tmp/fuzz_optstring.XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
    scratch = tmpl;
    atexit(remove_scratch);
    devnull = open("/dev/null", O_WRONLY);
    realerr = dup(2);
    if (devnull < 0 || realerr < 0) abort();
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(realerr)));
    pname = "fuzz";
    progname = "fuzz";
    Vfcts = &Vfctroot; // as after start-up
    return true;
}

} // namespace

// Points the artifact prefix at the starting directory (unless one is given),
// since the inputs run in the scratch directory.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) return 0;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    static std::string prefix = std::string("-artifact_prefix=") + cwd + "/";
    static std::vector<char*> args(*argv, *argv + *argc);
    args.push_back(prefix.data());
    args.push_back(nullptr);
    *argv = args.data();
    *argc += 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    (void)ready;

    // A C string of bounded length (bad characters are reported with the rest of
    // the string, so the report grows with the square of the length).
    std::string opt(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (opt.size() > 512) opt.resize(512);
    for (char& c : opt)
        if (c == '/') c = '_';

    Vlvl = 1;
    std::memset(Vflg, 0, sizeof Vflg);
    VoptLvl = 0;
    Vout = d_fopen("/dev/null", "w");

    dup2(devnull, 2);
    Vopt(opt.c_str());
    fflush(stderr);
    dup2(realerr, 2);

    // Restore the start state: close whatever the input left as trace output.
    FILE* out = Vout;
    Vout = nullptr;
    if (out && out != stderr) d_fclose(out);
    empty_scratch();
    return 0;
}
