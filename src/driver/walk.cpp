// The directory walk of the option r: sub-directories are walked in turn,
// each with its target directory beside it where the operation has a target;
// every other entry, and every directory after its entries, goes to the
// walk's sink, which does it at once or shares it out among the workers.
//
// The walk works by directory descriptors. Each directory is opened relative
// to its parent's descriptor by its own name and checked against what the
// listing said before anything in it is touched, and every operation on an
// entry is made relative to the directory it lies in. A directory swapped for
// a link or for another directory meanwhile is noticed and left alone, never
// followed out of the tree. No path is resolved twice, so depth has no limit:
// the walk keeps a few levels open and re-enters the others through "..",
// checking each one's device and inode again.
#include "driver/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backup/backup.h"
#include "driver/paths.h"
#include "support/options.h"
#include "support/path.h"
#include "support/str.h"
#include "sys/fd.h"
#include "sys/fdcall.h"
#include "sys/identity.h"
#include "sys/status.h"
#include "trace/report.h"
#include "trace/trace.h"

namespace tulk {

namespace {

// The errno of a directory that is no longer the one the listing saw.
constexpr int changed_errno = ESTALE;

using IdSet = std::unordered_set<FileId, FileIdHash>;

FileId id_of(const struct stat& st) { return FileId::of(st); }

// Room for n bytes; a record that grows doubles, so a deep walk copies its
// texts a few times, not once per level.
bool room(Str* s, int n, const char* msg) {
    if (s->v && s->m >= n) return true;
    const int want = n > s->m && s->m < (1 << 29) ? std::max(n, 2 * s->m) : n;
    return str_minstr(s, want, msg) && s->v && s->m >= n;
}

// Writes n bytes of text at position at of s, growing it, and ends the text there.
bool put(Str* s, int at, const char* text, int n, const char* msg) {
    if (!room(s, at + n + 1, msg)) return false;
    std::memcpy(s->v + at, text, n);
    s->l = at + n;
    s->v[s->l] = '\0';
    return true;
}

void cut(Str* s, int l) {
    s->l = l;
    s->v[l] = '\0';
}

// Where a name of a directory's listing is kept, and its inode.
struct NameAt {
    ino64_t ino;
    int at;  // the type byte, then the name and its NUL
};

// A directory with more names than this hands them on in the order of their
// inodes, which the file system reaches far faster than in the listing's order.
constexpr std::size_t inode_order_from = 10000;

// Reads all names before any is handed on, in the order the directory gives
// them. bp and rs make new names in the walked directory (f-, f--, ...), and a
// listing still running would hand some of those on again. The names are read
// straight from the directory's own descriptor. Returns 0 or the errno.
int read_names(int fd, Str* names, std::vector<NameAt>* order) {
    alignas(dirent64) char buf[32768];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buf, sizeof buf);
        if (got < 0) return errno;
        if (got == 0) return 0;
        for (ssize_t at = 0; at < got;) {
            const auto* de = reinterpret_cast<const dirent64*>(buf + at);
            at += de->d_reclen;
            const int n = static_cast<int>(std::strlen(de->d_name)) + 1;
            const int need = names->l + 1 + n;
            // Room for this name; where the trace shows the allocations, for a page more as it always did.
            if (need > names->m && !room(names, Von(7) ? need + 4096 : need, "names")) return ENOMEM;
            order->push_back({de->d_ino, names->l});
            names->v[names->l] = static_cast<char>(de->d_type);
            std::memcpy(names->v + names->l + 1, de->d_name, n);
            names->l = need;
        }
    }
}

// Takes the backups of a directory's other entries out of the names it hands on.
void pass_over_backups(const Frame& f, const Str& names, std::vector<NameAt>& order) {
    std::vector<std::string_view> all;
    all.reserve(order.size());
    for (const NameAt& n : order) all.emplace_back(names.v + n.at + 1);
    std::vector<char> over(all.size());
    backups_among(all, over);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (over[i])
            V_TRACE(5, &f, "A backup of another entry, passed over: \"%s\"", names.v + order[i].at + 1);
        else order[kept++] = order[i];
    }
    order.resize(kept);
}

