/*
 * Makes uniquely named directories and ties their removal to the lifetime of the owning object. An
 * empty dir_ means that none was made, and the destructors then remove nothing.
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
    // A relative TMPDIR is passed over, since its meaning would change with the current directory.
    if (t && *t == '/' && ::stat(t, &st) == 0 && S_ISDIR(st.st_mode)) return t;
    return "/tmp";
}

std::string make_unique_dir(const std::string& parent, const std::string& stem) {
    std::string tmpl = parent + "/" + stem + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it gets a writable, terminated copy. It creates the
    // directory with mode 0700, hence the chmod after it.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return "";
    ::chmod(buf.data(), 0755);
    return buf.data();
}

Scratch::Scratch() : dir_(make_unique_dir(scratch_root(), "tulk")) {
    if (dir_.empty()) ADD_FAILURE() << "mkdtemp under " << scratch_root() << ": " << std::strerror(errno);
}

Scratch::~Scratch() {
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
    // A parent is skipped when it is missing or on the scratch device, and also when mkdtemp fails
    // there. Only after both have dropped out is why_ set.
    for (const char* parent : {"/dev/shm", TULK_BUILD_DIR}) {
        dev_t there = 0;
        if (!device_of(parent, &there) || there == here) continue;
        dir_ = make_unique_dir(parent, "tulk-far");
        if (!dir_.empty()) return;
    }
    why_ =
        "needs a second file system: neither /dev/shm nor the build tree is writable on another device "
        "than " +
        scratch_root();
}

OtherFs::~OtherFs() {
    if (!dir_.empty()) remove_tree(dir_);
}

}  // namespace clitest
