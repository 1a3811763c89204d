// Test helpers: trace output caught in a temporary file, and a temporary
// descriptor whose contents can be read back.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

#include "trace/trace.h"

namespace testsup {

// Makes a temporary file the trace output at the given general level.
class TraceCapture {
public:
    explicit TraceCapture(int level = 9) : file_(std::tmpfile()), saved_(tulk::Vout) {
        tulk::Vout = file_;
        tulk::Vlvl = level;
    }
    ~TraceCapture() {
        tulk::Vout = saved_;
        std::fclose(file_);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string text() const {
        std::fflush(file_);
        return read_fd(fileno(file_));
    }
    bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

    static std::string read_fd(int fd) {
        std::string all;
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) all.append(chunk, n);
        return all;
    }

private:
    FILE* file_;
    FILE* saved_;
};

// A temporary file open for reading and writing, removed when the test ends.
class TempFd {
public:
    TempFd() : file_(std::tmpfile()) {}
    ~TempFd() { std::fclose(file_); }
    TempFd(const TempFd&) = delete;
    TempFd& operator=(const TempFd&) = delete;
    int fd() const { return fileno(file_); }
    std::string text() const { return TraceCapture::read_fd(fd()); }

private:
    FILE* file_;
};

} // namespace testsup