// One side of the walk (the source tree or the target tree) at one level:
// the directory while it is open, what it is, and where its name lies in the
// side's path text.
struct Side {
    Fd fd;                // open while needed; -1 when closed or never opened
    FileId id{};          // device and inode, once opened
    bool known = false;   // id holds the directory's identity
    bool listed = false;  // id was added to the walk's set of this side
    int name_at = 0;      // its name in the path text ...
    int name_end = 0;     // ... up to here
};

// One directory of the walk.
struct Level {
    Frame frame;
    Side src;
    Side dst;                   // the target directory, for the operations that have one
    Str names = NullStr;        // type byte, name, NUL, for each name
    std::vector<NameAt> order;  // the names in the order they are handed on
    std::size_t next = 0;       // the next of them
    int plen = 0;               // length of the path text with the "/" the entries follow
    int tlen = 0;               // length of the target text of this level
    bool has_target = false;
    bool visited = false;             // the operation has seen the directory before its entries
    std::unique_ptr<DirState> state;  // what the operation keeps of it
    bool whole = true;                // every entry was handed on (the directory may go)
    bool outside = false;             // -x: on another file system than the top: seen, never entered
    bool kept = false;                // -x left a directory of another file system below it
    struct stat st {};                // the walked directory's status, for its target to keep
    Level() : frame("dr") {}
    ~Level() {
        if (names.m) str_zapsm(&names, "names");
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
};

// The top level's two directories, the run's target, the newest level's two,
// and either a file's four (source, target, a pipe's two) or the two of the
// level entered or re-entered beside the newest.
constexpr long walk_needs = 9;

// The descriptors the process holds now: plain calls, no file of the run.
long open_descriptors() {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        long n = -1;  // the listing's own
        while (const dirent* de = ::readdir(d))
            if (de->d_name[0] != '.') ++n;
        ::closedir(d);
        return n;
    }
    // Without /proc: the lowest free number, as if those below it were all taken.
    const int probe = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return LONG_MAX;
    ::close(probe);
    return probe;
}

