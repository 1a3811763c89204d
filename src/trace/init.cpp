// Trace start-up: program name, root frame, trace arguments, environment
// settings and the names of the standard descriptors.
#include "trace/init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "display/dsp.h"
#include "display/hexdump.h"
#include "support/errs.h"
#include "support/path.h"
#include "sys/memcall.h"
#include "sys/registry.h"
#include "sys/status.h"
#include "trace/env.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/time.h"
#include "trace/trace.h"

extern char** environ;

namespace tulk {

char* Venvar1 = nullptr;
char* Venvar2 = nullptr;
const char* Venvvar = nullptr;
Str Voptstr = {const_cast<char*>("1"), 1, 0, nullptr};
char Vflgchr = '%';
unsigned Vsizlim = 0;
unsigned char V_locking = 0;

void Vshowdefs() {
    V_TRACE(5, &Vf, "defined: USE_varargs=%d.", 1);
    V_TRACE(5, &Vf, "defined: DEBUG=%d.", 9);
}

namespace {

// Reads a decimal number as scanf's %u or %d would: leading blanks, a sign, digits.
bool Vnumber(const char* text, long long* out) {
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (end == text) return false;
    *out = v;
    return true;
}

// An environment setting read as an unsigned number; a text without one is reported,
// a number outside the unsigned range is ignored rather than wrapped.
bool Venvnum(const char* var, const char* value, unsigned* out) {
    long long v = 0;
    if (!Vnumber(value, &v)) {
        if (Von(2)) fprintf(Vout, "%s=\"%s\" not numeric; ignored.", var, value);
        return false;
    }
    if (v < 0 || v > UINT_MAX) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// Gives a name buffer room for prefix + pname; the buffer is kept between start-ups.
char* Venvname(char* buf, size_t* room, size_t need, const char* what) {
    if (buf && *room >= need) return buf;
    if (need > INT_MAX) return nullptr;
    if (buf) d_free(buf, what);
    buf = static_cast<char*>(d_malloc(static_cast<int>(need), what));
    *room = buf ? need : 0;
    return buf;
}

// Names the record of a standard descriptor after its terminal or its role.
void Vnamestd(int fd) {
    static constexpr const char* stdname[3] = {"STDIN", "STDOUT", "STDERR"};
    V_TRACE(8, &Vf, "File %d check ...", fd);
    struct stat st;
    if (d_fstat(fd, &st) < 0) {
        V_TRACE(8, &Vf, "File %d is not open.", fd);
        return;
    }
    V_TRACE(8, &Vf, "File %d is open.", fd);
    openfile* rec = d_openfile(fd);
    if (!rec) {
        V_TRACE(8, &Vf, "File %d not in openfile list.", fd);
        return;
    }
    rec->flgs |= F_OPEN;
    const char* tty = isatty(fd) ? ttyname(fd) : nullptr;
    if (tty) {
        str_dupscm(&rec->name, tty, -1, "openfile.name");
        rec->flgs |= F_TERM;
    } else {
        V_TRACE(8, &Vf, "File %d is not a tty.", fd);
        str_dupscm(&rec->name, stdname[fd], -1, "openfile.name");
        if (Von(7)) fprintf(Vout, "%s/Vinit: +++ Can't get ttyname of file %d.\n", pname, fd);
    }
    if (!rec->name.v) str_dupscm(&rec->name, m_unknown, -1, "openfile.name");
}

// The settings the trace package reads from the environment: VBS_SIZE,
// VBS_GLOBAL_LOCK and the hex dump's HEX_FMT and HEX_WORD.
void Vsettings() {
    if (const char* v = d_findenv("VBS_SIZE")) {
        Venvnum("VBS_SIZE", v, &Vsizlim);
        if (Von(6)) fprintf(Vout, "File size limit=%lu.", static_cast<unsigned long>(Vsizlim));
    }
    if (const char* v = d_findenv("VBS_GLOBAL_LOCK")) {
        unsigned lock = 0;
        if (Venvnum("VBS_GLOBAL_LOCK", v, &lock)) V_locking = static_cast<unsigned char>(lock);
        if (Von(6)) fprintf(Vout, "V_locking=%u.", static_cast<unsigned>(V_locking));
    }
    if (const char* v = d_findenv("HEX_FMT")) {
        hex_fmt = static_cast<unsigned char>(v[0]);
        V_TRACE(9, &Vf, "hex_fmt=%02X='%c'", static_cast<unsigned>(hex_fmt), dsp(hex_fmt));
    }
    if (const char* v = d_findenv("HEX_WORD")) {
        long long w = 0;
        if (Vnumber(v, &w) && w >= INT_MIN && w <= INT_MAX) hex_word = static_cast<int>(w);
        V_TRACE(9, &Vf, "hex_word=%d", hex_word);
    }
}

// Takes the trace arguments (%D, %V, %d, %v) out of argv; the rest close up in
// order. After an argument "--" nothing is one: "rm -- *" must remove a file
// named %D3log. Returns the new count.
int Vtakeargs(int argc, char** argv) {
    int n = 1;
    bool ended = false;
    for (int i = 1; argv && i < argc; ++i) {
        const char* a = argv[i];
        if (a && strcmp(a, Vargsend) == 0) ended = true;
        if (!ended && a && a[0] == Vflgchr && a[1] && strchr("DVdv", a[1])) {
            str_dupscm(&Voptstr, a[2] ? a + 2 : "2", -1, "Voption");
            continue;
        }
        argv[n++] = argv[i];
    }
    return n;
}

}  // namespace

int Vinit(int argc, char** argv) {
    if (!Vout) Vout = stderr;
    if (Vtim0.tv_sec == 0) d_gettod(&Vtim0, &Vtimz);
    if (argc > 0 && argv && argv[0]) {
        progname = argv[0];
        pname = lastfld('/', argv[0]);
        Vfctroot.name = pname;
    }
    if (!Vfcts) {
        Vfcts = &Vfctroot;
        Vf.name = Vfctroot.name;
    }

    static size_t room1 = 0, room2 = 0;
    const size_t need = strlen(pname) + 3;
    Venvar1 = Venvname(Venvar1, &room1, need, "Venvar1");
    if (Venvar1) Venvar2 = Venvname(Venvar2, &room2, need, "Venvar2");
    int n = argc;
    if (Venvar1 && Venvar2) {
        snprintf(Venvar1, need, "D_%s", pname);
        snprintf(Venvar2, need, "V_%s", pname);

        const char* val = d_findenv(Venvar1);
        const char* var = Venvar1;
        if (!val) {
            val = d_findenv(Venvar2);
            var = Venvar2;
        }
        if (val) {
            str_dupscm(&Voptstr, val, -1, "Voption");
            Venvvar = var;
            if (Von(7)) fprintf(Vout, "\"%s\"", Venvvar);
        }
        if (Venvvar && Von(3)) fprintf(Vout, "\"%s\"", Venvvar);

        Vsettings();
        n = Vtakeargs(argc, argv);
        Vtime();
        if (Voptstr.v && Voptstr.l > 0) Vopt(Voptstr.v);
        if (n < argc) argv[n] = nullptr;
    }

    for (int fd = 0; fd <= 2; ++fd) Vnamestd(fd);
    return n < argc ? n : argc;
}

}  // namespace tulk
