// The options of the command line: one table, read by the option pass, the
// usage and the help alike.
#include "driver/options.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "backup/bpopt.h"
#include "display/shown.h"
#include "driver/driver.h"
#include "support/options.h"
#include "sys/meta.h"
#include "trace/progname.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// Where the README is installed; the build gives it from the install layout.
#ifndef TULK_DOCDIR
#define TULK_DOCDIR "/usr/local/share/doc/tulk"
#endif
constexpr char docdir[] = TULK_DOCDIR;

// The operations that take an option: the option pass refuses it elsewhere,
// and the help of each name lists it only where it is taken.
constexpr unsigned op(int code) { return 1u << code; }
constexpr unsigned any_op = op(OP_COPY) | op(OP_LINK) | op(OP_LNCP) | op(OP_MOVE) | op(OP_REMV) |
                            op(OP_BLNK) | op(OP_BKUP) | op(OP_REST);
constexpr unsigned with_target = op(OP_COPY) | op(OP_LINK) | op(OP_LNCP) | op(OP_MOVE);
constexpr unsigned copies = op(OP_COPY) | op(OP_LNCP) | op(OP_MOVE);
constexpr unsigned links = op(OP_LINK) | op(OP_LNCP);
constexpr unsigned changes = with_target | op(OP_REMV) | op(OP_BKUP) | op(OP_REST);

// What an option does besides setting its flag.
enum class Act : uint8_t {
    none,
    end_opts,
    backup_on,
    backup_off,
    forced_link,
    jobs,
    target_dir,
    archive,
    preserve_list,
    no_preserve,
    reflink,
    help,
    version
};

// One option: the letters that select it (after the prefix it needs, or either
// prefix when that is 0) and its word, how the help shows it, the flag it sets
// and the trace line that says so.
struct OptionRow {
    const char* letters;  // "" for an option that is a word alone
    char prefix;          // '+' or '-' when only that prefix selects the letters, else 0
    const char* word;     // its word without the dashes ("recursive"), or null
    bool takes_value;     // the word may be followed by "=value" (--backup=STRING)
    const char* forms;    // the forms the help lists; null: listed in another row
    const char* text;     // what the help says it does
    unsigned ops;         // the operations that take it
    Act act;
    uint8_t* flag;     // the option flag it sets (support/options.h), or null
    uint8_t value;     // ... to this
    const char* said;  // the trace line that says it was given, or null
    int said_at;       // ... at this level
    // A run given it may hand a walk's entries to the workers: the lean way
    // does for each what the option asks, on any thread. Else (an option that
    // asks in order, or one the lean way does not know) the run is walked by
    // one thread, every entry the full way.
    bool on_workers = false;
};

