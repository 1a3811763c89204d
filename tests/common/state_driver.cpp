// The command driver's globals, put back before each test of the driver's binary.
#include "common/state.h"
#include "driver/cp.h"
#include "driver/driver.h"

namespace {

const testsup::Keep driver_state(tulk::opcode, tulk::dirnam, tulk::buffer, tulk::bufsiz);

}  // namespace
