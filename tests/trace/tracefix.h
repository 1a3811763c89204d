// Shared fixture of the trace tests: the trace output goes to a temporary file
// that a test reads back, and the process environment is one the test chooses.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "trace/trace.h"

extern char** environ;

namespace tracetest {

// Everything written to f so far.
inline std::string contents(FILE* f) {
    fflush(f);
    std::string s;
    long end = ftell(f);
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fseek(f, end, SEEK_SET);
    return s;
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class TraceOut : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        tulk::Vout = out_;
        saved_env_ = environ;
        environ = env_.data();
    }
    void TearDown() override {
        environ = saved_env_;
        if (tulk::Vout == out_) tulk::Vout = nullptr;
        fclose(out_);
    }
    std::string out() { return contents(out_); }
    // Replaces the process environment by the given entries.
    void set_env(const std::vector<std::string>& entries) {
        env_text_ = entries;
        env_.clear();
        for (auto& e : env_text_) env_.push_back(e.data());
        env_.push_back(nullptr);
        environ = env_.data();
    }

    FILE* out_ = nullptr;

private:
    char** saved_env_ = nullptr;
    std::vector<std::string> env_text_;
    std::vector<char*> env_{nullptr};
};

} // namespace tracetest
