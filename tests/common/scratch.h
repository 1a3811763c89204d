// Scratch directories: each made by mkdtemp under a unique name, removed with
// everything in it when its owner goes, also when a test fails half-way.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clitest {

// Where scratch directories go: $TMPDIR, else /tmp.
std::string scratch_root();

// A fresh directory under scratch_root(), open to others for reading (mode 755)
// so that a run as another user can reach what a test puts there.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    std::string dir_;
};

// A fresh directory on another file system than scratch_root(): under /dev/shm,
// or under the build tree when /dev/shm is on the scratch directories' device.
// When neither is, why() says so and dir() is empty.
class OtherFs {
public:
    OtherFs();
    ~OtherFs();
    OtherFs(const OtherFs&) = delete;
    OtherFs& operator=(const OtherFs&) = delete;
    const std::string& why() const { return why_; }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    std::string dir_;
    std::string why_;
};

// A test that works in its own scratch directory: p("a") is the path of a there.
class ScratchTest : public ::testing::Test {
protected:
    Scratch s;
    std::string p(const std::string& rel) const { return s.path(rel); }
};

// The scratch directories alive now (of Scratch and OtherFs): the places where
// a run of the tool as root may write (see Options::host_mounts in cli.h).
const std::vector<std::string>& scratch_places();

// Makes a directory with a unique name (parent/stem-XXXXXX); "" if it can't.
std::string make_unique_dir(const std::string& parent, const std::string& stem);

}  // namespace clitest