constexpr OptionRow option_table[] = {
    {"f", 0, "quiet", false, "-f, --quiet, --silent", "no messages at the default trace level", any_op,
     Act::none, &msgs, 0, "Forced.", 3, true},
    {"", 0, "silent", false, nullptr, nullptr, any_op, Act::none, &msgs, 0, "Forced.", 3, true},
    {"", 0, "force", false, "--force",
     "rm: a missing name is no failure; rm, mv: never ask; cp: a target that can't be opened is replaced "
     "by the copy; ln, lc: an existing target (no directory) is replaced by the link, its name never "
     "missing",
     with_target | op(OP_REMV), Act::none, &force, 1, "Force.", 3, true},
    {"F", 0, nullptr, false, "-F", "as -f, and link directories too", links, Act::forced_link, &Forced, 1,
     "Forced directory link.", 3, true},
    {"iI", 0, "interactive", false, "-i, -I, --interactive",
     "ask before overwriting or removing a file (the answer on standard input)", with_target | op(OP_REMV),
     Act::none, &interact, 1, "Interact.", 3},
    {"n", 0, "no-clobber", false, "-n, --no-clobber",
     "never overwrite an existing target; wins over -i and over backups", op(OP_COPY) | op(OP_MOVE),
     Act::none, &noclobber, 1, "No clobber.", 3, true},
    // ln's and lc's -n is --no-dereference: their no-clobber is the word alone.
    {"", 0, "no-clobber", false, "--no-clobber", "never replace an existing target; wins over -i and backups",
     links, Act::none, &noclobber, 1, "No clobber.", 3, true},
    {"n", '-', "no-dereference", false, "-n, --no-dereference",
     "a target that is a symbolic link to a directory is the name itself, not a directory to enter", links,
     Act::none, &nameonly, 1, "Target links are names.", 3, true},
    {"u", '-', "update", false, "-u, --update",
     "leave a target alone that is not older than its source (modification time, then size)", copies,
     Act::none, &update, 1, "Update.", 3, true},
    {"rR", 0, "recursive", false, "-r, -R, --recursive", "walk directory arguments and all below them",
     any_op, Act::none, &recurse, 1, "Recursive.", 3, true},
    {"t", '-', "target-directory", true, "-t, --target-directory=DIR",
     "every file argument goes into the directory DIR (-t DIR, -tDIR)", with_target, Act::target_dir, nullptr,
     0, nullptr, 0, true},
    {"T", '-', "no-target-directory", false, "-T, --no-target-directory",
     "the second of exactly two files is the target itself, even a directory", with_target, Act::none,
     &notarget, 1, "No target directory.", 3, true},
    {"a", '-', "archive", false, "-a, --archive",
     "as -r -p -d, and extended attributes kept: links copied as links, hard links kept, mode, owner and "
     "times",
     op(OP_COPY) | op(OP_LNCP), Act::archive, &copylinks, 1, "Archive.", 3},
    {"d", '-', "no-dereference", false, "-d, --no-dereference",
     "copy symbolic links as links (given or met in a walk), and keep hard links", op(OP_COPY), Act::none,
     &copylinks, 1, "Links as links.", 3},
    {"d", '-', "dir", false, "-d, --dir", "remove empty directories too (a directory with entries fails)",
     op(OP_REMV), Act::none, &rmdirs, 1, "Empty directories.", 3, true},
    {"x", '-', "one-file-system", false, "-x, --one-file-system",
     "a walk never enters a directory on another file system than its argument", any_op, Act::none, &onefs, 1,
     "One file system.", 3, true},
    {"sS", 0, "symbolic", false, "-s, -S, --symbolic", "make symbolic links", links, Act::none, &symlinks, 1,
     nullptr, 0, true},
    {"pP", 0, "preserve", true, "-p, -P, --preserve[=LIST]",
     "keep mode, times and owner on the copy (with -r: of directories too, and hard links); LIST: what of "
     "mode, ownership, timestamps, links, xattr, all",
     op(OP_COPY) | op(OP_LNCP) | op(OP_REST), Act::preserve_list, &preserve, 1, "Preserve times.", 3, true},
    {"", 0, "no-preserve", true, "--no-preserve=LIST", "keep none of LIST, as --preserve names them",
     op(OP_COPY) | op(OP_LNCP), Act::no_preserve, nullptr, 0, nullptr, 0, true},
    {"", 0, "reflink", true, "--reflink[=WHEN]",
     "WHEN the copy shares the source's blocks: auto (where the file system does so at once, the default), "
     "always (else that file's copy fails; --reflink alone), never (every byte read and written anew)",
     op(OP_COPY) | op(OP_LNCP), Act::reflink, nullptr, 0, nullptr, 0, true},
    {"", 0, "parents", false, "--parents",
     "each source goes below the directory by its whole path (a/b/f: dir/a/b/f), the directories of the "
     "path made as they are needed; a leading \"/\" is dropped, a \"..\" in it refused",
     op(OP_COPY), Act::none, &parents, 1, "Parents.", 3, true},
    {"Bb", '+', "backup", true, "+B[STRING], --backup[=STRING]",
     "backups on; STRING sets their count, style and suffix, as BACKUP does", any_op, Act::backup_on,
     &backupfl, 1, nullptr, 0},
    {"Bb", '-', "no-backup", false, "-b, --no-backup", "backups off", any_op, Act::backup_off, &backupfl, 0,
     nullptr, 0, true},
    {"v", '-', "verbose", false, "-v, --verbose",
     "say what is done, one line for each file on standard output", changes, Act::none, &verbose, 1,
     "Verbose.", 3, true},
    {"", 0, "progress", false, "--progress",
     "show how far a long copy or walk has come, on a terminal's standard error", any_op, Act::none,
     &progress, 1, "Progress.", 3, true},
    {"", 0, "sync", false, "--sync",
     "put every file written and every directory changed on stable storage before the run ends", changes,
     Act::none, &sync_all, 1, "Sync.", 3, true},
    {"", 0, "jobs", true, "--jobs[=N]",
     "with -r: spread the work over N workers (without N: one for each processor, at most 8)", any_op,
     Act::jobs, nullptr, 0, nullptr, 0, true},
    {"-", 0, nullptr, false, "--", "end of options: later arguments are files, even -x, =name or %D3", any_op,
     Act::end_opts, &moreopts, 0, "Nor more options.", 4, true},
    {"", 0, "help", false, "--help", "show this help and exit", any_op, Act::help, nullptr, 0, nullptr, 0,
     true},
    {"", 0, "version", false, "--version", "show the name, version and licence and exit", any_op,
     Act::version, nullptr, 0, nullptr, 0, true},
};