// The state of one walk from a command-line argument.
class Walk {
public:
    Walk(const char* top, Str* tp, WalkOps& ops, WalkSink& sink, int top_fd)
        : tp_(tp), ops_(ops), sink_(sink), keep_(sink.levels_kept()), top_fd_(top_fd) {
        const int n = static_cast<int>(std::strlen(top));
        put(&path_, 0, top, n, "dirent");
    }
    ~Walk() {
        if (path_.m) str_zapsm(&path_, "path");
        if (target_.m) str_zapsm(&target_, "target");
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    void run(uint32_t arg);

private:
    bool enter(const struct stat* expected);
    void step();
    void leave();
    bool walks(const Frame& f, const Entry& e, unsigned char type, struct stat* st);
    bool make_target(Level& l);
    bool reenter(std::size_t i, bool target_side);
    void spare();
    Fd open_dir(const Entry& e, int how);
    bool shed(int except);
    int dir_fd(std::size_t i) const { return i == 0 ? AT_FDCWD : levels_[i - 1].src.fd.get(); }
    Entry dir_entry(std::size_t i);
    WalkDir event(std::size_t i, bool whole);
    void before(std::size_t i);
    void top_chain();

    Str* tp_;               // the run's target record (null without a target)
    WalkOps& ops_;          // the operation the walk serves
    WalkSink& sink_;        // where its entries and finished directories go
    Str path_ = NullStr;    // the path text of the entry at hand
    Str target_ = NullStr;  // the target text of the level at hand
    std::deque<Level> levels_;
    std::size_t keep_;     // levels kept open above the one being walked
    int reenter_err_ = 0;  // why the last reentry failed: changed_errno where another directory was found
    IdSet walking_;        // the source directories being walked
    IdSet targets_;        // the target directories above the level at hand, up to the root
    Fd top_target_;        // the run's target directory
    int top_fd_;           // the run's target directory open already, or -1
};

// The entry of level i's own directory, in its parent (the top: as given).
Entry Walk::dir_entry(std::size_t i) {
    const Level& l = levels_[i];
    if (i == 0) return cwd_entry(path_.v);
    return {dir_fd(i), path_.v + l.src.name_at, path_.v};
}

// Level i's directories as the operation sees them at an event. The path and
// target texts end at the level's own names.
WalkDir Walk::event(std::size_t i, bool whole) {
    const Level& l = levels_[i];
    Entry dst{AT_FDCWD, nullptr, nullptr};
    if (l.has_target) {
        const int pfd = i == 0 ? top_target_.get() : levels_[i - 1].dst.fd.get();
        // A top directory named with a trailing slash has an empty last field:
        // its target is the run's target directory itself.
        const char* name = l.dst.name_at < l.dst.name_end ? target_.v + l.dst.name_at : ".";
        dst = pfd >= 0 ? Entry{pfd, name, target_.v} : cwd_entry(target_.v);
    }
    return {&l.frame, dir_entry(i), l.src.fd.get(), &l.st, dst, l.dst.fd.get(), whole};
}

// Shows the operation level i's directory before its entries, its path text
// ended at the directory's own name for the while.
void Walk::before(std::size_t i) {
    Level& l = levels_[i];
    const char slash = path_.v[l.src.name_end];
    path_.v[l.src.name_end] = '\0';
    l.visited = true;
    l.state = ops_.before(event(i, false));
    path_.v[l.src.name_end] = slash;
}

// The identities of the run's target directory and all its ancestors: a walk
// whose source is one of them would copy into itself. The target need not
// exist yet: the search starts at its nearest existing ancestor.
void Walk::top_chain() {
    // The look-up is no file of the run: plain calls, outside the trace and the registry.
    struct Plain {
        int fd;
        ~Plain() {
            if (fd >= 0) ::close(fd);
        }
    };
    const char* t = tp_->v;
    std::size_t n = std::strlen(t);
    constexpr int how = O_PATH | O_DIRECTORY | O_CLOEXEC;
    Plain dir{-1};
    while ((dir.fd = ::open(n ? std::string(t, n).c_str() : ".", how)) < 0) {
        if (n == 0 || (n == 1 && t[0] == '/')) return;
        while (n > 1 && t[n - 1] == '/') --n;  // trailing slashes
        while (n > 0 && t[n - 1] != '/') --n;  // the last name
        while (n > 1 && t[n - 1] == '/') --n;  // the slashes before it
    }
    struct stat st;
    while (::fstat(dir.fd, &st) == 0 && targets_.insert(id_of(st)).second) {
        Plain up{::openat(dir.fd, "..", how)};
        if (up.fd < 0) break;
        std::swap(dir.fd, up.fd);
    }
}

// Is the entry a directory to walk? The type readdir gave spares a status call
// for anything else. The operations that change the tree hand a symbolic link
// on as it is, even one that points at a directory; cp, ln and lc follow it.
bool Walk::walks(const Frame& f, const Entry& e, unsigned char type, struct stat* st) {
    const bool keep = ops_.keeps_links();
    if (type == DT_LNK && keep) {
        V_TRACE(5, &f, "Symbolic link, not walked: \"%s\"", e.path);
        return false;
    }
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) return false;
    if (type == DT_DIR || keep) {
        // What the listing says the directory is, to be checked once it is open.
        if (d_statat(e, st, keep ? AT_SYMLINK_NOFOLLOW : 0) != 0) return false;
        if (S_ISLNK(st->st_mode)) V_TRACE(5, &f, "Symbolic link, not walked: \"%s\"", e.path);
        return S_ISDIR(st->st_mode);
    }
    return isadir(e, st) > 0;
}

