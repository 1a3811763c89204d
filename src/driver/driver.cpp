// The command line: the operation from the program name, the option pass, the
// target decision and the dispatch of every file argument.
#include "driver/driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "backup/restore.h"
#include "display/dsp.h"
#include "driver/cp.h"
#include "driver/ln.h"
#include "driver/mv.h"
#include "driver/paths.h"
#include "driver/rm.h"
#include "driver/walk.h"
#include "support/errs.h"
#include "support/path.h"
#include "trace/env.h"
#include "trace/init.h"
#include "trace/progname.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

int opcode = OP_UNKNOWN;
const char* const opname[9] = {"unknown", "COPY", "LINK", "LNCP", "MOVE",
                               "REMV",    "BLNK", "BKUP", "REST"};
const char* const opnm[9] = {"", "cp", "ln", "lc", "mv", "rm", "bl", "bp", "rs"};

uint8_t moreopts = 1;
uint8_t Forced = 0;
uint8_t interact = 0;
uint8_t recurse = 0;
uint8_t symlinks = 0;
uint8_t intodir = 0;

Str dirnam = {};

namespace {

Str target = {};

// The current directory as a target. Writable, because fl writes the
// terminating zero back at the cut length of a record that was never grown.
char dot[] = ".";

// A record that holds a name.
bool named(const Str* tp) { return tp != nullptr && tp->v != nullptr; }

// Fills a target record with an argument's own text; mt copies it on growth.
void point_at(Str* rec, char* name) {
    rec->v = name;
    rec->l = static_cast<int32_t>(std::strlen(name));
    rec->m = 0;
}

// The traced d_lstat follows links like d_stat, so the link itself is asked directly.
bool is_symlink(const char* path) {
    struct stat st = {};
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Reads the option letters of one argument that begins with "+" or "-".
void read_letters(const char* arg) {
    const char prefix = arg[0];
    for (const char* p = arg + 1; *p != '\0'; ++p) {
        switch (*p) {
        case '-':
            moreopts = 0;
            V_TRACE(4, &Vf, "Nor more options.");
            break;
        case 'B':
        case 'b': {
            backupfl = prefix == '+' ? 1 : 0;
            // With "+", the text after the letter is a backup option string
            // and ends the letters of this argument.
            const bool has_string = prefix == '+' && p[1] != '\0';
            if (prefix == '+') {
                V_TRACE(5, &Vf, "Making backups.");
                if (has_string) {
                    V_TRACE(5, &Vf, "There's a backup option \"%s\"", p + 1);
                    bpopt(p + 1);
                }
            }
            V_TRACE(3, &Vf, "Backups %sabled.", backupfl ? "en" : "dis");
            if (has_string) return;
            break;
        }
        case 'F':
            Forced = 1;
            V_TRACE(3, &Vf, "Forced directory link.");
            [[fallthrough]];
        case 'f':
            msgs = 0;
            V_TRACE(3, &Vf, "Forced.");
            break;
        case 'I':
        case 'i':
            interact = 1;
            V_TRACE(3, &Vf, "Interact.");
            break;
        case 'P':
        case 'p':
            preserve = 1;
            V_TRACE(3, &Vf, "Preserve times.");
            break;
        case 'R':
        case 'r':
            recurse = 1;
            V_TRACE(3, &Vf, "Recursive.");
            break;
        case 'S':
        case 's':
            symlinks = 1;
            break;
        default:
            V_TRACE(1, &Vf, "Unknown option \"%s\" ignored.", arg);
            break;
        }
    }
}

// One option pass over av[1..count-1]. File arguments are packed from
// position 1 and count becomes the number of entries kept. Returns the
// position of an "=" argument that restarts the command line, else 0.
int option_pass(char** av, int& count) {
    for (int i = 1; i < count; ++i) V_TRACE(5, &Vf, "Arg %2d: \"%s\"", i, av[i]);
    V_TRACE(5, &Vf, "Run thru args 1-%d to get options ...", count - 1);
    int n = 1;
    for (int i = 1; i < count; ++i) {
        char* arg = av[i];
        V_TRACE(5, &Vf, "Arg %2d: \"%s\"", i, arg);
        if (moreopts && (arg[0] == '+' || arg[0] == '-')) {
            V_TRACE(5, &Vf, "Opt %2d: \"%s\"", i, arg);
            read_letters(arg);
        } else if (moreopts && arg[0] == '=') {
            return i;
        } else {
            V_TRACE(4, &Vf, "File arg \"%s\" ignored in option pass.", arg);
            av[n++] = arg;
        }
    }
    moreopts = 0;
    V_TRACE(5, &Vf, "There are %d args left.", n - 1);
    count = n;
    av[n] = nullptr;
    return 0;
}

// The last argument as a target directory or target file, for codes 1 to 4.
// Returns false when the arguments don't make a command (usage given).
bool target_decision(char** av, int& count) {
    const int k = count - 1;
    char* last = av[count - 1];
    V_TRACE(4, &Vf, "Is the final arg %d \"%s\" a directory?", k, last);
    if (isadir(last) > 0) {
        --count;
        point_at(&dirnam, last);
        intodir = 1;
        V_TRACE(3, &Vf, "Target directory: \"%s\"", dirnam.v);
    } else if (k == 2) {
        V_TRACE(4, &Vf, "Only two args (intodir=%d)", intodir);
        --count;
        point_at(&target, last);
    } else if (isafile(last) > 0) {
        if (Von(2)) Vpmsg(2, "%s: Wrong number of args %d; adding \".\".", pname, k);
        point_at(&dirnam, dot);
        intodir = 1;
    } else {
        if (Von(2)) Vpmsg(2, "%s: Wrong number of args %d; \"%s\" doesn't exist.", pname, k, last);
        usage();
        exitstat = -1;
        return false;
    }
    return true;
}

// Hands every file argument to fl, or to dr for a directory under -r.
void dispatch(char** av, int count) {
    Str* tp = named(&dirnam) ? &dirnam : named(&target) ? &target : nullptr;
    if (tp != nullptr && count > 1)
        V_TRACE(5, &Vf, "tp=" VPTR " [%s] \"%s\"", Vaddr(tp), tp == &dirnam ? "dirnam" : "target",
                tp->v);
    for (int j = 1; j < count; ++j) {
        const char* arg = av[j];
        V_TRACE(5, &Vf, "arg %2d: \"%s\"", j, arg);
        if (keeps_links() && refused(arg)) continue;
        if (recurse && isadir(arg) > 0 && !(keeps_links() && is_symlink(arg))) {
            V_TRACE(4, &Vf, "Recurse thru directory \"%s\"", arg);
            dr(arg, opcode <= OP_MOVE ? tp : nullptr);
        } else {
            fl(arg, tp);
            V_TRACE(5, &Vf, "arg %2d: \"%s\" done.", j, arg);
        }
    }
}

int finish() {
    V_TRACE(3, &Vf, "Exit with status %d.", exitstat);
    return exitstat;
}

// One row of the name table: the first two letters (upper case) and the code.
struct NameRow {
    char first;
    char second;
    int code;
};
constexpr NameRow name_table[] = {
    {'B', 'L', OP_BLNK}, {'B', 'P', OP_BKUP}, {'C', 'O', OP_COPY}, {'C', 'P', OP_COPY},
    {'L', 'C', OP_LNCP}, {'L', 'N', OP_LINK}, {'M', 'O', OP_MOVE}, {'M', 'V', OP_MOVE},
    {'R', 'M', OP_REMV}, {'R', 'S', OP_REST}, {'T', 'U', OP_UNKNOWN},
};

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

const char* tpname(const Str* tp) { return named(tp) ? tp->v : ""; }

Entry target_of(const Str* tp, int tdir) {
    return tdir == AT_FDCWD ? cwd_entry(tp->v) : Entry{tdir, lastfld('/', tp->v), tp->v};
}

bool no_target(const Vframe* f, const Str* tp) {
    if (named(tp)) return false;
    V_TRACE(2, f, "### Called with null target tp=" VPTR " tp->v=" VPTR, Vaddr(tp),
            Vaddr(tp ? tp->v : nullptr));
    return true;
}

int pn(const char* name) {
    Frame f("pn");
    if (name == nullptr) name = "";
    const char c0 = name[0];
    const char first = upper(c0);
    const char second = c0 != '\0' ? upper(name[1]) : '\0';

    auto set_backupfl = [&] {
        backupfl = c0 >= 'A' && c0 <= 'Z' ? 1 : 0;
        V_TRACE(3, &f, "Backup flag %s from c='%c' name=%s", backupfl ? "on" : "off",
                dsp(static_cast<unsigned char>(c0)), shown(name));
    };

    const NameRow* row = nullptr;
    for (const NameRow& r : name_table)
        if (r.first == first && r.second == second) row = &r;
    if (row != nullptr) {
        opcode = row->code;
        set_backupfl();
    } else if (first == '\0' || std::strchr("BCLMRT", first) == nullptr) {
        // A name outside the table's first letters still sets the backup flag.
        set_backupfl();
    }
    V_TRACE(3, &f, "opcode=%d=%s from \"%s\"", opcode, opname[opcode], name);
    return 0;
}

void usage() {
    Frame f("usage");
    if (opcode >= OP_COPY && opcode <= OP_MOVE) {
        std::fprintf(stderr, "Usage: %s [options] file1 file2\n", pname);
        std::fprintf(stderr, "   or: %s [options] file... dir\n", pname);
    } else if (opcode == OP_REMV) {
        std::fprintf(stderr, "Usage: %s [options] file...\n", pname);
    } else {
        std::fprintf(stderr, "%s: Known names are", pname);
        for (int i = 1; i <= 8; ++i) std::fprintf(stderr, " %s", opnm[i]);
        std::fprintf(stderr, " or in upper case.\n");
    }
}

int fl(const char* file, Str* tp) { return fl(cwd_entry(file), tp, AT_FDCWD); }

int fl(const Entry& e, Str* tp, int tdir) {
    Frame f("fl");
    const char* file = e.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", file, Vaddr(tp), tpname(tp));
    const int32_t l = tp != nullptr ? tp->l : 0;
    switch (opcode) {
    case OP_COPY: cp_file(e, tp, tdir, 1); break;
    case OP_LINK: ln(e, tp, tdir); break;
    case OP_LNCP: lc(e, tp, tdir, 1); break;
    case OP_MOVE: mv(e, tp, tdir); break;
    case OP_REMV: rm(e); break;
    case OP_BLNK: bl(file); break;
    case OP_BKUP:
        // The backup is the whole job here, so its failure is the run's failure.
        backup_reported(e);
        break;
    case OP_REST: {
        // rs cuts a backup decoration off its argument in place: give it a copy.
        std::string name(file);
        rs(e, name.data());
        break;
    }
    default: V_TRACE(2, &f, "### Unknown opcode %d.", opcode); break;
    }
    if (named(tp)) {
        V_TRACE(5, &f, "Cut \"%s\" from %d to %d bytes.", tp->v, tp->l, l);
        tp->l = l;
        tp->v[l] = '\0';
        V_TRACE(5, &f, "Got \"%s\"", tp->v);
    }
    return 0;
}

int bl(const char* file) {
    Frame f("bl");
    V_TRACE(6, &f, "Called \"%s\"", file);
    V_TRACE(1, &f, "### Not implemented yet ***");
    return 0;
}

int tulk_main(int argc, char** argv) {
    int count = Vinit(argc, argv);
    if (const char* b = d_getenv("BACKUP")) bpopt(b);

    // Operation and options; an "=" argument starts both again under a new name.
    char** av = argv;
    for (;;) {
        V_TRACE(4, &Vf, "Get operation from pname=\"%s\"", pname);
        pn(pname);
        if (count < 1) break;
        const int at = option_pass(av, count);
        if (at == 0) break;
        av += at;
        count -= at;
        ++av[0];
        pname = av[0];
        V_TRACE(2, &Vf, "Command is %s ...", shown(pname));
    }

    if (opcode == OP_UNKNOWN) {
        V_TRACE(1, &Vf, "can't determine operation from pname=\"%s\"", pname);
        exitstat = -1;
        return finish();
    }
    V_TRACE(5, &Vf, "Operation: %d=%s=%s.", opcode, opnm[opcode], opname[opcode]);

    if (opcode <= OP_MOVE && !target_decision(av, count)) return finish();
    V_TRACE(4, &Vf, "The intodir flag is %s.", intodir ? "on" : "off");
    V_TRACE(5, &Vf, "Run thru args 1-%d to get files ...", count - 1);

    dispatch(av, count);
    return finish();
}

} // namespace tulk
