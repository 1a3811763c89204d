// The command line: the operation from the program name, the option pass, the
// target decision and the dispatch of every file argument.
#include "driver/driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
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
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

int opcode = OP_UNKNOWN;
const char* const opname[9] = {"unknown", "COPY", "LINK", "LNCP", "MOVE",
                               "REMV",    "BLNK", "BKUP", "REST"};
const char* const opnm[9] = {"", "cp", "ln", "lc", "mv", "rm", "bl", "bp", "rs"};

Str dirnam = {};
Str target = {};

namespace {

// Where the README is installed; the build gives it from the install layout.
#ifndef TULK_DOCDIR
#define TULK_DOCDIR "/usr/local/share/doc/tulk"
#endif
constexpr char docdir[] = TULK_DOCDIR;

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

int finish() {
    V_TRACE(3, &Vf, "Exit with status %d.", exitstat);
    return exitstat;
}

// What an option does.
enum class Act : uint8_t {
    end_opts, backup_on, backup_off, forced_link, forced, interact, noclobber, preserve, recurse,
    symlinks, help, version,
};

// One option: the letters that select it (after the prefix it needs, or either
// prefix when that is 0) or its whole word, how the help shows it, and the flag
// it sets.
struct OptionRow {
    const char* letters;  // "" for an option that is a whole word
    char prefix;          // '+' or '-' when only that prefix selects the row, else 0
    const char* word;     // "--help", or null for a letter option
    const char* forms;    // the option's forms as the help lists them
    const char* text;     // what the help says it does
    Act act;
    uint8_t* flag;        // the option flag it sets (support/options.h), or null
    uint8_t value;        // ... to this
};

// The one list of options: the option pass, the usage and the help all read it.
constexpr OptionRow option_table[] = {
    {"f", 0, nullptr, "-f", "forced: no messages at the default trace level", Act::forced, &msgs, 0},
    {"F", 0, nullptr, "-F", "as -f, and ln and lc link directories too", Act::forced_link, &Forced, 1},
    {"iI", 0, nullptr, "-i, -I, +i", "ask before overwriting an existing file (answer on standard input)",
     Act::interact, &interact, 1},
    {"n", 0, nullptr, "-n", "never overwrite an existing target; wins over -i and over backups",
     Act::noclobber, &noclobber, 1},
    {"rR", 0, nullptr, "-r, -R", "recurse into directory arguments", Act::recurse, &recurse, 1},
    {"sS", 0, nullptr, "-s, -S", "ln and lc make symbolic links", Act::symlinks, &symlinks, 1},
    {"pP", 0, nullptr, "-p, -P", "keep mode, times and owner on the copy (cp, lc, rs; cp -r directories too)",
     Act::preserve, &preserve, 1},
    {"Bb", '+', nullptr, "+B[string]",
     "backups on (+b too); a string sets their count, style and suffix, as BACKUP does", Act::backup_on,
     &backupfl, 1},
    {"Bb", '-', nullptr, "-B, -b", "backups off", Act::backup_off, &backupfl, 0},
    {"-", 0, nullptr, "--",
     "end of options: every later argument is a file, even one like -x, =name or %D3",
     Act::end_opts, &moreopts, 0},
    {"", 0, "--help", "--help", "write this help and exit", Act::help, nullptr, 0},
    {"", 0, "--version", "--version", "write the release and its date and exit", Act::version, nullptr, 0},
};

// The row of an option letter after the prefix "+" or "-", or null.
const OptionRow* letter_row(char prefix, char letter) {
    for (const OptionRow& r : option_table)
        if (std::strchr(r.letters, letter) != nullptr && (r.prefix == 0 || r.prefix == prefix)) return &r;
    return nullptr;
}

// The row of a whole-word option ("--help"), or null.
const OptionRow* word_row(const char* arg) {
    for (const OptionRow& r : option_table)
        if (r.word != nullptr && std::strcmp(r.word, arg) == 0) return &r;
    return nullptr;
}

// Reads the option letters of one argument that begins with "+" or "-".
void read_letters(const char* arg) {
    const char prefix = arg[0];
    for (const char* p = arg + 1; *p != '\0'; ++p) {
        const OptionRow* row = letter_row(prefix, *p);
        if (row == nullptr) {
            V_TRACE(1, &Vf, "Unknown option \"%s\" ignored.", arg);
            continue;
        }
        if (row->flag != nullptr) *row->flag = row->value;
        switch (row->act) {
        case Act::end_opts: V_TRACE(4, &Vf, "Nor more options."); break;
        case Act::backup_on: {
            V_TRACE(5, &Vf, "Making backups.");
            // The text after the letter is a backup option string and ends the letters.
            const bool has_string = p[1] != '\0';
            if (has_string) {
                V_TRACE(5, &Vf, "There's a backup option \"%s\"", p + 1);
                bpopt(p + 1);
            }
            V_TRACE(3, &Vf, "Backups %sabled.", "en");
            if (has_string) return;
            break;
        }
        case Act::backup_off: V_TRACE(3, &Vf, "Backups %sabled.", "dis"); break;
        case Act::forced_link:
            V_TRACE(3, &Vf, "Forced directory link.");
            msgs = 0;  // and everything that -f does
            V_TRACE(3, &Vf, "Forced.");
            break;
        case Act::forced: V_TRACE(3, &Vf, "Forced."); break;
        case Act::interact: V_TRACE(3, &Vf, "Interact."); break;
        case Act::noclobber: V_TRACE(3, &Vf, "No clobber."); break;
        case Act::preserve: V_TRACE(3, &Vf, "Preserve times."); break;
        case Act::recurse: V_TRACE(3, &Vf, "Recursive."); break;
        case Act::symlinks: break;
        case Act::help:
        case Act::version: break; // whole words only, never letters
        }
    }
}

// How an option pass ended: all arguments read, an "=" argument to restart at,
// or a request for the help or the version.
enum class PassEnd : uint8_t { files, restart, help, version };
struct PassResult {
    PassEnd end;
    int at;  // the position of the "=" argument for a restart
};

// One option pass over av[1..count-1]. File arguments are packed from
// position 1 and count becomes the number of entries kept.
PassResult option_pass(char** av, int& count) {
    for (int i = 1; i < count; ++i) V_TRACE(5, &Vf, "Arg %2d: \"%s\"", i, av[i]);
    V_TRACE(5, &Vf, "Run thru args 1-%d to get options ...", count - 1);
    int n = 1;
    for (int i = 1; i < count; ++i) {
        char* arg = av[i];
        V_TRACE(5, &Vf, "Arg %2d: \"%s\"", i, arg);
        if (moreopts && arg[0] == '-' && arg[1] == '-' && arg[2] != '\0') {
            // A word after "--" is one option, never a run of letters: --force is no -r.
            V_TRACE(5, &Vf, "Opt %2d: \"%s\"", i, arg);
            const OptionRow* row = word_row(arg);
            if (row != nullptr && row->act == Act::help) return {PassEnd::help, i};
            if (row != nullptr && row->act == Act::version) return {PassEnd::version, i};
            V_TRACE(1, &Vf, "Unknown option \"%s\" ignored.", arg);
        } else if (moreopts && (arg[0] == '+' || arg[0] == '-')) {
            V_TRACE(5, &Vf, "Opt %2d: \"%s\"", i, arg);
            read_letters(arg);
        } else if (moreopts && arg[0] == '=' && n == 1) {
            // Only before the first file: after one, "=name" is a file's name.
            return {PassEnd::restart, i};
        } else {
            V_TRACE(4, &Vf, "File arg \"%s\" ignored in option pass.", arg);
            av[n++] = arg;
        }
    }
    moreopts = 0;
    V_TRACE(5, &Vf, "There are %d args left.", n - 1);
    count = n;
    av[n] = nullptr;
    return {PassEnd::files, 0};
}

// The usage lines of the current operation (without the option list).
void usage_lines(FILE* out, int code) {
    if (code >= OP_COPY && code <= OP_MOVE) {
        std::fprintf(out, "Usage: %s [options] file1 file2\n", pname);
        std::fprintf(out, "   or: %s [options] file... dir\n", pname);
    } else if (code == OP_REMV) {
        std::fprintf(out, "Usage: %s [options] file...\n", pname);
    } else {
        std::fprintf(out, "%s: Known names are", pname);
        for (int i = 1; i <= 8; ++i) std::fprintf(out, " %s", opnm[i]);
        std::fprintf(out, " or in upper case.\n");
    }
}

// One line of a help section: its name in a column of the given width, then its text.
struct HelpRow {
    const char* name;
    const char* text;
};

constexpr HelpRow env_rows[] = {
    {"BACKUP", "backup option string: count, style (- . * ; #) and suffix"},
    {"D_name, V_name", "trace option string of the program started as name (D_ wins)"},
    {"TZ", "trace time stamps in local time (else UTC)"},
    {"HEX_FMT", "hex dump layout: 1 one line, 2 two lines, 3 three lines (default)"},
    {"HEX_WORD", "hex dump group size (default 8, 0 for none)"},
    {"VBS_SIZE", "read and kept for the trace package's users"},
    {"VBS_GLOBAL_LOCK", "read and kept for the trace package's users"},
};

constexpr HelpRow trace_rows[] = {
    {"%D, %V, %d, %v", "followed by a trace option string (%v alone: 2), anywhere before --"},
};

constexpr HelpRow status_rows[] = {
    {"0", "nothing failed; else the errno of the last failure, most often:"},
    {"2", "a missing file"},
    {"13", "permission denied"},
    {"17", "a move would overwrite what this run just moved there; a dangling link as a copy's target"},
    {"21", "a directory where a file is needed"},
    {"22", "invalid: a walk into itself, the log file as source or target, a refused \".\", "
           "\"..\" or \"/\""},
    {"30", "a read-only file system"},
    {"39", "a directory a walk could not empty"},
    {"40", "a loop of symbolic links; a directory swapped for a link while a walk ran"},
    {"116", "a directory replaced by another one while a walk ran"},
    {"255", "a wrong number of arguments or an unknown operation"},
};

template <std::size_t N>
void help_section(FILE* out, const char* title, const HelpRow (&rows)[N], int width) {
    std::fprintf(out, "\n%s\n", title);
    for (const HelpRow& r : rows) std::fprintf(out, "  %-*s%s\n", width, r.name, r.text);
}

// The help on standard output. Its option lines come from the option table.
void write_help() {
    // bl, bp and rs take their files as rm does.
    usage_lines(stdout, opcode >= OP_BLNK ? OP_REMV : opcode);
    std::fprintf(stdout, "\nOptions:\n");
    for (const OptionRow& r : option_table) std::fprintf(stdout, "  %-14s%s\n", r.forms, r.text);
    help_section(stdout, "Environment:", env_rows, 17);
    help_section(stdout, "Trace arguments:", trace_rows, 16);
    help_section(stdout, "Exit status:", status_rows, 5);
    std::fprintf(stdout, "\nMore in the README in %s, and in man tulk.\n", docdir);
}

// The help or the version, instead of any work. A failed write shows in the status.
int answer(PassEnd what) {
    errno = 0;
    if (what == PassEnd::help) write_help();
    else std::fprintf(stdout, "tulk %.*s\nLicense: MIT\n", static_cast<int>(Vrelease.size()),
                      Vrelease.data());
    exitstat = 0;  // the answer is the whole run
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        V_FAIL(by_msgs, errno != 0 ? errno : EIO, "Can't write the %s to standard output",
               what == PassEnd::help ? "help" : "version");
    return finish();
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

// bp -r, rs -r and bl -r: every entry goes to the dispatcher; the operations
// that change the tree never walk through a link.
class FileWalk : public WalkOps {
public:
    explicit FileWalk(bool keeps_links) : keeps_links_(keeps_links) {}
    bool keeps_links() const override { return keeps_links_; }
    void entry(const Entry& e, Str* tp, int tdir) override { fl(e, tp, tdir); }

private:
    bool keeps_links_;
};

// What the current operation does in a walk.
WalkOps& walk_ops() {
    static TreeWalk copies(copy_keeps(in_place));
    static TreeWalk links(0);
    static MoveWalk moves;
    static RemoveWalk removals;
    static FileWalk changes(true), others(false);
    switch (opcode) {
    case OP_COPY: return copies;
    case OP_LINK:
    case OP_LNCP: return links;
    case OP_MOVE: return moves;
    case OP_REMV: return removals;
    case OP_BKUP:
    case OP_REST: return changes;
    default: return others;
    }
}

// Hands every file argument to fl, or to dr for a directory under -r.
void dispatch(char** av, int count) {
    WalkOps& ops = walk_ops();
    Str* tp = named(&dirnam) ? &dirnam : named(&target) ? &target : nullptr;
    if (tp != nullptr && count > 1)
        V_TRACE(5, &Vf, "tp=" VPTR " [%s] \"%s\"", Vaddr(tp), tp == &dirnam ? "dirnam" : "target",
                tp->v);
    for (int j = 1; j < count; ++j) {
        const char* arg = av[j];
        V_TRACE(5, &Vf, "arg %2d: \"%s\"", j, arg);
        if (ops.keeps_links() && refused(arg)) continue;
        if (recurse && isadir(arg) > 0 && !(ops.keeps_links() && is_symlink(arg))) {
            V_TRACE(4, &Vf, "Recurse thru directory \"%s\"", arg);
            dr(arg, opcode <= OP_MOVE ? tp : nullptr, ops);
        } else {
            fl(arg, tp);
            V_TRACE(5, &Vf, "arg %2d: \"%s\" done.", j, arg);
        }
    }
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

bool no_target(const Vframe* f, const Request& r) {
    if (r.has_target()) return false;
    V_TRACE(2, f, "### Called with null target tp=" VPTR " tp->v=" VPTR, Vaddr(r.record),
            Vaddr(r.record != nullptr ? static_cast<const Str*>(r.record)->v : nullptr));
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
    usage_lines(stderr, opcode);
    // Each option by its first form: "-i, -I, +i" is -i.
    std::fprintf(stderr, "Options:");
    for (const OptionRow& r : option_table)
        std::fprintf(stderr, " %.*s", static_cast<int>(std::strcspn(r.forms, ",")), r.forms);
    std::fprintf(stderr, "\n");
}

int fl(const char* file, Str* tp) { return fl(cwd_entry(file), tp, AT_FDCWD); }

namespace {

// The work of one file for the operation of the current code.
Outcome operate(const Vframe& f, const Request& r) {
    switch (opcode) {
    case OP_COPY: return cp(r);
    case OP_LINK: return ln(r);
    case OP_LNCP: return lc(r);
    case OP_MOVE: return mv(r);
    case OP_REMV: return rm(r.src);
    case OP_BLNK: bl(r.src.path); return done();
    // The backup is the whole job here, so its failure is the run's failure.
    case OP_BKUP: return backup_away(r.src) < 0 ? failed(errno) : done();
    case OP_REST: {
        // rs cuts a backup decoration off its argument in place: give it a copy.
        std::string name(r.src.path);
        return rs(r.src, name.data());
    }
    default: V_TRACE(2, &f, "### Unknown opcode %d.", opcode); return done();
    }
}

} // namespace

int fl(const Entry& e, Str* tp, int tdir, Later* later) {
    Frame f("fl");
    const char* file = e.path;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", file, Vaddr(tp), tpname(tp));
    const int32_t l = tp != nullptr ? tp->l : 0;
    // The target, built once: into a target directory the source's last field
    // is appended to the record, which is cut back below for the next file.
    Request r{e, {AT_FDCWD, nullptr, nullptr}, tp, tpname(tp), later};
    if (named(tp) && opcode >= OP_COPY && opcode <= OP_MOVE) {
        if (intodir && mt(file, tp) < 0) record(failed(errno));  // the operation goes on with the bare name
        r.dst = tdir == AT_FDCWD || !intodir ? cwd_entry(tp->v) : Entry{tdir, lastfld('/', tp->v), tp->v};
        r.tp = std::string_view(tp->v, static_cast<size_t>(l));
    }
    record(operate(f, r));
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
        const PassResult pass = option_pass(av, count);
        if (pass.end == PassEnd::help || pass.end == PassEnd::version) return answer(pass.end);
        if (pass.end == PassEnd::files) break;
        av += pass.at;
        count -= pass.at;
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
