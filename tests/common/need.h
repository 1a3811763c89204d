// What some tests need of the machine, checked before they start: each check
// gives "" when the need is met, else a one-line reason for the skip.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace clitest {

// Running the tool without root's overrides of permissions (Options::unprivileged):
// as the user running the tests when that is not root, else as user nobody.
std::string why_not_unprivileged();
// Running the tool as another user than the owner of the test's files: user
// nobody, which takes root (setpriv).
std::string why_no_other_user();
// A user namespace with private mounts (unshare -rm).
std::string why_no_user_namespace();
// Making device nodes (mknod, so root).
std::string why_no_device_nodes();

}  // namespace clitest

// Skips the running test with the reason, unless the reason is empty.
#define SKIP_IF(reason)                                                                                  \
    do {                                                                                                 \
        if (const std::string skip_reason = (reason); !skip_reason.empty()) GTEST_SKIP() << skip_reason; \
    } while (0)
