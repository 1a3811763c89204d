// The copy engine alone, for the benchmarks until the commands use it: one
// file's data (and with -p its mode, times and owner) copied to a new file.
// enginecopy [-p] SRC DST. Not part of the product: bench/copy.sh builds it
// against the trace package of the build it times.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "sys/copydata.h"
#include "sys/fd.h"
#include "sys/fdcall.h"
#include "sys/meta.h"
#include "sys/status.h"
#include "trace/trace.h"

int main(int argc, char** argv) {
    using namespace tulk;
    const bool keep = argc == 4 && std::strcmp(argv[1], "-p") == 0;
    if (keep) ++argv, --argc;
    if (argc != 3) {
        std::fprintf(stderr, "usage: enginecopy [-p] SRC DST\n");
        return 2;
    }
    Fd in(d_open(argv[1], O_RDONLY, 0));
    struct stat st;
    if (!in.ok() || d_fstat(in.get(), &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    Fd out(d_open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(st.st_mode & 07777)));
    if (!out.ok()) {
        std::perror(argv[2]);
        return 1;
    }
    const CopyData r = copy_data(in.get(), out.get(), st, &Vf, argv[2]);
    if (r.err != 0) {
        std::fprintf(stderr, "%s failed: %s\n", r.side == CopySide::read ? "read" : "write",
                     std::strerror(r.err));
        return 1;
    }
    if (keep && keep_status(in.get(), out.get(), st, keep_mode | keep_times | keep_owner, &Vf) != 0) {
        std::perror("keep");
        return 1;
    }
    return out.close() == 0 ? 0 : 1;
}