// Writes tp's name, "/" and the walked directory's last field into the target
// text and makes that directory, then opens it. The field is read from the path
// text by its position: the text may have moved since it was found. False when
// the walk of this directory must not go on.
bool Walk::make_target(Level& l) {
    const Frame& f = l.frame;
    const std::size_t i = levels_.size() - 1;
    const int plen = i == 0 ? tp_->l : levels_[i - 1].tlen;
    const int fl_len = l.src.name_end - l.src.name_at;
    const int size = plen + fl_len + 3;
    V_TRACE(5, &f, "Make %d-byte target name from tp=\"%s\" and p=\"%.*s\"", size,
            i == 0 ? tp_->v : target_.v, fl_len, path_.v + l.src.name_at);
    if (!room(&target_, size, "dr-target")) return false;
    if (i == 0) std::memcpy(target_.v, tp_->v, plen);
    target_.v[plen] = '/';
    std::memcpy(target_.v + plen + 1, path_.v + l.src.name_at, fl_len);
    cut(&target_, plen + 1 + fl_len);
    l.tlen = target_.l;
    l.has_target = true;
    l.dst.name_at = plen + 1;
    l.dst.name_end = target_.l;
    V_TRACE(5, &f, "%d-byte target \"%s\"", target_.l, target_.v);

    // cp -r d d/sub would copy what it has just made again, until names grow too long.
    const Entry dst = event(i, false).dst;
    struct stat st;
    if (targets_.contains(l.src.id) || (::fstatat(dst.dir, dst.name, &st, 0) == 0 && id_of(st) == l.src.id)) {
        V_FAIL(by_msgs, EINVAL, "Can't walk \"%s\" into itself (\"%s\")", path_.v, target_.v);
        return false;
    }
    if (dst.dir >= 0) sink_.making(dst.dir);
    before(i);

    // A target directory made or met on the way is entered by its own name, never
    // through a link put in its place.
    l.dst.fd = open_dir(dst, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (!l.dst.fd.ok()) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            V_FAIL(by_msgs, err, "Can't walk \"%s\": its target \"%s\" is not a directory", path_.v,
                   target_.v);
            return false;
        }
        if (err == EMFILE || err == ENFILE || err == ENOMEM) {
            V_FAIL(by_msgs, err, "Can't walk \"%s\": its target \"%s\" can't be opened", path_.v, target_.v);
            return false;
        }
        return true;  // the entries go on to fail on the target's name themselves
    }
    if (d_fstat(l.dst.fd.get(), &st) == 0) {
        l.dst.id = id_of(st);
        l.dst.known = true;
        l.dst.listed = targets_.insert(l.dst.id).second;
    }
    return true;
}

