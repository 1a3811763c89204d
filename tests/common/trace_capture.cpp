/*
 * Swaps tulk::Vout for a nameless temporary file, so that what the trace layer writes can be
 * compared as text by a test. Readers flush the stream first and then go through read_fd, which
 * reads by position from offset 0, so looking at the text does not move the place where the next
 * trace line goes. TempFd gives the same reading back for output written straight to a descriptor.
 */
#include "common/trace_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "trace/trace.h"

namespace testsup {

TraceCapture::TraceCapture() : file_(std::tmpfile()), saved_(tulk::Vout) {
    if (file_ == nullptr) ADD_FAILURE() << "tmpfile for the trace output";
    tulk::Vout = file_;
}

TraceCapture::TraceCapture(int level) : TraceCapture() { tulk::Vlvl = level; }

TraceCapture::~TraceCapture() {
    // Vout goes back only while it still is this file, so a stream set since then stays. It
    // happens before fclose, which would otherwise leave Vout on a closed stream.
    if (tulk::Vout == file_) tulk::Vout = saved_;
    if (file_ != nullptr) std::fclose(file_);
}

std::string TraceCapture::text() const {
    if (file_ == nullptr) return "";
    std::fflush(file_);
    return read_fd(fileno(file_));
}

std::vector<std::string> TraceCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

void TraceCapture::clear() {
    if (file_ == nullptr) return;
    std::fflush(file_);
    // Rewinding comes before the cut: a write at the old offset would leave a hole of zero bytes
    // in front of the next text.
    std::rewind(file_);
    if (::ftruncate(fileno(file_), 0) != 0) ADD_FAILURE() << "ftruncate of the trace output";
}

void set_letter(char letter, int level) {
    tulk::Vflg[static_cast<unsigned char>(letter)] = static_cast<signed char>(level);
}

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping ones count: "aa" occurs
    // twice in "aaa".
    for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
    return n;
}

std::string read_fd(int fd) {
    std::string all;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, chunk, sizeof chunk, at)) > 0; at += n) all.append(chunk, n);
    return all;
}

TempFd::TempFd() : file_(std::tmpfile()) {
    if (file_ == nullptr) ADD_FAILURE() << "tmpfile";
}

TempFd::~TempFd() {
    if (file_ != nullptr) std::fclose(file_);
}

int TempFd::fd() const { return file_ != nullptr ? fileno(file_) : -1; }

}  // namespace testsup
