// Where a copy's data goes: the file its target name leads to, written in
// place, or a new file that takes the name only when it is whole (TempFile).
#pragma once
#include <utility>

#include "sys/entry.h"
#include "sys/fd.h"

namespace tulk {

class CopyTarget {
public:
    virtual ~CopyTarget() = default;
    // The open file the data is written into.
    virtual int fd() const = 0;
    // Where the file is until it is kept, for the calls that take a name (a
    // new link's or node's status): the target's own name, or a hidden one.
    virtual Entry entry(const Entry& target) const { return target; }
    // The data is whole: the file is closed (where a late write error shows)
    // and, if new, named. Returns 0, or -1 with errno; after a failure a new
    // file is gone and the target is as it was.
    virtual int keep() = 0;
    // The copy is given up: a file written in place keeps what it got, a new
    // file is removed.
    virtual void discard() = 0;
    // The data on stable storage now, before keep(), where the file is new:
    // 0, or -1 with errno (a write that could not be finished).
    virtual int sync_data() { return 0; }
};

// A file written in place, opened by the caller.
class InPlaceFile final : public CopyTarget {
public:
    explicit InPlaceFile(Fd fd) : fd_(std::move(fd)) {}
    int fd() const override { return fd_.get(); }
    int keep() override { return fd_.close(); }
    void discard() override { fd_.reset(); }

private:
    Fd fd_;
};

}  // namespace tulk
