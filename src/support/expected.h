// A result that is either a value or the errno of the failure that kept it from being made.
#pragma once
#include <optional>
#include <utility>

namespace tulk {

// The errno a factory failed with, turned into an Expected of any kind.
struct Failure {
    int err;
};

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    Expected(Failure f) : err_(f.err) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    // The errno of the failure; 0 when there is a value.
    int error() const { return err_; }

private:
    std::optional<T> value_;
    int err_ = 0;
};

}  // namespace tulk