// Whether the current operation takes the option (tulk itself, before an "=name", takes them all).
bool taken(const OptionRow& r) { return opcode == OP_UNKNOWN || (r.ops & op(opcode)) != 0; }

// The row of an option letter after the prefix "+" or "-" that the current
// operation takes, or null.
const OptionRow* letter_row(char prefix, char letter) {
    for (const OptionRow& r : option_table)
        if (std::strchr(r.letters, letter) != nullptr && (r.prefix == 0 || r.prefix == prefix) && taken(r))
            return &r;
    return nullptr;
}

// The workers --jobs gives without a number: one for each processor, at most 8.
int processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 8 ? 8 : static_cast<int>(n);
}

// A number of workers: 1 to 64.
bool workers_count(const char* value) {
    if (value == nullptr) return true;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    return *value >= '0' && *value <= '9' && *end == '\0' && n >= 1 && n <= 64;
}

// The bits of a list of what a copy keeps ("mode,timestamps"), or -1 where a
// name in it is none of mode, ownership, timestamps, links, xattr, all.
int keep_list(const char* list) {
    struct Name {
        const char* name;
        int bits;
    };
    constexpr Name names[] = {{"mode", keep_mode},   {"ownership", keep_owner}, {"timestamps", keep_times},
                              {"links", keep_links}, {"xattr", keep_xattrs},    {"all", 31}};
    int bits = 0;
    for (std::string_view rest(list);;) {
        const std::string_view item = rest.substr(0, rest.find(','));
        const Name* n =
            std::find_if(std::begin(names), std::end(names), [&](const Name& m) { return item == m.name; });
        if (n == std::end(names)) return -1;
        bits |= n->bits;
        if (item.size() == rest.size()) return bits;
        rest.remove_prefix(item.size() + 1);
    }
}

// The --reflink value: auto, always, never; none is always. -1: none of them.
int reflink_value(const char* value) {
    if (value == nullptr || std::strcmp(value, "always") == 0) return reflink_always;
    if (std::strcmp(value, "auto") == 0) return reflink_auto;
    if (std::strcmp(value, "never") == 0) return reflink_never;
    return -1;
}

// The flags the copies read, from what is kept.
void settle_keep() {
    preserve = (keepbits & (keep_mode | keep_times | keep_owner)) != 0;
    keepxattr = (keepbits & keep_xattrs) != 0;
}

