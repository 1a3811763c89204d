// Fuzzes the whole command line: the trace arguments Vinit takes out, the
// option pass with its letters, +B strings, "--", words after two dashes and
// the restart on "=name", then the target decision and the operations, on
// names that exist in the scratch directory (made anew for every input).
//
// Input: the arguments, one per line, argv[0] first; each ends at a NUL too.
// An argument that begins with a byte from 1 to 30 begins with the word of
// that number from the table below instead (names of the tree, options,
// operation names), and the rest of the argument follows it; the byte 31 and
// the byte after it name a word from the 31st on. Every argument
// after argv[0] is made a name inside the scratch directory ("/" becomes "_",
// ".." becomes "_."); argv[0] is never a file the run works on, so it stays
// as given.
//
// After the run, the flags, the operation, the program name, the trace option
// string and the packed file arguments must be what the documented rules of
// the command line give for these arguments.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/bpopt.h"
#include "driver/driver.h"
#include "harness.h"
#include "support/path.h"
#include "trace/init.h"
#include "trace/progname.h"
#include "trace/report.h"

namespace {

constexpr const char* words[] = {
    "a",           "b",
    "c",           "d",
    "e",           "l",
    "ld",          "dl",
    "cp",          "mv",
    "rm",          "ln",
    "lc",          "bp",
    "rs",          "bl",
    "tulk",        "CP",
    "MV",          "=",
    "-",           "+",
    "--",          "+B",
    "%D",          "%V",
    "%d",          "%v",
    "-r",          "-i",
    "-f",          "--",
    "--no-",       "--backup",
    "--jobs=",     "--rec",
    "--force",     "--verbose=",
    "-s",          "-p",
    "-n",          "-F",
    "-u",          "--update",
    "--sym",       "--pres",
    "--no-c",      "--verbose",
    "-t",          "-T",
    "-x",          "-d",
    "-v",          "--target-directory=",
    "--target",    "--no-d",
    "--dir",       "--one",
    "-a",          "--arch",
    "--preserve=", "--no-preserve=",
    "mode,",       "links",
    "xattr",       "--reflink=",
    "never",       "--parents",
};
constexpr size_t max_args = 24;

// The tree every input starts from.
void make_tree() {
    using namespace fuzzsup;
    put_file("a", "A\n");
    put_file("b", "B\n");
    put_file("c", "");
    put_dir("d");
    put_file("d/a", "DA\n");
    put_file("d/x", "X\n");
    put_fifo("d/p");
    put_dir("d/s");
    put_file("d/s/y", "Y\n");
    put_dir("e");
    put_link("a", "l");
    put_link("d", "ld");
    put_link("missing", "dl");
}

std::vector<std::string> arguments(const uint8_t* data, size_t size) {
    fuzzsup::Reader in{data, size};
    std::vector<std::string> args;
    while (in.more() && args.size() < max_args) {
        std::string a = in.until('\n');
        a.resize(std::strlen(a.c_str()));  // a C string ends at its first NUL
        const unsigned lead = a.empty() ? 0 : static_cast<unsigned char>(a[0]);
        if (lead == 31 && a.size() > 1)
            a = words[30 + static_cast<unsigned char>(a[1]) % (std::size(words) - 30)] + a.substr(2);
        else if (lead >= 1 && lead < 31) a = words[lead - 1] + a.substr(1);
        args.push_back(args.empty() ? a : fuzzsup::contained(a));
    }
    if (args.empty()) args.emplace_back("tulk");
    return args;
}

// The command line as the README describes it.
struct Expect {
    int opcode = tulk::OP_UNKNOWN;
    uint8_t backupfl = 0, msgs = 1, forced = 0, interact = 0, recurse = 0, symlinks = 0, noclobber = 0,
            preserve = 0, force = 0, nameonly = 0, notarget = 0, rmdirs = 0, onefs = 0, copylinks = 0,
            keepxattr = 0, parents = 0, reflink = 0;
    unsigned keep =
        0;  // mode 1, times 2, owner 4, xattr 8, links 16: -p, -a, --preserve[=LIST], --no-preserve=LIST
    bool missing = false;   // -t or --target-directory without its directory (255)
    bool targeted = false;  // -t DIR given
    std::string targetdir;
    bool answered = false;  // --help or --version
    bool refused = false;   // an option the command does not take, or a word given a value it does not take
    std::vector<std::string>
        given;         // "-x", "+x" or "--word" of each given so far, for the check after an "=name"
    std::string name;  // the program name in the end
    std::string optstr = "1";
    size_t base = 0;  // where the packed file arguments start in argv, less one
    std::vector<std::string> files;
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void select(Expect& x, const std::string& name) {
    struct Row {
        const char* two;
        int code;
    };
    constexpr Row rows[] = {{"BL", tulk::OP_BLNK}, {"BP", tulk::OP_BKUP},   {"CO", tulk::OP_COPY},
                            {"CP", tulk::OP_COPY}, {"LC", tulk::OP_LNCP},   {"LN", tulk::OP_LINK},
                            {"MO", tulk::OP_MOVE}, {"MV", tulk::OP_MOVE},   {"RM", tulk::OP_REMV},
                            {"RS", tulk::OP_REST}, {"TU", tulk::OP_UNKNOWN}};
    const char c0 = name.empty() ? '\0' : name[0];
    const char first = upper(c0), second = name.size() > 1 ? upper(name[1]) : '\0';
    const bool upper_initial = c0 >= 'A' && c0 <= 'Z';
    for (const Row& r : rows)
        if (r.two[0] == first && r.two[1] == second) {
            x.opcode = r.code;
            x.backupfl = upper_initial;
            return;
        }
    // A first letter of the table without its second leaves both alone.
    if (first == '\0' || std::strchr("BCLMRT", first) == nullptr) x.backupfl = upper_initial;
}

// The letters and words each command takes, as the README's table of which
// command takes which option gives them; tulk before its "=name" takes them all.
bool takes(int code, const std::string& option) {
    using namespace tulk;
    struct Row {
        int code;
        const char* letters;
        std::vector<std::string> words;
    };
    const std::vector<std::string> all = {"quiet",  "silent",    "recursive", "one-file-system",
                                          "backup", "no-backup", "progress",  "jobs",
                                          "help",   "version"};
    static const Row rows[] = {
        {OP_COPY,
         "iInpPuvtTad",
         {"force", "interactive", "no-clobber", "no-dereference", "update", "preserve", "no-preserve",
          "archive", "verbose", "target-directory", "no-target-directory", "sync", "reflink", "parents"}},
        {OP_LINK,
         "FiInsSvtT",
         {"force", "interactive", "no-clobber", "no-dereference", "symbolic", "verbose", "target-directory",
          "no-target-directory", "sync"}},
        {OP_LNCP,
         "FiInsSpPuvtTa",
         {"force", "interactive", "no-clobber", "no-dereference", "update", "symbolic", "preserve",
          "no-preserve", "archive", "verbose", "target-directory", "no-target-directory", "sync", "reflink"}},
        {OP_MOVE,
         "iInuvtT",
         {"force", "interactive", "no-clobber", "update", "verbose", "target-directory",
          "no-target-directory", "sync"}},
        {OP_REMV, "iIdv", {"force", "interactive", "dir", "verbose", "sync"}},
        {OP_BLNK, "", {}},
        {OP_BKUP, "v", {"verbose", "sync"}},
        {OP_REST, "pPv", {"preserve", "verbose", "sync"}},
    };
    const bool letter = option.size() == 1;
    if (letter && std::strchr("-frRbBx", option[0]) != nullptr) return true;
    if (!letter && std::find(all.begin(), all.end(), option) != all.end()) return true;
    if (code == OP_UNKNOWN) return letter ? std::strchr("FiInsSpPuvtTda", option[0]) != nullptr : true;
    for (const Row& r : rows)
        if (r.code == code)
            return letter ? std::strchr(r.letters, option[0]) != nullptr
                          : std::find(r.words.begin(), r.words.end(), option) != r.words.end();
    return false;
}

bool links(int code) { return code == tulk::OP_LINK || code == tulk::OP_LNCP; }

// An option as it was given ("-n", "+i", "--update"): taken with its prefix?
// The letters added for the habits of the system's commands take "-" only, and so
// does ln's and lc's -n.
bool takes_given(int code, const std::string& g) {
    if (g.size() > 2 && g[0] == '-' && g[1] == '-') return takes(code, g.substr(2));
    const char letter = g[1];
    if (g[0] == '+' && (std::strchr("uvtTdxa", letter) != nullptr || (letter == 'n' && links(code))))
        return false;
    return takes(code, std::string(1, letter));
}

// -n is ln's and lc's --no-dereference, everyone else's no-clobber; an
// "=name" decides it again for the command it names.
void settle_n(Expect& x) {
    const auto given = [&](const char* g) {
        return std::find(x.given.begin(), x.given.end(), g) != x.given.end();
    };
    const bool letter = given("-n") || given("+n"), d = given("-d"), copy = x.opcode == tulk::OP_COPY;
    x.noclobber = given("--no-clobber") || (letter && !links(x.opcode));
    x.nameonly = (given("--no-dereference") && !copy) || (letter && links(x.opcode));
    // -d is cp's --no-dereference (tulk's too), rm's --dir; -a copies links as links.
    x.copylinks = (d && (copy || x.opcode == tulk::OP_UNKNOWN)) || (given("--no-dereference") && copy) ||
                  given("-a") || given("--archive");
    x.rmdirs = (d && x.opcode == tulk::OP_REMV) || given("--dir");
}

// How the letters of one argument end: all read, the next argument taken as
// -t's directory, or the run's end there.
enum class Read { on, took_next, end };

// What a copy keeps: the flags the copies read from its bits.
void keep(Expect& x, unsigned bits) {
    x.keep = bits;
    x.preserve = (bits & 7) != 0;
    x.keepxattr = (bits & 8) != 0;
}

// A list of what --preserve keeps: its bits, or -1 for a name that is none.
int keep_list(const std::string& list) {
    int bits = 0;
    size_t at = 0;
    for (;;) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        const int b = item == "mode"         ? 1
                      : item == "timestamps" ? 2
                      : item == "ownership"  ? 4
                      : item == "xattr"      ? 8
                      : item == "links"      ? 16
                      : item == "all"        ? 31
                                             : -1;
        if (b < 0) return -1;
        bits |= b;
        if (end == list.size()) return bits;
        at = end + 1;
    }
}

// Reads the letters of one argument; `next` is the one after it (null at the end).
Read letters(Expect& x, bool& more, const std::string& a, const char* next) {
    const char prefix = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string as_given{prefix, a[i]};
        if (a[i] == '\0' || !takes_given(x.opcode, as_given)) {
            x.refused = true;
            return Read::end;
        }
        x.given.push_back(as_given);
        switch (a[i]) {
        case '-': more = false; break;
        case 'B':
        case 'b':
            x.backupfl = prefix == '+';
            if (prefix == '+' && i + 1 < a.size()) return Read::on;  // the rest is a backup option string
            break;
        case 't':
            // -tDIR, or -t DIR: the directory ends the letters.
            if (i + 1 < a.size()) {
                x.targetdir = a.substr(i + 1);
                x.targeted = true;
                return Read::on;
            }
            if (next == nullptr) {
                x.missing = true;
                return Read::end;
            }
            x.targetdir = next;
            x.targeted = true;
            return Read::took_next;
        case 'F': x.forced = true; [[fallthrough]];
        case 'f': x.msgs = false; break;
        case 'i':
        case 'I': x.interact = true; break;
        case 'r':
        case 'R': x.recurse = true; break;
        case 's':
        case 'S': x.symlinks = true; break;
        case 'p':
        case 'P': keep(x, x.keep | 23); break;
        case 'T': x.notarget = true; break;
        case 'a':
            x.recurse = true;
            keep(x, 31);
            break;
        case 'x': x.onefs = true; break;
        default: break;  // n is settled by the command; u and v set nothing checked here
        }
    }
    return Read::on;
}

