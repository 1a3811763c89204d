// The command line: the operation from the program name, the option pass, the
// target decision and the dispatch of every file argument.
#include "driver/driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/bpopt.h"
#include "backup/restore.h"
#include "display/dsp.h"
#include "display/progress.h"
#include "display/shown.h"
#include "driver/carried.h"
#include "driver/cp.h"
#include "driver/direct.h"
#include "driver/ln.h"
#include "driver/mv.h"
#include "driver/options.h"
#include "driver/parents.h"
#include "driver/paths.h"
#include "driver/rm.h"
#include "driver/sink.h"
#include "driver/walk.h"
#include "driver/workers.h"
#include "support/errs.h"
#include "support/path.h"
#include "sys/calls.h"
#include "sys/durable.h"
#include "sys/registry.h"
#include "trace/env.h"
#include "trace/init.h"
#include "trace/opt.h"
#include "trace/progname.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

int opcode = OP_UNKNOWN;
const char* const opname[9] = {"unknown", "COPY", "LINK", "LNCP", "MOVE", "REMV", "BLNK", "BKUP", "REST"};
const char* const opnm[9] = {"", "cp", "ln", "lc", "mv", "rm", "bl", "bp", "rs"};

Str dirnam = {};
Str target = {};

namespace {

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

// --progress: the files and bytes of every argument, counted ahead of the work
// as the dispatch will take them, for the line's share done and time left.
void count_ahead(char** av, int count, bool keeps_links) {
    const ProgressBytes bytes = opcode == OP_COPY                        ? ProgressBytes::always
                                : opcode == OP_LNCP || opcode == OP_MOVE ? ProgressBytes::moved
                                                                         : ProgressBytes::none;
    if (!progress_start(bytes)) return;
    for (int j = 1; j < count; ++j) progress_count(av[j], recurse, keeps_links);
    progress_counted();
}

int finish() {
    // --verbose's account of the run is its output: one that can't be written is a failure.
    progress_end();
    if (verbose && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        V_FAIL(by_msgs, errno != 0 ? errno : EIO, "Can't write what was done to standard output");
    V_TRACE(3, &Vf, "Exit with status %d.", exitstat);
    return exitstat;
}

// The help or the version, instead of any work. A failed write shows in the status.
int answer(PassEnd what) {
    errno = 0;
    if (what == PassEnd::help) write_help(stdout);
    else
        std::fprintf(stdout, "tulk %.*s\nLicense: MIT\n", static_cast<int>(Vrelease.size()), Vrelease.data());
    exitstat = 0;  // the answer is the whole run
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        V_FAIL(by_msgs, errno != 0 ? errno : EIO, "Can't write the %s to standard output",
               what == PassEnd::help ? "help" : "version");
    return finish();
}

// The line of a command of more than two files whose last is no directory,
// whatever the trace level: the usage follows and nothing is done.
void refuse_target(const char* last) {
    put_shown(stderr, pname);
    std::fputs(": Target \"", stderr);
    put_shown(stderr, last);
    std::fputs("\" is not a directory\n", stderr);
}

// A line about the files -t or -T was given with, whatever the trace level:
// the usage follows and nothing is done.
void refuse_files(const char* what) {
    put_shown(stderr, pname);
    std::fprintf(stderr, ": %s\n", what);
}

// The text of "dir/" for the argument "dir", kept for the run: the walk takes
// a trailing slash as "the target is the directory itself".
char* with_slash(const char* arg) {
    static std::string s;
    s = arg;
    if (s.empty() || s.back() != '/') s += '/';
    return s.data();
}

// -t DIR and -T: the target is given, not found by looking at the last argument.
bool given_target(char** av, int& count) {
    const int k = count - 1;
    if (targetdir != nullptr && notarget) {
        refuse_files("-t and -T don't go together");
        exitstat = EINVAL;
        return false;
    }
    if (targetdir != nullptr) {
        if (k < 1 || isadir(targetdir) <= 0) {
            if (k >= 1) refuse_target(targetdir);
            exitstat = -1;
            return false;
        }
        point_at(&dirnam, targetdir);
        intodir = 1;
        V_TRACE(3, &Vf, "Target directory: \"%s\"", dirnam.v);
        return true;
    }
    if (k != 2) {
        if (k > 2) refuse_files("-T takes exactly two files, a source and its target");
        exitstat = -1;
        return false;
    }
    --count;
    char* last = av[count];
    // A directory copied or linked by a walk onto a directory that is there:
    // its entries go into that one, as "cp -r src/ dst" takes them. Onto a
    // name that is not there yet it is refused: the walk makes no top of another name.
    // cp -d and -a copy a link to a directory as a link.
    const bool walked =
        recurse && opcode != OP_MOVE && isadir(av[1]) > 0 && !(copylinks && is_symlink(av[1]));
    if (walked && !(isadir(last) > 0 && !is_symlink(last))) {
        put_shown(stderr, pname);
        std::fputs(": -T copies a directory into a directory that is there: mkdir \"", stderr);
        put_shown(stderr, last);
        std::fputs("\" first\n", stderr);
        exitstat = -1;
        return false;
    }
    if (walked) {
        av[1] = with_slash(av[1]);
        point_at(&dirnam, last);
        intodir = 1;
        V_TRACE(3, &Vf, "Target directory itself: \"%s\"", dirnam.v);
        return true;
    }
    point_at(&target, last);
    V_TRACE(3, &Vf, "Target file: \"%s\"", target.v);
    return true;
}

// A backup name never leaves its file's directory: a backup string whose
// suffix would take it out ends the run with the usage and 22 before anything
// is touched; one in BACKUP only where the run names backups.
bool backup_refused(const char* env_backup) {
    if (bprefused == nullptr) return false;
    if (bprefused == env_backup && !backupfl && opcode != OP_BKUP && opcode != OP_REST) return false;
    std::fprintf(stderr, "%s: Backup string \"", pname);
    put_shown(stderr, bprefused);
    std::fprintf(stderr, "\" refused%s: a suffix may hold no \"/\" and be no \".\" or \"..\"\n",
                 bprefused == env_backup ? " (BACKUP)" : "");
    usage();
    exitstat = EINVAL;
    return true;
}

// --parents: no source path may climb out of the target directory. False
// after the line naming the first that would.
bool parent_paths_stay(char** av, int sources_end) {
    for (int j = 1; j < sources_end; ++j) {
        if (!climbs(av[j])) continue;
        put_shown(stderr, pname);
        std::fputs(": --parents refuses \"", stderr);
        put_shown(stderr, av[j]);
        std::fputs("\": its \"..\" would take the copy out of the target directory\n", stderr);
        return false;
    }
    return true;
}

// The last argument as a target directory or target file, for codes 1 to 4.
// Returns false when the arguments don't make a command (usage given).
bool target_decision(char** av, int& count) {
    if (parents && notarget) {
        refuse_files("--parents and -T don't go together");
        usage();
        exitstat = EINVAL;
        return false;
    }
    // --parents puts every source below a directory: the last argument must be one.
    if (parents && targetdir == nullptr && (count < 3 || isadir(av[count - 1]) <= 0)) {
        if (count >= 3) refuse_target(av[count - 1]);
        usage();
        exitstat = -1;
        return false;
    }
    if (parents && !parent_paths_stay(av, targetdir != nullptr ? count : count - 1)) {
        usage();
        exitstat = EINVAL;
        return false;
    }
    if (targetdir != nullptr || notarget) {
        if (given_target(av, count)) return true;
        usage();
        return false;
    }
    const int k = count - 1;
    char* last = av[count - 1];
    V_TRACE(4, &Vf, "Is the final arg %d \"%s\" a directory?", k, last);
    // ln -n and lc -n: a link to a directory as the last argument is a name, not a directory.
    if (isadir(last) > 0 && !(nameonly && is_symlink(last))) {
        --count;
        point_at(&dirnam, last);
        intodir = 1;
        V_TRACE(3, &Vf, "Target directory: \"%s\"", dirnam.v);
    } else if (k == 2) {
        V_TRACE(4, &Vf, "Only two args (intodir=%d)", intodir);
        --count;
        point_at(&target, last);
    } else if (const bool there = isafile(last) > 0; k < 3 && there) {
        // One file (or none: the program's own name): it goes into the current directory.
        if (Von(2)) Vpmsg(2, "%s: Wrong number of args %d; adding \".\".", pname, k);
        point_at(&dirnam, dot);
        intodir = 1;
    } else {
        if (!there && Von(2)) Vpmsg(2, "%s: Wrong number of args %d; \"%s\" doesn't exist.", pname, k, last);
        // More files than two need a directory last: never the current one over what is there.
        if (k >= 3) refuse_target(last);
        usage();
        exitstat = -1;
        return false;
    }
    return true;
}

// rs -r and bl -r: every entry goes to the dispatcher; the operations that
// change the tree never walk through a link.
class FileWalk : public WalkOps {
public:
    explicit FileWalk(bool keeps_links) : keeps_links_(keeps_links) {}
    bool keeps_links() const override { return keeps_links_; }
    bool in_order() const override { return keeps_links_; }  // a restore moves generations too
    // rs -r restores files, not the backups of their backups; bp -r backs up no backup.
    bool passes_over_backups() const override { return keeps_links_; }
    void entry(const WalkEntry& e, DirState*) override { fl(e.src, e.tp, e.tdir); }

private:
    bool keeps_links_;
};

// bp -r: the directory of the generations is locked once, for all its files
// (where the trace shows calls, each backup still takes its own lock).
class BackupWalk : public FileWalk {
public:
    BackupWalk() : FileWalk(true) {}
    std::unique_ptr<DirState> before(const WalkDir& d) override {
        return lean() ? std::make_unique<HeldDir>(d) : nullptr;
    }
    bool direct(const WalkEntry& e, DirState*) override { return lean() && backup_new(e.src); }
    void entry(const WalkEntry& e, DirState* state) override {
        // The walk holds the lock of the entry's directory (a worker's descriptor shares it).
        const HeldAlready held(state != nullptr ? e.src.dir : -1);
        FileWalk::entry(e, state);
    }
    bool after_waits() const override { return true; }  // the lock is held until every file is done

private:
    // The lean way of bp only where the trace shows nothing: its traced way
    // asks of each generation's name before its rename.
    static bool lean() { return lean_run && quiet_run; }
    // With workers the directory's lock lasts until the last of its descriptors
    // is closed: the walk closes its own before the last worker is done with
    // their duplicates, and may open another directory under its number meanwhile.
    struct HeldDir : DirState {
        explicit HeldDir(const WalkDir& d) : lock(d.fd, *d.st, run_workers() != nullptr) {}
        DirLock lock;
    };
};

// rs -r: an entry is restored the lean way where it can (rs_direct), on any thread.
class RestoreWalk : public FileWalk {
public:
    RestoreWalk() : FileWalk(true) {
        if (lean_run && quiet_run) rs_direct_prepare();
    }
    bool direct(const WalkEntry& e, DirState*) override {
        return lean_run && quiet_run && rs_direct(e.src.dir, e.src.name, e.dev);
    }
    // The restore arms its hidden name by the directory's descriptor for the
    // signal handler, which may run on any thread: one table for them all.
    bool own_tables() const override { return false; }
};

// Why a run with --jobs goes by one thread, or null where its walks may go to the workers.
const char* one_thread() {
    // What a line of its own or an answer must follow in order goes by one thread.
    if (!quiet_run) return "the trace, a log file or --verbose";
    if (interact) return "the prompt";
    if (!lean_run) return "the options given";
    if (opcode == OP_BLNK) return "this operation";
    if (opcode == OP_REST && preserve) return "the options given";  // rs -p restores by the full way
    return nullptr;
}

// What the current operation does in a walk, made for this run: its settings
// (-p and the like) are read now, not kept from an earlier run in the process.
std::unique_ptr<WalkOps> make_walk_ops() {
    switch (opcode) {
    case OP_COPY: return std::make_unique<TreeWalk>(copy_keeps(in_place), copy_entry);
    case OP_LINK: return std::make_unique<TreeWalk>(0, link_entry);
    // lc -a keeps the status of the directories it makes, as cp -a does.
    case OP_LNCP: return std::make_unique<TreeWalk>(keepxattr ? copy_keeps(in_place) : 0, link_or_copy_entry);
    case OP_MOVE: return std::make_unique<MoveWalk>();
    case OP_REMV: return std::make_unique<RemoveWalk>();
    case OP_BKUP: return std::make_unique<BackupWalk>();
    case OP_REST: return std::make_unique<RestoreWalk>();
    default: return std::make_unique<FileWalk>(false);
    }
}

// Whether a walk takes the argument: a directory under -r (not a link to one
// where links are kept, nor mv -T's directory, renamed onto its target itself).
bool walked(const char* arg, const WalkOps& ops) {
    return recurse && isadir(arg) > 0 && !(ops.keeps_links() && is_symlink(arg)) &&
           !(notarget && opcode == OP_MOVE);
}

// cp --parents: the argument a/b/c copied to dir/a/b/c, dir/a and dir/a/b made
// or entered first; nothing more where they can't be.
void parent_copy(ParentDirs& above, const char* arg, WalkOps& ops, uint32_t j) {
    const ParentPath path = parent_path(arg);
    const int32_t l = dirnam.l;
    const int tdir = above.enter(path, &dirnam);
    if (tdir == -1) return;  // said and counted
    const char* src = path.source.c_str();
    if (walked(src, ops)) {
        const WalkCopies own;
        dr(src, &dirnam, ops, j, tdir);
    } else {
        fl(cwd_entry(src), &dirnam, tdir);
    }
    dirnam.l = l;
    dirnam.v[l] = '\0';
}

// Hands every file argument to fl, or to dr for a directory under -r.
void dispatch(char** av, int count) {
    const std::unique_ptr<WalkOps> made = make_walk_ops();
    WalkOps& ops = *made;
    Str* tp = named(&dirnam) ? &dirnam : named(&target) ? &target : nullptr;
    if (tp != nullptr && count > 1)
        V_TRACE(5, &Vf, "tp=" VPTR " [%s] \"%s\"", Vaddr(tp), tp == &dirnam ? "dirnam" : "target", tp->v);
    if (progress) count_ahead(av, count, ops.keeps_links());
    // cp --parents: the directories of the sources' paths, made before each is copied.
    std::optional<ParentDirs> above;
    if (parents && opcode == OP_COPY && named(&dirnam)) above.emplace();
    if (jobs > 1 && recurse) {
        // Workers only where every entry may take the lean way on any of them,
        // else the whole run by one thread: no pool, no lock handed back and forth.
        if (const char* why = one_thread(); why != nullptr)
            V_TRACE(2, &Vf, "One thread for %s, in spite of --jobs.", why);
        else start_workers(ops);
    }
    for (int j = 1; j < count; ++j) {
        const char* arg = av[j];
        V_TRACE(5, &Vf, "arg %2d: \"%s\"", j, arg);
        // With workers, failures count by their place in the order of the arguments.
        const std::vector<uint32_t> place{static_cast<uint32_t>(j)};
        if (run_workers() != nullptr) Vposition = &place;
        if (ops.keeps_links() && opcode != OP_COPY && opcode != OP_LNCP && refused(arg)) continue;
        if (above) {
            parent_copy(*above, arg, ops, static_cast<uint32_t>(j));
            continue;
        }
        if (walked(arg, ops)) {
            V_TRACE(4, &Vf, "Recurse thru directory \"%s\"", arg);
            const WalkCopies own;
            dr(arg, opcode <= OP_MOVE ? tp : nullptr, ops, static_cast<uint32_t>(j));
        } else {
            fl(arg, tp);
            V_TRACE(5, &Vf, "arg %2d: \"%s\" done.", j, arg);
        }
    }
    Vposition = nullptr;
    stop_workers();
    if (above) above->finish();  // once every copy is in them
    // --sync: the file systems of the arguments and the target, each once.
    if (sync_all) {
        std::vector<const char*> paths(av + 1, av + count);
        if (tp != nullptr) paths.push_back(tp->v);
        if (const int err = settle_paths(paths.data(), static_cast<int>(paths.size())); err != 0)
            V_FAIL(by_msgs, err, "Can't put what was written on stable storage");
    }
}

// One row of the name table: the first two letters (upper case) and the code.
struct NameRow {
    char first;
    char second;
    int code;
};
constexpr NameRow name_table[] = {
    {'B', 'L', OP_BLNK}, {'B', 'P', OP_BKUP}, {'C', 'O', OP_COPY},    {'C', 'P', OP_COPY},
    {'L', 'C', OP_LNCP}, {'L', 'N', OP_LINK}, {'M', 'O', OP_MOVE},    {'M', 'V', OP_MOVE},
    {'R', 'M', OP_REMV}, {'R', 'S', OP_REST}, {'T', 'U', OP_UNKNOWN},
};

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool lean_run = false;
bool quiet_run = false;

void settle_lean(bool options_allow) {
    bool quiet = Vlvl <= 1 && Vout == stderr && !Vchknull;
    for (const signed char level : Vflg) quiet = quiet && level <= 1;
    settle_calls(quiet);
    quiet_run = quiet && !verbose;
    lean_run = options_allow && !backupfl;
    // The backup limit is settled before any file needs it, on whatever thread.
    if (lean_run && quiet_run && opcode == OP_BKUP) bplimit(&Vf);
}

void done_direct() {
    if (progress_on) progress_file();
}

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
    case OP_BKUP: return backup_away(r.src, false) < 0 ? failed(errno) : done();
    case OP_REST: {
        // rs cuts a backup decoration off its argument in place: give it a copy.
        std::string name(r.src.path);
        return rs(r.src, name.data());
    }
    default: V_TRACE(2, &f, "### Unknown opcode %d.", opcode); return done();
    }
}

}  // namespace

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
    tell_backup_alone();  // a backup whose operation said nothing of it
    if (progress_on) progress_file();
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
    bprefused = nullptr;  // a string refused by an earlier run in this process is no reason now
    const char* const env_backup = d_getenv("BACKUP");
    if (env_backup) bpopt(env_backup);

    // Operation and options; an "=" argument starts both again under a new name.
    char** av = argv;
    Given given;
    for (;;) {
        V_TRACE(4, &Vf, "Get operation from pname=\"%s\"", pname);
        pn(pname);
        if (count < 1) break;
        const PassResult pass = option_pass(av, count, given);
        if (pass.end == PassEnd::help || pass.end == PassEnd::version) return answer(pass.end);
        if (pass.end == PassEnd::bad) {  // nothing is touched: the usage, and the status says why
            usage();
            exitstat = EINVAL;
            return finish();
        }
        if (pass.end == PassEnd::missing) {  // as a wrong number of arguments
            usage();
            exitstat = -1;
            return finish();
        }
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
    if (backup_refused(env_backup)) return finish();

    if (opcode <= OP_MOVE && !target_decision(av, count)) return finish();
    V_TRACE(4, &Vf, "The intodir flag is %s.", intodir ? "on" : "off");
    V_TRACE(5, &Vf, "Run thru args 1-%d to get files ...", count - 1);

    settle_lean(on_workers(given));
    dispatch(av, count);
    return finish();
}

}  // namespace tulk