// Sets what the option sets, with its trace lines; `value` is a backup string
// (the rest of a +B argument, or what follows --backup=).
void apply(const OptionRow& row, const char* value) {
    if (row.flag != nullptr) *row.flag = row.value;
    switch (row.act) {
    case Act::backup_on:
        V_TRACE(5, &Vf, "Making backups.");
        if (value != nullptr) {
            V_TRACE(5, &Vf, "There's a backup option \"%s\"", value);
            bpopt(value);
        }
        V_TRACE(3, &Vf, "Backups %sabled.", "en");
        return;
    case Act::backup_off: V_TRACE(3, &Vf, "Backups %sabled.", "dis"); return;
    case Act::jobs: {
        jobs = value != nullptr ? std::atoi(value) : processors();
        V_TRACE(3, &Vf, "Jobs: %d.", jobs);
        return;
    }
    case Act::target_dir:
        targetdir = const_cast<char*>(value);  // the command line's own text, as the target records hold it
        V_TRACE(3, &Vf, "Target directory \"%s\".", value);
        return;
    case Act::archive:
        recurse = 1;
        keepbits = 31;
        settle_keep();
        V_TRACE(3, &Vf, "%s", row.said);
        return;
    case Act::preserve_list:
        // -p and --preserve alone: mode, times, owner (and hard links in a walk).
        keepbits |= value != nullptr ? keep_list(value) : keep_mode | keep_times | keep_owner | keep_links;
        settle_keep();
        if (preserve) V_TRACE(3, &Vf, "%s", row.said);
        return;
    case Act::no_preserve:
        keepbits &= static_cast<uint8_t>(~keep_list(value));
        settle_keep();
        return;
    case Act::reflink: {
        constexpr const char* whens[] = {"auto", "always", "never"};
        reflink = static_cast<uint8_t>(reflink_value(value));
        V_TRACE(3, &Vf, "Share blocks: %s.", whens[reflink]);
        return;
    }
    case Act::forced_link:
        V_TRACE(3, &Vf, "%s", row.said);
        msgs = 0;  // and everything that -f does
        V_TRACE(3, &Vf, "Forced.");
        return;
    default:
        if (row.said != nullptr) V_TRACE(row.said_at, &Vf, "%s", row.said);
        return;
    }
}

// A line about an option that is none, on standard error whatever the
// trace level: the run ends there.
void refuse_word(const char* what, const char* arg, const std::string& more = "") {
    std::fputs(pname, stderr);
    std::fprintf(stderr, ": %s \"", what);
    put_shown(stderr, arg);
    std::fputs("\"", stderr);
    put_shown(stderr, more);
    std::fputc('\n', stderr);
}

// The row of an option word ("--recursive", or an abbreviation that only one
// word begins with; "--backup=STRING" with its value), or null after the line
// that says why it is none.
const OptionRow* word_row(const char* arg, const char** value) {
    const std::string_view given(arg + 2);
    const std::size_t eq = given.find('=');
    const std::string_view word = given.substr(0, eq);
    *value = eq == std::string_view::npos ? nullptr : arg + 2 + eq + 1;
    const OptionRow* found = nullptr;
    std::string all;  // the words an abbreviation could mean
    for (const OptionRow& r : option_table) {
        if (r.word == nullptr || word.empty() || std::string_view(r.word).substr(0, word.size()) != word ||
            !taken(r))
            continue;
        if (word == r.word) {  // a whole word wins over every abbreviation
            found = &r;
            all.clear();
            break;
        }
        // Rows of one word for different operations (tulk takes them all) are one word.
        if (found != nullptr && std::any_of(option_table, &r, [&](const OptionRow& o) {
                return o.word != nullptr && std::strcmp(o.word, r.word) == 0 && taken(o);
            }))
            continue;
        all += std::string(all.empty() ? ": " : ", ") + "--" + r.word;
        found = found == nullptr ? &r : found;
    }
    if (found == nullptr) {
        refuse_word("Unknown option", arg);
        return nullptr;
    }
    if (all.find(',') != std::string::npos) {
        refuse_word("Ambiguous option", arg, all);
        return nullptr;
    }
    if (*value != nullptr && !found->takes_value) {
        refuse_word("No value is taken by", arg);
        return nullptr;
    }
    return found;
}

// The line of an option that needs a value and was given none.
void refuse_missing(const char* arg) {
    std::fputs(pname, stderr);
    std::fputs(": No directory given to \"", stderr);
    put_shown(stderr, arg);
    std::fputs("\"\n", stderr);
}

// How the letters of one argument ended: all read, the next argument taken as
// a value, or the run's end at a letter not taken or a value missing.
enum class Letters : uint8_t { read, took_next, refused, missing };

