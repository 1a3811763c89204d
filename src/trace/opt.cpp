// The trace option string: general and per-letter levels, and the log file.
#include "trace/opt.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "support/errs.h"
#include "support/scope.h"
#include "sys/fdcall.h"
#include "sys/identity.h"
#include "sys/memcall.h"
#include "sys/registry.h"
#include "trace/env.h"
#include "trace/init.h"
#include "trace/progname.h"
#include "trace/time.h"
#include "trace/trace.h"

namespace tulk {

int VoptLvl = 0;
char* Vppath = nullptr;
int mypid = 0;
const char* Vfile = nullptr;
const char V_pkg_date[] = TULK_RELEASE_DATE;

namespace {

// A pattern may use "%" only as "%s" (once), "%d" (once, after any "%s") and "%%".
bool Vpattern_ok(const char* pat) {
    bool s = false, d = false;
    for (const char* c = pat; *c; ++c) {
        if (*c != '%') continue;
        switch (*++c) {
        case '%': break;
        case 's':
            if (s || d) return false;
            s = true;
            break;
        case 'd':
            if (d) return false;
            d = true;
            break;
        default: return false;  // another letter, or "%" at the end
        }
    }
    return true;
}

}  // namespace

int Vpattern(const char* pattern, const char* name, int pid, char* out, int size) {
    if (size <= 0) return -1;
    char pidtext[16];
    snprintf(pidtext, sizeof pidtext, "%d", pid);
    const bool expand = Vpattern_ok(pattern);
    int n = 0;
    auto put = [&](const char* text, size_t len) {
        for (size_t i = 0; i < len && n >= 0; ++i) {
            if (n + 1 >= size) {
                out[n] = '\0';
                n = -1;
                return;
            }
            out[n++] = text[i];
        }
    };
    for (const char* c = pattern; *c && n >= 0; ++c) {
        if (expand && *c == '%') {
            ++c;
            if (*c == 's') put(name, strlen(name));
            else if (*c == 'd') put(pidtext, strlen(pidtext));
            else put(c, 1);
        } else {
            put(c, 1);
        }
    }
    if (n >= 0) out[n] = '\0';
    return n;
}

namespace {

bool Vissep(unsigned char c) { return c != '\0' && strchr("\t\n\f\r ,-:;", c); }

// Every letter still unset (-1) takes the level d, kept within 0 to 9.
void Vfillunset(int d) {
    const signed char v = static_cast<signed char>(d < 0 ? 0 : d > 9 ? 9 : d);
    for (signed char& f : Vflg)
        if (f < 0) f = v;
}

// The trace output f moves off descriptor 0 or 1 to 3 through a fresh stream on 3;
// the stream opened on the low descriptor is released once that one is closed.
// f is the trace output already, so the lines of the move go to the log file.
FILE* Vmoveto3(FILE* f, int fd) {
    if (d_dup2(fd, 3) != 3) return f;  // keeps writing where it was opened
    fflush(f);
    FILE* g = fdopen(3, "a+");
    if (!g) {
        const int e = errno;
        Vout = nullptr;  // the closes below trace, and f is going away
        d_close(3);
        d_fclose(f);
        errno = e;
        return nullptr;
    }
    Vout = g;
    d_close(fd);
    fclose(f);  // its descriptor is already closed; this frees the stream
    return g;
}

// Switches the trace output to the log file at path (opened for appending).
void Vlogfile(const char* path) {
    if (Vout && Vout != stderr) {
        if (Von(3)) {
            fprintf(Vout, "Close log file \"%s\"\n", Vfile ? Vfile : "");
            fprintf(Vout, "Open  log file \"%s\"\n", path);
        }
        // Unset first: the close traces its own line, which must not go to the closed stream.
        FILE* old = Vout;
        Vout = nullptr;
        Vfile = nullptr;
        d_fclose(old);
    }
    FILE* f = d_fopen(path, "a+");
    if (f) {
        if (Von(7) && Vout && stdiofl) fprintf(Vout, m_logf, Vtimp, progname, Vlvl, path);
        Vout = f;
        const int fd = fileno(f);
        if (fd == 0 || fd == 1) f = Vmoveto3(f, fd);
    }
    if (f) {
        const int fd = fileno(f);
        Vfile = Vfilnam(fd, nullptr);
        if (Von(3)) Vpmsg(3, "%s\tDebug level %d file %d=\"%s\"", Vtime(), Vlvl, fd, path);
    } else if (stdiofl) {
        const int e = errno;
        fprintf(stderr, m_access, pname, "write", "debug file", path, VERRARGS(e));
        fputc('\n', stderr);
        fflush(stderr);
    }
    if (Von(2) && Vout) {
        fprintf(Vout, "%s\t+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+ V=%d.\n", Vtimp, Vlvl);
        fflush(Vout);
    }
}

// Reports a bad character with the rest of the string after it, cut short so that
// a long bad string costs at most a line per character.
void Vbadchar(const char* rest) {
    if (strnlen(rest, Vbadshown + 1) <= static_cast<size_t>(Vbadshown))
        fprintf(stderr, "%s: Bad debug string: \"%s\"\n", pname, rest);
    else fprintf(stderr, "%s: Bad debug string: \"%.*s...\"\n", pname, Vbadshown, rest);
}

// p lies within the text of Voptstr: copying it there would read what it overwrites.
bool Vinoptstr(const char* p) { return Voptstr.v && p >= Voptstr.v && p <= Voptstr.v + Voptstr.l; }

}  // namespace

bool Vislog(const struct stat& st) {
    struct stat log;
    return Vout != nullptr && Vout != stderr && ::fstat(fileno(Vout), &log) == 0 && same_file(log, st);
}

int Vopt(const char* p) {
    const ScopeAdd nest(VoptLvl);  // counts the running Vopt calls
    if (VoptLvl > 1) {
        if (Von(2)) Vpmsg(2, "### Vopt(\"%s\" called while Vopt active!!!", Voptstr.v ? Voptstr.v : "");
        return Vlvl;
    }
    Vtimezone = d_findenv("TZ");
    Vtime();

    if (p) {
        if (!Vinoptstr(p)) str_dupscm(&Voptstr, p, -1, "Voption");
    } else {
        if (!Voptstr.v || Voptstr.l == 0) {
            if (Voptstr.m > 0) str_dupscm(&Voptstr, "1", 1, "Voption");
            else Voptstr = {const_cast<char*>("1"), 1, 0, Voptstr.p};
        }
        p = Voptstr.v ? Voptstr.v : "1";
    }

    if (p[0] == '#') {
        const size_t size = strlen(p) + 1 + strlen(pname) + 1 + 18;
        char* path =
            size <= INT_MAX ? static_cast<char*>(d_malloc(static_cast<int>(size), "Vppath")) : nullptr;
        if (!path) return Vlvl;  // nothing parsed, all levels as they were
        mypid = static_cast<int>(getpid());
        Vpattern(p + 1, pname, mypid, path, static_cast<int>(size));
        if (Vppath) d_free(Vppath, "Vppath");
        Vppath = path;
        p = Vppath;
    }

    memset(Vflg, -1, sizeof Vflg);
    const unsigned char* c = reinterpret_cast<const unsigned char*>(p);
    bool general = false;
    while (*c) {
        if (*c < '0' || *c > '9') {
            Vbadchar(reinterpret_cast<const char*>(c));
            ++c;
            continue;
        }
        const int d = *c - '0';
        const unsigned char x = c[1];
        const unsigned char y = x ? c[2] : '\0';
        if (Vissep(y)) {
            Vflg[x] = static_cast<signed char>(d);
            c += 3;
            continue;
        }
        Vlvl = d;
        Vfillunset(d);
        if (x) Vlogfile(reinterpret_cast<const char*>(c + 1));
        general = true;
        break;
    }
    if (!general) Vfillunset(Vlvl);

    // (A log file's descriptor was registered when d_fopen opened it; openfilemax
    // follows the registry's list and is not raised past it here.)
    if (!Vout) {
        Vout = stderr;
        if (Von(4)) fprintf(stderr, "Vout=stderr\n");
    }
    if (Von(3)) {
        fprintf(Vout, "%s\t%s\t%s\n", Vtimy ? Vtimy : "", Vbanner, V_pkg_date);
        fprintf(Vout, "%s\tVlvl=%d\tverbose output file=\"%s\" opt=\"%s\"\n", Vtimy ? Vtimy : "", Vlvl,
                Vfile ? Vfile : "", Voptstr.v ? Voptstr.v : "");
        fflush(Vout);
    }
    return Vlvl;
}

}  // namespace tulk
