// The run's table of the files with more than one name that it copied, by
// their device and inode, shared by every thread of the run under its lock.
#include "driver/carried.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "driver/driver.h"
#include "support/options.h"

namespace tulk {

namespace {

struct Copy {
    Carried at;
    off_t size;
    struct timespec mtime;  // with the size: an inode number used again is another file
    unsigned walk;          // the walk with backups on it was made in, else 0
    // With backups on, the names the run gave it, the first too, each with the
    // walk it was given in.
    std::vector<std::pair<std::string, unsigned>> names;
};

std::mutex lock;
std::unordered_map<FileId, Copy, FileIdHash> copies;
std::unordered_map<FileId, FileId, FileIdHash> sources;  // each copy's source, the key of its record
std::atomic<bool> any{false};
unsigned walks = 0;     // the walks with backups on so far
unsigned walk_now = 0;  // the one going on, else 0
std::string walk_root;  // its target's name, once known, in the form of plain()
std::string walk_from;  // its source's, the same way

// A name's text without what leaves it the same name: "//" as "/", "/./" as
// "/", and a "/" or "/." at the end; so that one name under another shows as
// a prefix.
std::string plain(const char* path) {
    std::string s;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' && !s.empty() && s.back() == '/') continue;
        s += *p;
        if (s.size() >= 3 && s.compare(s.size() - 3, 3, "/./") == 0) s.resize(s.size() - 2);
    }
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) s.resize(s.size() - 1);
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Whether a backup of the walk going on may move the copy aside: a name of it
// lies below the walk's target where the walk's source has a file to put
// there, or where that is not known. (A plain call: no file of the run.)
bool in_reach(const Copy& c) {
    if (walk_root.empty()) return true;
    for (const auto& [name, walk] : c.names) {
        if (walk == walk_now) continue;  // given by the walk itself, which comes to each name once
        const std::string n = plain(name.c_str());
        const std::size_t at = walk_root == "/" ? 1 : walk_root.size() + 1;
        if (n.size() <= at || n.compare(0, walk_root.size(), walk_root) != 0 || n[at - 1] != '/') continue;
        const std::string from = walk_from + "/" + n.substr(at);
        struct stat st;
        if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

// Forgets the record of the copy `made`, where there is one.
void forget(const FileId& made) {
    const auto it = sources.find(made);
    if (it == sources.end()) return;
    const auto c = copies.find(it->second);
    if (c != copies.end() && c->second.at.made == made) copies.erase(c);
    sources.erase(it);
}

}  // namespace

bool keeps_links(bool move) {
    return move || copylinks || (opcode == OP_COPY && (keepbits & keep_links) && recurse);
}

std::optional<Carried> carried(const struct stat& src) {
    if (!carried_any()) return std::nullopt;
    const std::lock_guard hold(lock);
    const auto it = copies.find(FileId::of(src));
    if (it == copies.end() || it->second.size != src.st_size ||
        it->second.mtime.tv_sec != src.st_mtim.tv_sec || it->second.mtime.tv_nsec != src.st_mtim.tv_nsec ||
        (walk_now != 0 && it->second.walk != walk_now && in_reach(it->second)))
        return std::nullopt;
    return it->second.at;
}

void carry(const struct stat& src, const char* path, const FileId& made) {
    if (src.st_nlink < 2 || made.ino == 0) return;
    const std::lock_guard hold(lock);
    const FileId from = FileId::of(src);
    const auto it = copies.find(from);
    if (it != copies.end()) sources.erase(it->second.at.made);
    Copy c{{path, made}, src.st_size, src.st_mtim, walk_now, {}};
    if (backupfl) c.names.emplace_back(path, walk_now);
    copies.insert_or_assign(from, std::move(c));
    sources.insert_or_assign(made, from);
    any.store(true, std::memory_order_release);
}

void carry_name(const struct stat& src, const char* path) {
    if (!backupfl) return;  // asked only by a walk with backups on
    const std::lock_guard hold(lock);
    const auto it = copies.find(FileId::of(src));
    if (it != copies.end()) it->second.names.emplace_back(path, walk_now);
}

bool carried_any() { return any.load(std::memory_order_acquire); }

int back_up_target(const Entry& dst) {
    // The name itself, as the backup renames it: a link to a copy leaves the copy where it is.
    // (Plain calls: the trace shows the backup's own.)
    struct stat was;
    const bool look =
        carried_any() && ::fstatat(dst.dir, dst.name, &was, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(was.st_mode);
    const int r = backup_reported(dst);
    if (r < 0 || !look) return r;
    // A backup that keeps no generations leaves the file under its name.
    struct stat now;
    if (::fstatat(dst.dir, dst.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, was)) return r;
    const std::lock_guard hold(lock);
    forget(FileId::of(was));
    return r;
}

WalkCopies::WalkCopies() {
    if (!backupfl) return;
    const std::lock_guard hold(lock);
    walk_now = ++walks;
}

WalkCopies::~WalkCopies() {
    const std::lock_guard hold(lock);
    walk_now = 0;
    walk_root.clear();
    walk_from.clear();
}

void walk_target(const char* from, const char* path) {
    const std::lock_guard hold(lock);
    if (walk_now == 0 || !walk_root.empty()) return;
    walk_root = plain(path);
    walk_from = plain(from);
}

}  // namespace tulk
