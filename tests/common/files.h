// Small file helpers for the tests, on absolute paths.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace clitest {

void write_file(const std::string& path, const std::string& data, int mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds
bool is_symlink(const std::string& path);
int file_mode(const std::string& path);  // permission bits
void make_dir(const std::string& path, int mode = 0755);
// A socket bound at path (then closed: the name stays) and a FIFO.
bool make_socket(const std::string& path);
bool make_fifo(const std::string& path);
// Removes a tree, giving back first any permission a test took away.
void remove_tree(const std::string& path);

// A chain of `depth` directories named `dir` below root, with a file "f"
// holding text(level) in every level. Built by descriptors: the paths may be
// too long for a name.
void make_chain(const std::string& root, int depth, const std::string& dir,
                const std::function<std::string(int)>& text);

// n bytes of a pattern that differs with the seed.
std::string pattern(std::size_t n, unsigned seed);

}  // namespace clitest