// The option words and the flag each sets; "backup" and "jobs" take a value.
struct Word {
    const char* word;
    uint8_t Expect::*flag;  // or null
    bool value;             // what it sets the flag to
};
constexpr Word option_words[] = {
    {"force", &Expect::force, true},
    {"quiet", &Expect::msgs, false},
    {"silent", &Expect::msgs, false},
    {"interactive", &Expect::interact, true},
    {"no-clobber", nullptr, false},  // settled with -n
    {"no-dereference", nullptr, false},
    {"update", nullptr, false},
    {"target-directory", nullptr, false},
    {"no-target-directory", &Expect::notarget, true},
    {"dir", nullptr, false},  // settled with -d
    {"archive", &Expect::recurse, true},
    {"no-preserve", nullptr, false},
    {"one-file-system", &Expect::onefs, true},
    {"recursive", &Expect::recurse, true},
    {"symbolic", &Expect::symlinks, true},
    {"preserve", nullptr, false},
    {"backup", &Expect::backupfl, true},
    {"no-backup", &Expect::backupfl, false},
    {"verbose", nullptr, false},
    {"progress", nullptr, false},
    {"sync", nullptr, false},
    {"jobs", nullptr, false},
    {"reflink", nullptr, false},
    {"parents", &Expect::parents, true},
    {"help", nullptr, false},
    {"version", nullptr, false},
};

