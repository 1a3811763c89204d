// The run's table of the files with more than one name that it copied, by
// their device and inode, shared by every thread of the run under its lock.
#include "driver/carried.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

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
};

std::mutex lock;
std::unordered_map<FileId, Copy, FileIdHash> copies;
std::unordered_map<FileId, FileId, FileIdHash> sources;  // each copy's source, the key of its record
std::atomic<bool> any{false};
unsigned walks = 0;     // the walks with backups on so far
unsigned walk_now = 0;  // the one going on, else 0

// Forgets the record of the copy `made`, where there is one.
void forget(const FileId& made) {
    const auto it = sources.find(made);
    if (it == sources.end()) return;
    const auto c = copies.find(it->second);
    if (c != copies.end() && c->second.at.made == made) copies.erase(c);
    sources.erase(it);
}

}  // namespace

bool keeps_links(bool move) { return move || (opcode == OP_COPY && preserve && recurse); }

std::optional<Carried> carried(const struct stat& src) {
    if (!carried_any()) return std::nullopt;
    const std::lock_guard hold(lock);
    const auto it = copies.find(FileId::of(src));
    if (it == copies.end() || it->second.size != src.st_size ||
        it->second.mtime.tv_sec != src.st_mtim.tv_sec || it->second.mtime.tv_nsec != src.st_mtim.tv_nsec ||
        (walk_now != 0 && it->second.walk != walk_now))
        return std::nullopt;
    return it->second.at;
}

void carry(const struct stat& src, const char* path, const FileId& made) {
    if (src.st_nlink < 2 || made.ino == 0) return;
    const std::lock_guard hold(lock);
    const FileId from = FileId::of(src);
    const auto it = copies.find(from);
    if (it != copies.end()) sources.erase(it->second.at.made);
    copies.insert_or_assign(from, Copy{{path, made}, src.st_size, src.st_mtim, walk_now});
    sources.insert_or_assign(made, from);
    any.store(true, std::memory_order_release);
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
}

}  // namespace tulk
