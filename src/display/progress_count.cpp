// The count ahead of the work for the progress line: the files and bytes of
// each argument as the run will take it. It lists a tree as the walk does,
// each directory opened relative to its parent's descriptor by its own name,
// and keeps no names: a level holds its descriptor while it is one of the few
// nearest, its place in its listing, and its identity, checked again when it
// is opened once more through ".." of the level below.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "display/progress.h"
#include "sys/identity.h"

namespace tulk {

namespace {

// Levels whose directories stay open below the one being counted.
constexpr std::size_t open_levels = 8;
// A listing is read this much at a time, into the buffer of an open level.
constexpr int listing_size = 8192;
// The count's tick comes every so many entries.
constexpr int tick_every = 256;

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

struct Level {
    int fd = -1;
    FileId id;
    bool by_link = false;  // entered through a symbolic link: its ".." leads elsewhere
    std::unique_ptr<char[]> buf;
    int len = 0, pos = 0;  // the part of the listing read and not yet taken
    off_t next = 0;        // the listing's place after the last entry taken
    bool ended = false;
    Level() = default;
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    ~Level() { shut(); }
    void shut() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        buf.reset();
        len = pos = 0;
    }
};

class Tally {
public:
    Tally(bool keeps_links, bool sizes, ProgressTally& t, void (*tick)())
        : keeps_(keeps_links), sizes_(sizes), t_(t), tick_(tick) {}
    void tree(const char* path);

private:
    bool enter(int dir, const char* name, bool by_link);
    bool next_entry(Level& l, const dirent64*& de);
    void entry(Level& l, const dirent64& de);
    bool leave();
    void spare();
    void file(const struct stat* st) {
        ++t_.files;
        if (sizes_ && st != nullptr && S_ISREG(st->st_mode)) t_.bytes += st->st_size;
    }

    bool keeps_;
    bool sizes_;
    ProgressTally& t_;
    void (*tick_)();
    int seen_ = 0;              // entries since the last tick
    std::deque<Level> levels_;  // a level stays where it is while those below come and go
    std::unordered_set<FileId, FileIdHash> walking_;  // the directories on the way down
};

// Opens a directory below the newest level (or the top) and puts it on the
// way down; false where the walk would not enter it either.
bool Tally::enter(int dir, const char* name, bool by_link) {
    const int fd = ::openat(dir, name, dir_flags | (by_link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) t_.whole = false;
        return false;
    }
    Level& l = levels_.emplace_back();
    l.fd = fd;
    l.by_link = by_link;
    struct stat st;
    // A link back to a directory on the way down: the walk refuses it.
    if (::fstat(fd, &st) != 0 || walking_.contains(FileId::of(st))) {
        levels_.pop_back();
        return false;
    }
    l.id = FileId::of(st);
    l.buf = std::make_unique<char[]>(listing_size);
    walking_.insert(l.id);
    spare();
    return true;
}

// Closes the directory of a level far above the newest one, where the level
// below it can open it again by "..": a count holds a few descriptors however
// deep it goes. The top stays open.
void Tally::spare() {
    if (levels_.size() <= open_levels + 1) return;
    const std::size_t far = levels_.size() - open_levels - 1;
    if (far > 0 && !levels_[far + 1].by_link) levels_[far].shut();
}

// The next entry of the level's listing, read on where it was left.
bool Tally::next_entry(Level& l, const dirent64*& de) {
    if (l.pos >= l.len) {
        if (l.ended) return false;
        const ssize_t got = ::getdents64(l.fd, l.buf.get(), listing_size);
        if (got <= 0) {
            l.ended = true;
            return false;
        }
        l.len = static_cast<int>(got);
        l.pos = 0;
    }
    de = reinterpret_cast<const dirent64*>(l.buf.get() + l.pos);
    l.pos += de->d_reclen;
    l.next = de->d_off;
    return true;
}

// One entry: a file counted, or a directory the walk would enter.
void Tally::entry(Level& l, const dirent64& de) {
    if (tick_ != nullptr && ++seen_ == tick_every) {
        seen_ = 0;
        tick_();
    }
    const char* name = de.d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return;
    struct stat st;
    const unsigned char type = de.d_type;
    if (type == DT_DIR) {
        enter(l.fd, name, false);
        return;
    }
    if (type == DT_LNK || type == DT_UNKNOWN) {
        if (::fstatat(l.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return file(nullptr);
        if (S_ISDIR(st.st_mode)) {
            enter(l.fd, name, false);
            return;
        }
        if (!S_ISLNK(st.st_mode) || keeps_) return file(&st);
        // cp, ln and lc follow a link: into a directory, or to the file it names.
        if (::fstatat(l.fd, name, &st, 0) != 0) return file(nullptr);
        if (S_ISDIR(st.st_mode) && enter(l.fd, name, true)) return;
        if (S_ISDIR(st.st_mode)) return;
        return file(&st);
    }
    if (sizes_ && type == DT_REG && ::fstatat(l.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return file(&st);
    file(nullptr);
}

// Ends the newest level and opens the one above again where it was closed;
// false where that is no longer the directory it was (the count stops there).
bool Tally::leave() {
    Level& l = levels_.back();
    walking_.erase(l.id);
    if (levels_.size() > 1) {
        Level& up = levels_[levels_.size() - 2];
        if (up.fd < 0) {
            const int fd = ::openat(l.fd, "..", dir_flags | O_NOFOLLOW);
            struct stat st;
            const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && FileId::of(st) == up.id;
            if (!same || ::lseek(fd, up.next, SEEK_SET) < 0) {
                if (fd >= 0) ::close(fd);
                t_.whole = false;
                return false;
            }
            up.fd = fd;
            up.buf = std::make_unique<char[]>(listing_size);
        }
    }
    levels_.pop_back();
    return true;
}

void Tally::tree(const char* path) {
    if (!enter(AT_FDCWD, path, !keeps_)) return;
    const dirent64* de = nullptr;
    while (!levels_.empty()) {
        Level& l = levels_.back();
        if (next_entry(l, de)) entry(l, *de);
        else if (!leave()) break;
    }
    levels_.clear();
}

// An argument the operations that change the tree refuse: a last name "." or
// "..", or the root directory.
bool refused(const char* path) {
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    const std::string_view last = p.substr(slash == std::string_view::npos ? 0 : slash + 1);
    struct stat st, root;
    return last == "." || last == ".." ||
           (::lstat(path, &st) == 0 && ::stat("/", &root) == 0 && same_file(st, root));
}

}  // namespace

void progress_tally(const char* arg, bool recurse, bool keeps_links, bool sizes, ProgressTally& t,
                    void (*tick)()) {
    if (keeps_links && refused(arg)) return;
    struct stat st, own;
    const bool has_own = ::lstat(arg, &own) == 0;
    const bool has_st = ::stat(arg, &st) == 0;
    const bool link = has_own && S_ISLNK(own.st_mode);
    if (recurse && has_st && S_ISDIR(st.st_mode) && !(keeps_links && link))
        return Tally(keeps_links, sizes, t, tick).tree(arg);
    ++t.files;
    // A file as the operation takes it: the link itself where links are kept.
    const bool known = keeps_links ? has_own : has_st;
    const struct stat& taken = keeps_links ? own : st;
    if (sizes && known && S_ISREG(taken.st_mode)) t.bytes += taken.st_size;
}

}  // namespace tulk
