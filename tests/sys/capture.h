// Points the trace output at a scratch file for one test and reads back what was written.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "trace/trace.h"

namespace systest {

class TraceCapture {
public:
    TraceCapture() : path_(scratch_.path("trace.out")) {
        file_ = std::fopen(path_.c_str(), "w");
        EXPECT_NE(file_, nullptr);
        saved_ = tulk::Vout;
        tulk::Vout = file_;
    }
    ~TraceCapture() {
        tulk::Vout = saved_;
        if (file_ != nullptr) std::fclose(file_);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string text() {
        std::fflush(file_);
        return clitest::read_file(path_);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    const clitest::Scratch& scratch() const { return scratch_; }

private:
    clitest::Scratch scratch_;
    std::string path_;
    FILE* file_ = nullptr;
    FILE* saved_ = nullptr;
};

// The level of a trace letter, as the option parser would set it.
inline void setletter(char letter, int level) {
    tulk::Vflg[static_cast<unsigned char>(letter)] = static_cast<signed char>(level);
}

} // namespace systest