// Reads one "--word[=value]": a whole word, or a start only one word has;
// `next` is the argument after it (--target-directory DIR).
Read long_option(Expect& x, const std::string& a, const char* next) {
    const std::string given = a.substr(2);
    const size_t eq = given.find('=');
    const std::string word = given.substr(0, eq);
    const Word* found = nullptr;
    int starts = 0;
    for (const Word& w : option_words) {
        if (word.empty() || std::strncmp(w.word, word.c_str(), word.size()) != 0 || !takes(x.opcode, w.word))
            continue;
        if (word == w.word) {
            found = &w;
            starts = 1;
            break;
        }
        found = &w;
        ++starts;
    }
    const std::string name = found != nullptr ? found->word : "";
    const bool takes = name == "backup" || name == "jobs" || name == "target-directory" ||
                       name == "preserve" || name == "no-preserve" || name == "reflink";
    if (found == nullptr || starts > 1 || (eq != std::string::npos && !takes)) {
        x.refused = true;
        return Read::end;
    }
    if (name == "help" || name == "version") {
        x.answered = true;
        return Read::end;
    }
    if (name == "jobs" && eq != std::string::npos) {
        const std::string n = given.substr(eq + 1);
        const bool digits = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
        const long count = digits ? std::strtol(n.c_str(), nullptr, 10) : 0;
        if (count < 1 || count > 64) {
            x.refused = true;
            return Read::end;
        }
    }
    if (name == "reflink") {
        // auto 0, always 1 (also with no value), never 2.
        const std::string when = eq == std::string::npos ? "always" : given.substr(eq + 1);
        x.reflink = when == "auto" ? 0 : when == "always" ? 1 : when == "never" ? 2 : 3;
        if (x.reflink == 3) {
            x.refused = true;
            return Read::end;
        }
    }
    x.given.push_back("--" + name);
    if (found->flag != nullptr) x.*(found->flag) = found->value;
    if (name == "archive") keep(x, 31);
    if (name == "preserve" || name == "no-preserve") {
        const int bits =
            eq == std::string::npos ? (name == "preserve" ? 23 : -1) : keep_list(given.substr(eq + 1));
        if (bits < 0) {
            x.refused = true;
            return Read::end;
        }
        keep(x, name == "preserve" ? x.keep | bits : x.keep & ~static_cast<unsigned>(bits));
    }
    if (name == "target-directory") {
        x.targeted = next != nullptr || eq != std::string::npos;
        if (eq != std::string::npos) {
            x.targetdir = given.substr(eq + 1);
        } else if (next == nullptr) {
            x.missing = true;
            return Read::end;
        } else {
            x.targetdir = next;
            return Read::took_next;
        }
    }
    return Read::on;
}

