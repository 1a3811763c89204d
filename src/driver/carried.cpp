// The run's table of the files with more than one name that it copied, by
// their device and inode, shared by every thread of the run under its lock.
#include "driver/carried.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "driver/driver.h"
#include "support/options.h"

namespace tulk {

namespace {

struct Copy {
    Carried at;
    off_t size;
    struct timespec mtime;  // with the size: an inode number used again is another file
};

std::mutex lock;
std::unordered_map<FileId, Copy, FileIdHash> copies;
std::atomic<bool> any{false};

}  // namespace

bool keeps_links(bool move) {
    return move || copylinks || (opcode == OP_COPY && (keepbits & keep_links) && recurse);
}

std::optional<Carried> carried(const struct stat& src) {
    if (!carried_any()) return std::nullopt;
    const std::lock_guard hold(lock);
    const auto it = copies.find(FileId::of(src));
    if (it == copies.end() || it->second.size != src.st_size ||
        it->second.mtime.tv_sec != src.st_mtim.tv_sec || it->second.mtime.tv_nsec != src.st_mtim.tv_nsec)
        return std::nullopt;
    return it->second.at;
}

void carry(const struct stat& src, const char* path, const FileId& made) {
    if (src.st_nlink < 2 || made.ino == 0) return;
    const std::lock_guard hold(lock);
    copies.insert_or_assign(FileId::of(src), Copy{{path, made}, src.st_size, src.st_mtim});
    any.store(true, std::memory_order_release);
}

bool carried_any() { return any.load(std::memory_order_acquire); }

}  // namespace tulk
