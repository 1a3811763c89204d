/*
 * Makes the directories tests work in and keeps a list of those alive. Scratch and OtherFs each
 * enter their directory on construction, then on destruction take it off the list and delete the
 * tree. An empty name stands for a directory that could not be made, and is neither listed nor
 * removed.
 */
#include "common/scratch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/files.h"

namespace clitest {

std::string scratch_root() {
    const char* t = std::getenv("TMPDIR");
    struct stat st;
    // A relative TMPDIR, or one that names no existing directory, is passed over for /tmp.
    if (t && *t == '/' && ::stat(t, &st) == 0 && S_ISDIR(st.st_mode)) return t;
    return "/tmp";
}

std::string make_unique_dir(const std::string& parent, const std::string& stem) {
    std::string tmpl = parent + "/" + stem + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return "";
    ::chmod(buf.data(), 0755);
    return buf.data();
}

namespace {

std::vector<std::string>& places() {
    static std::vector<std::string> live;
    return live;
}

void hold_place(const std::string& dir) {
    if (!dir.empty()) places().push_back(dir);
}

void drop_place(const std::string& dir) {
    std::vector<std::string>& live = places();
    for (auto it = live.begin(); it != live.end(); ++it)
        if (*it == dir) {
            live.erase(it);
            return;
        }
}

}  // namespace

// This is the live list itself, so its contents change as scratch objects come and go.
const std::vector<std::string>& scratch_places() { return places(); }

Scratch::Scratch() : dir_(make_unique_dir(scratch_root(), "tulk")) {
    if (dir_.empty()) ADD_FAILURE() << "mkdtemp under " << scratch_root() << ": " << std::strerror(errno);
    hold_place(dir_);
}

Scratch::~Scratch() {
    drop_place(dir_);
    if (!dir_.empty()) remove_tree(dir_);
}

namespace {

bool device_of(const std::string& path, dev_t* dev) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    *dev = st.st_dev;
    return true;
}

}  // namespace

OtherFs::OtherFs() {
    dev_t here = 0;
    if (!device_of(scratch_root(), &here)) {
        why_ = "no scratch directory " + scratch_root();
        return;
    }
    // The first parent on another device where a directory can be made wins; a parent that can't
    // be examined is skipped. On success why_ stays empty.
    for (const char* parent : {"/dev/shm", TULK_BUILD_DIR}) {
        dev_t there = 0;
        if (!device_of(parent, &there) || there == here) continue;
        dir_ = make_unique_dir(parent, "tulk-far");
        if (!dir_.empty()) {
            hold_place(dir_);
            return;
        }
    }
    why_ =
        "needs a second file system: neither /dev/shm nor the build tree is writable on another device "
        "than " +
        scratch_root();
}

OtherFs::~OtherFs() {
    drop_place(dir_);
    if (!dir_.empty()) remove_tree(dir_);
}

}  // namespace clitest
