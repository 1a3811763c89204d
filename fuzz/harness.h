// What the fuzz targets that run the system in-process share: their flags,
// the scratch directories, the small trees their inputs work on, and the
// reset of the system's globals that makes every input start as a fresh
// process would.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace fuzzsup {

// For LLVMFuzzerInitialize. Adds, unless the command line gives them:
// -artifact_prefix=<starting directory>/ (the inputs run in the scratch
// directory), -close_fd_mask=3 (the system's own standard output and error
// are discarded; libFuzzer and the sanitizers keep the real standard error;
// -close_fd_mask=0 shows them again) and -timeout=25 (an input that hangs,
// e.g. on a FIFO, fails in 25 s); makes the corpus directories and input
// files named by relative paths absolute. Makes the scratch directories and
// moves into the first one; a watching process removes them when this one
// ends, also after a crash.
void initialize(int* argc, char*** argv, bool other_fs = false);

// The scratch directory (the working directory while inputs run): under
// TMPDIR when it is set, else in /dev/shm where it may be written, else in
// /tmp. A second one on another file system (the other of /dev/shm and
// TMPDIR or /tmp), "" when there is none.
const std::string& scratch();
const std::string& other_scratch();

// Writes the message to the real standard error and aborts: the input is a crash.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char* fmt, ...);

// Everything inside the directory removed, never following a symbolic link.
void empty(const char* dir);
// A file with the given text, a directory, a symbolic link, a FIFO.
void put_file(const char* name, const std::string& text);
void put_dir(const char* name);
void put_link(const char* text, const char* name);
void put_fifo(const char* name);
// The whole content of a file, or false when it can't be read.
bool read_all(const char* name, std::string* out);
// The text of a symbolic link, or false when name is none.
bool read_link(const char* name, std::string* out);
bool exists(const char* name);

// Called first in every input: notes the open descriptors; the first call
// also takes the picture of the globals.
void begin_input();
// Called last in every input. Checks what every run must leave as it found
// it (the function stack and the open descriptors), then puts the globals
// back as the picture has them: closes a log file the input opened, releases
// what the run made the records own, forgets what the run moved, and empties
// the scratch directories.
void end_input();

// Runs the program in-process under the arguments (args[0] is the name it is
// started under) with standard input from stdin_text, and returns its status.
// The globals stay as the run left them until the next run or the end of the
// input, which first check and reset them as end_input does; the argument
// texts stay valid as long. With out, what the run wrote to standard output
// is handed back.
int run(const std::vector<std::string>& args, const std::string& stdin_text = "", std::string* out = nullptr);

// The argument vector of the last run, as the run left it (the option pass
// packs the file arguments in place).
const std::vector<char*>& last_argv();

// A name of an input made harmless as a file name inside the scratch
// directory: each "/" becomes "_", and ".." becomes "_.".
std::string contained(std::string name);

// Reads an input front to back.
struct Reader {
    const unsigned char* p;
    std::size_t n;
    unsigned byte() { return n ? (--n, *p++) : 0u; }
    bool more() const { return n != 0; }
    // Bytes up to (not including) the next sep, or to the end; the sep is used up.
    std::string until(unsigned char sep);
};

}  // namespace fuzzsup
