// The main of every test binary: each test starts from the process state that
// the binary started with, whatever order the tests run in.
#include <gtest/gtest.h>

#include "common/state.h"

namespace {

class FreshStart : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { testsup::restore_start(); }
    // Also after the test: gtest's own report must not go to a descriptor the test closed.
    void OnTestEnd(const ::testing::TestInfo&) override { testsup::restore_start(); }
};

}  // namespace

int main(int argc, char** argv) {
    testsup::save_start();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStart);
    return RUN_ALL_TESTS();
}