// Opens the directory of the newest level and reads its names. False when the
// level is left alone; its frame still stands until leave().
bool Walk::enter(const struct stat* expected) {
    Level& l = levels_.back();
    const Frame& f = l.frame;
    const std::size_t i = levels_.size() - 1;
    const char* path = path_.v;
    V_TRACE(6, &f, "Called for \"%s\" tp=" VPTR "=\"%s\"", path, Vaddr(i == 0 ? tp_ : &target_),
            i == 0 ? tpname(tp_) : tpname(levels_[i - 1].has_target ? &target_ : nullptr));
    // The field is kept as a position: the path text grows below.
    l.src.name_at = static_cast<int>(lastfld('/', path) - path);
    l.src.name_end = path_.l;
    V_TRACE(5, &f, "%d-byte field \"%s\"", l.src.name_end - l.src.name_at, path + l.src.name_at);
    l.whole = false;

    const int nofollow = ops_.keeps_links() ? O_NOFOLLOW : 0;
    l.src.fd = open_dir(dir_entry(i), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    if (!l.src.fd.ok()) {
        const int err = errno;
        if (expected != nullptr && (err == ELOOP || err == ENOTDIR || err == ENOENT))
            V_FAIL(by_msgs, err, "Can't walk \"%s\": it changed under the walk", path);
        else V_FAIL(by_msgs, err, "Can't read \"%s\"", path);
        return false;
    }
    struct stat self {};
    if (d_fstat(l.src.fd.get(), &self) != 0) {
        V_FAIL(by_msgs, errno, "Can't read \"%s\"", path);
        return false;
    }
    if (expected != nullptr && !same_file(self, *expected)) {
        V_FAIL(by_msgs, changed_errno, "Can't walk \"%s\": it changed under the walk", path);
        return false;
    }
    l.src.id = id_of(self);
    l.st = self;
    l.src.known = true;
    // A walk through a link back to a directory it is already in would go round
    // until names grow too long.
    if (walking_.contains(l.src.id)) {
        V_FAIL(by_msgs, ELOOP, "Can't walk \"%s\": it leads back into a directory being walked", path);
        return false;
    }
    if (const int err = l.outside ? 0 : read_names(l.src.fd.get(), &l.names, &l.order); err != 0) {
        V_FAIL(by_msgs, err, "Can't read \"%s\"", path);
        return false;
    }
    if (ops_.passes_over_backups()) pass_over_backups(f, l.names, l.order);
    // What the listing says of its names ("." and ".." aside), for the sink to share the work out by.
    std::size_t dirs = 0, files = 0;
    for (const NameAt& n : l.order) {
        const char* name = l.names.v + n.at + 1;
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
        const auto type = static_cast<unsigned char>(l.names.v[n.at]);
        const bool dir = type == DT_DIR || type == DT_UNKNOWN || (type == DT_LNK && !ops_.keeps_links());
        ++(dir ? dirs : files);
    }
    sink_.listed(dirs, files);
    if (l.order.size() > inode_order_from)
        std::sort(l.order.begin(), l.order.end(),
                  [](const NameAt& a, const NameAt& b) { return a.ino < b.ino; });
    if (!put(&path_, path_.l, "/", 1, "dirent")) return false;
    l.plen = path_.l;
    V_TRACE(5, &f, "%d-byte path \"%s\"", path_.l, path_.v);

    if (tp_ != nullptr && tp_->v != nullptr && (i == 0 || levels_[i - 1].has_target)) {
        if (!make_target(l)) return false;
    } else {
        before(i);
    }
    l.src.listed = walking_.insert(l.src.id).second;
    l.whole = true;
    spare();
    return true;
}

// Closes the directories of the levels far above the newest one: a walk holds a
// few descriptors however deep it goes. The top level stays open.
void Walk::spare() {
    if (levels_.size() < keep_ + 2) return;
    Level& far = levels_[levels_.size() - keep_ - 2];
    if (&far == &levels_.front()) return;
    far.src.fd.reset();
    far.dst.fd.reset();
}

// Opens a directory of the walk. Where no descriptor is free, the levels the
// walk can open again are closed and it tries once more; where the sink holds
// some (the workers), it waits for them to be given back and tries again.
Fd Walk::open_dir(const Entry& e, int how) {
    Fd fd(d_openat(e, how, 0));
    auto short_of = [&fd] { return !fd.ok() && (errno == EMFILE || errno == ENFILE); };
    if (short_of() && shed(e.dir)) fd = Fd(d_openat(e, how, 0));
    if (short_of() && sink_.give_back()) fd = Fd(d_openat(e, how, 0));
    return fd;
}

// Closes the directories of every level but the top, the newest two and the
// one named by `except`; from now on the walk keeps no more levels open than
// it needs. False where there was none to close.
bool Walk::shed(int except) {
    bool any = false;
    for (std::size_t k = 1; k + 2 < levels_.size(); ++k)
        for (Side* side : {&levels_[k].src, &levels_[k].dst})
            if (side->fd.ok() && side->fd.get() != except) {
                side->fd.reset();
                any = true;
            }
    keep_ = 0;
    return any;
}

// Opens level i's directory again (one side) after the walk below it closed it:
// through ".." of the level below, and failing that down from the nearest open
// level by names, checking each directory's device and inode. False when it is
// no longer there: the tree was moved or changed under the walk.
bool Walk::reenter(std::size_t i, bool target_side) {
    auto side = [&](std::size_t k) -> Side& { return target_side ? levels_[k].dst : levels_[k].src; };
    Str& text = target_side ? target_ : path_;
    if (side(i).fd.ok() || !side(i).known) return true;

    // The directory's path text, ended for the trace line and put back after.
    const int end = side(i).name_end;
    const char keep = text.v[end];
    text.v[end] = '\0';
    reenter_err_ = changed_errno;
    auto same = [&](const Fd& fd, std::size_t k) {
        struct stat st;
        return fd.ok() && d_fstat(fd.get(), &st) == 0 && id_of(st) == side(k).id;
    };
    constexpr int how = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    bool ok = false;
    if (i + 1 < levels_.size() && side(i + 1).fd.ok()) {
        Fd fd = open_dir({side(i + 1).fd.get(), "..", text.v}, how);
        if (!fd.ok()) reenter_err_ = errno;
        if ((ok = same(fd, i))) side(i).fd = std::move(fd);
    }
    if (!ok) {
        // Each name as the walk first entered it: a source directory reached
        // through a link (which ".." does not lead back to) is reached so again.
        // Down from the nearest level still open, or from where the walk
        // reached a target by its whole name (its parent could not be opened);
        // only the levels the walk keeps open stay so.
        const int by_name = target_side || ops_.keeps_links() ? how : how & ~O_NOFOLLOW;
        std::size_t j = i;
        while (j > 0 && !side(j - 1).fd.ok() && side(j - 1).known) --j;
        ok = j > 0;
        Fd up;  // the level above the next, where it is not kept open
        int up_fd = j > 0 ? side(j - 1).fd.get() : -1;
        for (std::size_t k = j; ok && k <= i; ++k) {
            const std::string name(text.v + side(k).name_at, side(k).name_end - side(k).name_at);
            Fd fd;
            if (up_fd >= 0) {
                fd = open_dir({up_fd, name.c_str(), text.v}, by_name);
            } else {
                const char at_end = text.v[side(k).name_end];
                text.v[side(k).name_end] = '\0';
                fd = open_dir(cwd_entry(text.v), by_name);
                text.v[side(k).name_end] = at_end;
            }
            reenter_err_ = fd.ok() ? changed_errno : errno;
            ok = same(fd, k);
            if (!ok) break;
            up_fd = fd.get();
            if (k + keep_ >= i) side(k).fd = std::move(fd);
            else up = std::move(fd);
        }
    }
    text.v[end] = keep;
    return ok;
}

// Hands the next name of the newest level on, or walks into it.
void Walk::step() {
    Level& l = levels_.back();
    const Frame& f = l.frame;
    const int at = l.order[l.next++].at;
    const auto type = static_cast<unsigned char>(l.names.v[at]);
    sink_.at(static_cast<uint32_t>(l.next - 1));
    const char* name = l.names.v + at + 1;
    const int nlen = static_cast<int>(std::strlen(name));
    V_TRACE(5, &f, "Dirent: \"%s\"", name);
    if (name[0] == '.') {
        V_TRACE(6, &f, "Hidden: \"%s\"", name);
        if (!name[1] || (name[1] == '.' && !name[2])) {
            V_TRACE(5, &f, "Ignore: \"%s\"", name);
            return;
        }
    }
    if (!put(&path_, l.plen, name, nlen, "dirent")) {
        l.whole = false;
        l.next = l.order.size();
        return;
    }
    V_TRACE(5, &f, "%d-byte path \"%s\"", path_.l, path_.v);
    V_TRACE(5, &f, "%d-byte target \"%s\"", l.has_target ? target_.l : 0, l.has_target ? target_.v : "");

    const Entry e{l.src.fd.get(), path_.v + l.plen, path_.v};
    struct stat st;
    if (walks(f, e, type, &st)) {
        // -x: a directory on another file system than the top is a mount point.
        const bool outside = onefs && st.st_dev != levels_.front().src.id.dev;
        if (outside && ops_.keeps_links()) {
            // What changes the tree leaves it, and so every directory above it.
            V_FAIL(by_msgs, EXDEV, "Skipped \"%s\": it is on another file system", path_.v);
            l.whole = false;
            l.kept = true;
            return;
        }
        V_TRACE(5, &f, "Recurse thru directory \"%s\"", path_.v);
        // A level whose last name this is needs its names no more: a chain of
        // directories holds a name for each level, not a listing.
        if (l.next == l.order.size()) {
            if (l.names.m) str_zapsm(&l.names, "names");
            std::vector<NameAt>().swap(l.order);
            l.next = 0;
        }
        sink_.down();
        levels_.emplace_back();
        levels_.back().outside = outside;  // a copy makes it, empty
        if (!enter(&st)) leave();
        return;
    }
    Str* target = l.has_target ? &target_ : nullptr;
    const int tdir = l.has_target && l.dst.fd.ok() ? l.dst.fd.get() : AT_FDCWD;
    const WalkEntry w{e,      type, l.order[l.next - 1].ino,       l.src.id.dev,
                      target, tdir, l.dst.known ? l.dst.id.dev : 0};
    sink_.entry(w, ops_.after_waits() ? l.state.get() : nullptr);
    if (target) cut(target, l.tlen);
}

// Ends the newest level: the operation sees it after its entries, its
// directories are closed, and the walk goes on in the level above.
void Walk::leave() {
    const std::size_t i = levels_.size() - 1;
    Level& l = levels_.back();
    // The level above needs its directories again: the next names are its own.
    const bool parent = i == 0 || (reenter(i - 1, false) && reenter(i - 1, true));
    if (l.visited) {
        cut(&path_, l.src.name_end);
        if (l.has_target) cut(&target_, l.tlen);
        sink_.finished(event(i, l.whole && parent), std::move(l.state));
    }
    sink_.up();
    const bool kept = l.kept;
    if (l.src.listed) walking_.erase(l.src.id);
    if (l.dst.listed) targets_.erase(l.dst.id);
    l.src.fd.reset();
    l.dst.fd.reset();
    levels_.pop_back();
    if (levels_.empty()) return;

    Level& up = levels_.back();
    if (kept) {
        up.whole = false;
        up.kept = true;
    }
    if (!parent) {
        // Moved or replaced while the walk was below it (or out of descriptors):
        // the rest of it is left alone.
        cut(&path_, up.src.name_end);
        if (reenter_err_ == EMFILE || reenter_err_ == ENFILE || reenter_err_ == ENOMEM)
            V_FAIL(by_msgs, reenter_err_, "Can't read \"%s\"", path_.v);
        else V_FAIL(by_msgs, changed_errno, "Can't walk \"%s\": it changed under the walk", path_.v);
        up.next = up.order.size();
        up.whole = false;
    }
    if (up.has_target) cut(&target_, up.tlen);
}

void Walk::run(uint32_t arg) {
    sink_.begin(arg);
    if (tp_ != nullptr && tp_->v != nullptr) {
        top_target_ = Fd(top_fd_ >= 0 ? ::fcntl(top_fd_, F_DUPFD_CLOEXEC, 0)
                                      : d_openat(cwd_entry(tp_->v), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        top_chain();
    }
    levels_.emplace_back();
    if (!enter(nullptr)) leave();
    while (!levels_.empty()) {
        Level& l = levels_.back();
        if (l.next < l.order.size()) step();
        else leave();
    }
    sink_.end();  // the next argument starts on all that this one made
}

}  // namespace

bool WalkOps::in_order() const { return backupfl; }

bool WalkOps::passes_over_backups() const { return backupfl; }

long spare_descriptors() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
    const long limit = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
    const long held = open_descriptors();
    return held >= limit ? 0 : std::max(0L, limit - held - walk_needs);
}

void walk_tree(const char* path, Str* tp, WalkOps& ops, WalkSink& sink, uint32_t arg, int top) {
    Walk walk(path, tp, ops, sink, top);
    walk.run(arg);
}

}  // namespace tulk