Expect expect(const std::vector<std::string>& args) {
    Expect x;
    // The trace arguments go first, wherever they stand before "--".
    std::vector<std::string> rest;
    bool ended = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") ended = true;
        if (!ended && a.size() >= 2 && a[0] == '%' && std::strchr("DVdv", a[1]) != nullptr) {
            x.optstr = a.size() > 2 ? a.substr(2) : "2";
            continue;
        }
        rest.push_back(a);
    }
    x.name = tulk::lastfld('/', args[0].c_str());
    bool more = true;
    size_t from = 0;  // rest[from] is the first argument of the pass
    for (;;) {
        select(x, x.name);
        // What was given before an "=name" is for the new command too.
        for (const std::string& g : x.given)
            if (!takes_given(x.opcode, g)) {
                x.refused = true;
                return x;
            }
        settle_n(x);
        x.files.clear();
        bool restart = false;
        for (size_t i = from; i < rest.size() && !restart; ++i) {
            const std::string& a = rest[i];
            const char* next = i + 1 < rest.size() ? rest[i + 1].c_str() : nullptr;
            if (more && a.size() > 2 && a[0] == '-' && a[1] == '-') {
                const Read r = long_option(x, a, next);
                settle_n(x);
                if (r == Read::end) return x;
                if (r == Read::took_next) ++i;
            } else if (more && (a[0] == '+' || a[0] == '-')) {
                const Read r = letters(x, more, a, next);
                settle_n(x);
                if (r == Read::end) return x;
                if (r == Read::took_next) ++i;
            } else if (more && a[0] == '=' && x.files.empty()) {
                x.name = a.substr(1);
                x.base += i - from + 1;
                from = i + 1;
                restart = true;
            } else {
                x.files.push_back(a);
            }
        }
        settle_n(x);
        if (!restart) break;
    }
    return x;
}