// Reads the option letters of one argument that begins with "+" or "-"; `next`
// is the argument after it (null at the end), the value of a -t that ends it.
Letters read_letters(const char* arg, const char* next, Given& given) {
    const char prefix = arg[0];
    for (const char* p = arg + 1; *p != '\0'; ++p) {
        const OptionRow* row = letter_row(prefix, *p);
        if (row == nullptr) {
            const char letter[] = {prefix, *p, '\0'};  // the letter alone, not its cluster
            refuse_word("Unknown option", letter);
            return Letters::refused;
        }
        given.add(static_cast<int>(row - option_table), std::string{prefix, *p});
        if (row->act == Act::target_dir) {
            // -tDIR, or -t DIR: the directory ends the letters.
            const char* value = p[1] != '\0' ? p + 1 : next;
            if (value == nullptr) {
                const char letter[] = {prefix, *p, '\0'};
                refuse_missing(letter);
                return Letters::missing;
            }
            apply(*row, value);
            return p[1] != '\0' ? Letters::read : Letters::took_next;
        }
        // The text after +B is a backup option string and ends the letters.
        const bool has_string = row->act == Act::backup_on && p[1] != '\0';
        apply(*row, has_string ? p + 1 : nullptr);
        if (has_string) return Letters::read;
    }
    return Letters::read;
}

// An option given before an "=name" that the new operation takes under another
// row (tulk's -n is cp's no-clobber, ln's no-dereference): that row, or null.
const OptionRow* row_again(const OptionRow& before, const std::string& as_given) {
    if (as_given.compare(0, 2, "--") != 0) return letter_row(as_given[0], as_given[1]);
    for (const OptionRow& r : option_table)
        if (r.word != nullptr && before.word != nullptr && std::strcmp(r.word, before.word) == 0 && taken(r))
            return &r;
    return nullptr;
}

}  // namespace

void Given::add(int row, std::string as_given) {
    for (const auto& g : options_)
        // The first way it was given names it; a letter and a word of one row are both
        // kept: another operation may take them under two rows (tulk -n --no-clobber =ln).
        if (g.first == row && (g.second.compare(0, 2, "--") == 0) == (as_given.compare(0, 2, "--") == 0))
            return;
    options_.emplace_back(row, std::move(as_given));
}

bool on_workers(const Given& given) {
    return std::all_of(given.options_.begin(), given.options_.end(),
                       [](const auto& g) { return option_table[g.first].on_workers; });
}

