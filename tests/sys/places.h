// Where the tests of the copy engine put their files: in the scratch directory,
// on another file system, or one on each, to show both ways the kernel copies.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/need.h"
#include "common/scratch.h"

namespace systest {

// A directory on another file system than the scratch directories.
struct Shm {
    clitest::OtherFs fs;
    std::string dir = fs.dir();
    std::string path(const std::string& rel) const { return dir + "/" + rel; }
};

// The source and target directories of a case: one file system, or two.
struct Places {
    const char* name;
    bool src_shm;
    bool dst_shm;
};
inline void PrintTo(const Places& p, std::ostream* os) { *os << p.name; }

// A test with a place for sources and one for targets, skipped where there is
// no second file system.
class TwoPlaces : public ::testing::TestWithParam<Places> {
protected:
    clitest::Scratch s;
    Shm shm;
    void SetUp() override { SKIP_IF(shm.fs.why()); }
    std::string src(const std::string& rel) const { return GetParam().src_shm ? shm.path(rel) : s.path(rel); }
    std::string dst(const std::string& rel) const { return GetParam().dst_shm ? shm.path(rel) : s.path(rel); }
    bool one_fs() const { return GetParam().src_shm == GetParam().dst_shm; }
};

}  // namespace systest
