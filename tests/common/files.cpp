/*
 * Builds, inspects and clears away the files a test works on. Writing a file and making a socket,
 * FIFO or chain report trouble as gtest failures, while the queries answer with an empty, false or
 * negative value and remove_tree ignores errors. The queries on names use lstat, so a dangling
 * link still counts as existing.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace clitest {

// The old name is unlinked first, so a link there is replaced instead of its target being
// overwritten. The closing fchmod sets the exact mode, since open lets the umask take bits away.
void write_file(const std::string& path, const std::string& data, int mode) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "create " << path << ": " << std::strerror(errno);
        return;
    }
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        ADD_FAILURE() << "write " << path;
    ::fchmod(fd, mode);
    ::close(fd);
}

// A file that can't be opened reads as "", just like an empty one; exists() tells them apart.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The mask keeps setuid, setgid and sticky besides the nine permission bits; -1 means lstat
// failed.
int file_mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Only the last directory gets the mode; parents made on the way keep the default one.
// create_directories throws on failure.
void make_dir(const std::string& path, int mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

bool make_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, as the copy below includes the terminating null.
    if (path.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "socket path too long: " << path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok) ADD_FAILURE() << "socket " << path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

bool make_fifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0644) == 0) return true;
    ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
    return false;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        ::chmod(path.c_str(), 0755);
        // Each directory is opened up when the iterator reaches it, before the increment descends
        // into it, so one pass suffices even for nested locked directories.
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path, ec);
}

// The i >> 8 term keeps 256-byte blocks from repeating: with seed 1, byte 0 is 7 and byte 256 is
// 8.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

// Depth 2 gives three files: in root, root/dir and root/dir/dir. A failed ASSERT leaves only this
// function, so the caller goes on.
void make_chain(const std::string& root, int depth, const std::string& dir,
                const std::function<std::string(int)>& text) {
    make_dir(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i <= depth; ++i) {
        const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(f, 0);
        const std::string data = text(i);
        ASSERT_EQ(::write(f, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(f);
        if (i == depth) break;
        ASSERT_EQ(::mkdirat(fd, dir.c_str(), 0755), 0);
        const int next = ::openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
}

}  // namespace clitest
