// What some tests need of the machine, checked before they start: each check
// gives "" when the need is met, else a one-line reason for the skip.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace clitest {

// Running the tool as user nobody (setpriv, so root), able to reach a scratch directory.
std::string why_not_as_nobody();
// A user namespace with private mounts (unshare -rm).
std::string why_no_user_namespace();
// Making device nodes (mknod, so root).
std::string why_no_device_nodes();

} // namespace clitest

// Skips the running test with the reason, unless the reason is empty.
#define SKIP_IF(reason)                                                              \
    do {                                                                             \
        if (const std::string skip_reason = (reason); !skip_reason.empty())           \
            GTEST_SKIP() << skip_reason;                                              \
    } while (0)
