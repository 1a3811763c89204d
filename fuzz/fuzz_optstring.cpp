// Fuzzes the trace option string parser (levels, "#" patterns, log files).
// Every log path stays inside the scratch directory: the input's slashes
// become underscores, so each path is a single name in the current directory,
// which is emptied after every input. The parser's own output goes where the
// harness discards it (standard error, and a trace output on /dev/null), and
// the log file an input opens is closed and removed before the next one.
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/trace.h"
#include "sys/fdcall.h"

using namespace tulk;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzsup::initialize(argc, argv);
    pname = progname = "fuzz";
    Vfcts = &Vfctroot;  // as after start-up
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsup::begin_input();
    // A C string of bounded length (bad characters are reported with the rest of
    // the string, so the report grows with the square of the length).
    std::string opt(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (opt.size() > 512) opt.resize(512);
    for (char& c : opt)
        if (c == '/') c = '_';

    // A trace output other than standard error, as after an earlier log file:
    // a new log file closes it first.
    Vout = d_fopen("/dev/null", "w");
    Vopt(opt.c_str());

    fuzzsup::end_input();
    return 0;
}