PassResult option_pass(char** av, int& count, Given& given) {
    // What was given before an "=name" is for the new operation too.
    // One the new operation takes under another row has what the first row set
    // undone (all of them first), and is set as the new row sets it.
    std::vector<const OptionRow*> again;
    for (const auto& [row, as_given] : given.options_) {
        if (taken(option_table[row])) continue;
        const OptionRow* other = row_again(option_table[row], as_given);
        if (other == nullptr) {  // refused with every flag as it was
            refuse_word("Unknown option", as_given.c_str());
            return {PassEnd::bad, 0};
        }
        again.push_back(other);
    }
    for (const auto& [row, as_given] : given.options_)
        if (!taken(option_table[row]) && option_table[row].flag != nullptr)
            *option_table[row].flag = !option_table[row].value;
    for (auto& [row, as_given] : given.options_)
        if (!taken(option_table[row])) {
            apply(*again.front(), nullptr);
            row = static_cast<int>(again.front() - option_table);
            again.erase(again.begin());
        }
    for (int i = 1; i < count; ++i) V_TRACE(5, &Vf, "Arg %2d: \"%s\"", i, av[i]);
    V_TRACE(5, &Vf, "Run thru args 1-%d to get options ...", count - 1);
    int n = 1;
    for (int i = 1; i < count; ++i) {
        char* arg = av[i];
        V_TRACE(5, &Vf, "Arg %2d: \"%s\"", i, arg);
        if (moreopts && arg[0] == '-' && arg[1] == '-' && arg[2] != '\0') {
            // A word after "--" is one option, never a run of letters: --force is no -r.
            V_TRACE(5, &Vf, "Opt %2d: \"%s\"", i, arg);
            const char* value = nullptr;
            const OptionRow* row = word_row(arg, &value);
            if (row == nullptr) return {PassEnd::bad, i};
            if (row->act == Act::help) return {PassEnd::help, i};
            if (row->act == Act::version) return {PassEnd::version, i};
            if ((row->act == Act::preserve_list && value != nullptr && keep_list(value) < 0) ||
                (row->act == Act::no_preserve && (value == nullptr || keep_list(value) < 0))) {
                refuse_word("Not a list of mode, ownership, timestamps, links, xattr or all in", arg);
                return {PassEnd::bad, i};
            }
            if (row->act == Act::reflink && reflink_value(value) < 0) {
                refuse_word("Not auto, always or never in", arg);
                return {PassEnd::bad, i};
            }
            if (row->act == Act::jobs && !workers_count(value)) {
                refuse_word("Not a number of workers from 1 to 64 in", arg);
                return {PassEnd::bad, i};
            }
            if (row->act == Act::target_dir && value == nullptr) {
                // --target-directory DIR: the next argument is the directory.
                if (i + 1 >= count) {
                    refuse_missing(arg);
                    return {PassEnd::missing, i};
                }
                value = av[++i];
            }
            given.add(static_cast<int>(row - option_table), arg);
            apply(*row, value);
        } else if (moreopts && (arg[0] == '+' || arg[0] == '-')) {
            V_TRACE(5, &Vf, "Opt %2d: \"%s\"", i, arg);
            switch (read_letters(arg, i + 1 < count ? av[i + 1] : nullptr, given)) {
            case Letters::read: break;
            case Letters::took_next: ++i; break;
            case Letters::refused: return {PassEnd::bad, i};
            case Letters::missing: return {PassEnd::missing, i};
            }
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

namespace {

// The operations' lines of the help: the usage's kind and what each does.
struct OpText {
    const char* what;  // one line of at most 80 columns
    const char* more;  // a line more, or null
};
constexpr OpText op_texts[9] = {
    {"One executable for the file commands below: the name it is started under,",
     "or =name before the first file, chooses the operation."},
    {"Copy file1 to file2, or each file into the directory dir.",
     "To copy a directory to a new name: mkdir new && cp -r src/ new"},
    {"Make file2 a hard link to file1 (-s: a symbolic one), or link each file in dir.", nullptr},
    {"Link as ln does, and copy where no link can be made (another file system).", nullptr},
    {"Move (rename) file1 to file2, or each file into the directory dir.", nullptr},
    {"Remove each file; with backups on, move it to its backup name instead.", nullptr},
    {"Reserved: says that it is not implemented yet.", nullptr},
    {"Back up each file: move it to its backup name, older backups one further.", nullptr},
    {"Restore each file from its newest backup; the backups stay.", nullptr},
};

// The program name as a user may see it: no control byte raw.
void put_pname(FILE* out) { put_shown(out, pname); }

// The usage lines of an operation (without the option list).
void usage_lines(FILE* out, int code) {
    if (code >= OP_COPY && code <= OP_MOVE) {
        std::fputs("Usage: ", out);
        put_pname(out);
        std::fputs(" [options] file1 file2\n   or: ", out);
        put_pname(out);
        std::fputs(" [options] file... dir\n", out);
    } else if (code == OP_REMV) {
        std::fputs("Usage: ", out);
        put_pname(out);
        std::fputs(" [options] file...\n", out);
    } else {
        put_pname(out);
        std::fputs(": Known names are", out);
        for (int i = 1; i <= 8; ++i) std::fprintf(out, " %s", opnm[i]);
        std::fputs(" or in upper case.\n", out);
    }
}

// Whether the help of the operation `code` lists the row (tulk's lists them all).
bool listed(const OptionRow& r, int code) {
    return r.forms != nullptr && (code == OP_UNKNOWN || (r.ops & op(code)) != 0);
}

constexpr int width = 80;

// Writes `text` from column `at` on, words that would pass column 80 going to
// a new line that starts at column `indent`.
void wrapped(FILE* out, int at, int indent, std::string_view text) {
    while (!text.empty()) {
        std::size_t n = text.size();
        if (at + static_cast<int>(n) > width) {
            const std::size_t room = static_cast<std::size_t>(width - at);
            n = text.rfind(' ', room);
            if (n == std::string_view::npos || n == 0) n = std::min(room, text.size());
        }
        std::fwrite(text.data(), 1, n, out);
        std::fputc('\n', out);
        text.remove_prefix(n);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        if (!text.empty()) std::fprintf(out, "%*s", indent, "");
        at = indent;
    }
}

// One row of a section: the name in a column of the given width (on a line of
// its own when it is wider), then the text.
void row(FILE* out, const char* name, const char* text, int column) {
    const int n = static_cast<int>(std::strlen(name));
    std::fprintf(out, "  %s", name);
    if (2 + n + 2 > column) {
        std::fprintf(out, "\n%*s", column, "");
    } else {
        std::fprintf(out, "%*s", column - 2 - n, "");
    }
    wrapped(out, column, column, text);
}

struct HelpRow {
    const char* name;
    const char* text;
};

constexpr HelpRow env_rows[] = {
    {"BACKUP",
     "backup option string: count, style (- . * ; #) and suffix (no \"/\", not \".\" or \"..\"); a count "
     "alone keeps the style"},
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
    {"5", "an input or output error"},
    {"13", "permission denied"},
    {"17",
     "ln onto a name that exists; a move onto what this run just moved there; a dangling link as a "
     "copy's target"},
    {"20", "a path through something that is not a directory"},
    {"21", "a directory where a file is needed"},
    {"22",
     "refused: an option this name does not take (before anything is touched), a walk into itself, "
     "the log file as source or target, a \".\", \"..\" or \"/\" argument, a backup where none are kept"},
    {"28",
     "no room on the device for a new file, directory or link, or for a restore; a full device as a "
     "copy's target (a copy's data into a regular file waits)"},
    {"30", "a read-only file system"},
    {"39", "a directory a walk could not empty"},
    {"40", "a loop of symbolic links; a directory swapped for a link while a walk ran"},
    {"95", "cp --reflink=always (or lc's) of a file where the file system can't share blocks"},
    {"116", "a directory replaced by another one while a walk ran"},
    {"255", "a wrong number of arguments (more than two need a directory last) or an unknown operation"},
};

template <std::size_t N>
void section(FILE* out, const char* title, const HelpRow (&rows)[N], int column) {
    std::fprintf(out, "\n%s\n", title);
    for (const HelpRow& r : rows) row(out, r.name, r.text, column);
}

// tulk's own help: the names it answers to.
void names_help(FILE* out) {
    std::fputs("Usage: ", out);
    put_pname(out);
    std::fputs(" =name [options] file...\n", out);
    std::fprintf(out, "%s\n%s\n", op_texts[0].what, op_texts[0].more);
    std::fputs("An upper-case first letter (CP, MV, ...) turns backups on.\n\nNames:\n", out);
    for (int code = OP_COPY; code <= OP_REST; ++code) row(out, opnm[code], op_texts[code].what, 6);
    std::fputs("\nExample: tulk =cp a b   (or at the prompt only: alias cp='tulk =cp')\n", out);
    std::fputs("Each name's --help lists its own options.\n", out);
}

}  // namespace

void usage() {
    Frame f("usage");
    usage_lines(stderr, opcode);
    // Each option of the operation by its first form: "-i, -I, --interactive" is -i.
    // A form two rows share (tulk's -d of cp and of rm) is listed once.
    std::string line = "Options:";
    for (const OptionRow& r : option_table)
        if (listed(r, opcode)) {
            // Built by appending, which the optimiser of the release build does not
            // misread as an overlapping copy.
            std::string form = " ";
            form.append(r.forms, std::strcspn(r.forms, ","));
            std::string padded = line;
            padded += ' ';
            std::string word = form;
            word += ' ';
            if (padded.find(word) == std::string::npos) line += form;
        }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void write_help(FILE* out) {
    if (opcode == OP_UNKNOWN) {
        names_help(out);
    } else {
        // bl, bp and rs take their files as rm does.
        usage_lines(out, opcode >= OP_BLNK ? OP_REMV : opcode);
        std::fprintf(out, "%s\n", op_texts[opcode].what);
        if (op_texts[opcode].more != nullptr) std::fprintf(out, "%s\n", op_texts[opcode].more);
    }
    std::fputs("\nOptions:\n", out);
    for (const OptionRow& r : option_table)
        if (listed(r, opcode)) row(out, r.forms, r.text, 26);
    section(out, "Environment:", env_rows, 19);
    section(out, "Trace arguments:", trace_rows, 18);
    section(out, "Exit status:", status_rows, 7);
    std::fputs("\nMore in the README in ", out);
    wrapped(out, 22, 0, std::string(docdir) + ", and in man tulk.");
}

}  // namespace tulk