void check(const Expect& x, int status) {
    using namespace tulk;
    const auto flag = [&](const char* what, bool want, unsigned got) {
        if (want != (got != 0))
            fuzzsup::fail("cmdline: %s is %u, the command line gives %d", what, got, want);
    };
    flag("backupfl", x.backupfl, backupfl);
    flag("msgs", x.msgs, msgs);
    flag("force", x.force, force);
    flag("Forced", x.forced, Forced);
    flag("interact", x.interact, interact);
    flag("recurse", x.recurse, recurse);
    flag("symlinks", x.symlinks, symlinks);
    flag("noclobber", x.noclobber, noclobber);
    flag("preserve", x.preserve, preserve);
    flag("nameonly", x.nameonly, nameonly);
    flag("notarget", x.notarget, notarget);
    flag("rmdirs", x.rmdirs, rmdirs);
    flag("onefs", x.onefs, onefs);
    flag("copylinks", x.copylinks, copylinks);
    flag("keepxattr", x.keepxattr, keepxattr);
    flag("parents", x.parents, parents);
    if (!x.refused && x.reflink != reflink)
        fuzzsup::fail("cmdline: reflink is %u, the command line gives %u", reflink, x.reflink);
    if (opcode != x.opcode) fuzzsup::fail("cmdline: opcode %d, the command line gives %d", opcode, x.opcode);
    if (x.name != pname)
        fuzzsup::fail("cmdline: program name \"%s\", the command line gives \"%s\"", pname, x.name.c_str());
    if (Voptstr.v == nullptr || x.optstr != Voptstr.v)
        fuzzsup::fail("cmdline: trace option string \"%s\", the command line gives \"%s\"", nz(Voptstr.v),
                      x.optstr.c_str());
    if (x.refused) {
        if (status != 22) fuzzsup::fail("cmdline: a refused option ended with status %d", status);
        return;
    }
    if (x.missing) {
        if (status != -1) fuzzsup::fail("cmdline: -t without its directory ended with status %d", status);
        return;
    }
    if ((targetdir != nullptr) != x.targeted || (targetdir != nullptr && x.targetdir != targetdir))
        fuzzsup::fail("cmdline: target directory \"%s\", the command line gives \"%s\"", nz(targetdir),
                      x.targetdir.c_str());
    if (x.answered) {
        if (status != 0) fuzzsup::fail("cmdline: the help or the version ended with status %d", status);
        return;
    }
    if (x.opcode == OP_UNKNOWN && status != -1) fuzzsup::fail("cmdline: no operation, yet status %d", status);
    // The file arguments, packed in order after the last "=" argument.
    const std::vector<char*>& argv = fuzzsup::last_argv();
    for (size_t i = 0; i <= x.files.size(); ++i) {
        const size_t at = x.base + 1 + i;
        const char* got = at < argv.size() ? argv[at] : nullptr;
        if (i == x.files.size()) {
            if (got != nullptr) fuzzsup::fail("cmdline: file arguments go on past %zu: \"%s\"", i, got);
        } else if (got == nullptr || x.files[i] != got) {
            fuzzsup::fail("cmdline: file argument %zu is \"%s\", the command line gives \"%s\"", i,
                          got ? got : "(none)", x.files[i].c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzsup::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsup::begin_input();
    const std::vector<std::string> args = arguments(data, size);
    make_tree();
    const Expect x = expect(args);
    const int status = fuzzsup::run(args);
    check(x, status);
    fuzzsup::end_input();
    return 0;
}
