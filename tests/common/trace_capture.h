// The trace output of in-process tests caught in an unnamed temporary file,
// and a temporary descriptor whose contents can be read back.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace testsup {

// Makes a temporary file the trace output while it lives; the constructor with a
// level also sets the general trace level. The levels need no restoring: every
// test starts from the levels the process started with.
class TraceCapture {
public:
    TraceCapture();
    explicit TraceCapture(int level);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string text() const;
    std::vector<std::string> lines() const;
    bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }
    // Forgets what was written so far, for the next case of a table.
    void clear();
    FILE* file() const { return file_; }

private:
    FILE* file_;
    FILE* saved_;
};

// Sets the trace level of one letter ('s' system calls, 'M' memory, 'S' sleep).
void set_letter(char letter, int level);

// How often piece occurs in text.
int count(const std::string& text, const std::string& piece);

// Everything in the file behind fd, whatever its offset.
std::string read_fd(int fd);

// A temporary file open for reading and writing, removed when it goes.
class TempFd {
public:
    TempFd();
    ~TempFd();
    TempFd(const TempFd&) = delete;
    TempFd& operator=(const TempFd&) = delete;
    int fd() const;
    std::string text() const { return read_fd(fd()); }

private:
    FILE* file_;
};

}  // namespace testsup
