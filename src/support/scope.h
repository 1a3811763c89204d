// A counter raised for the life of a scope and lowered again on every way out.
#pragma once

namespace tulk {

// ScopeAdd depth(bpdepth) counts one more level while it lives;
// ScopeAdd lower(Vlvl, -1) lowers a level for the same span.
class ScopeAdd {
public:
    explicit ScopeAdd(int& counter, int by = 1) : counter_(counter), by_(by) { counter_ += by_; }
    ~ScopeAdd() { counter_ -= by_; }
    ScopeAdd(const ScopeAdd&) = delete;
    ScopeAdd& operator=(const ScopeAdd&) = delete;

private:
    int& counter_;
    int by_;
};

}  // namespace tulk
