// The state of the process that one test may leave behind for the next: the
// system's globals, the environment, the working directory, the umask and the
// standard descriptors. Every test binary's main puts all of it back as it was
// at process start before each test, so a test sees what a fresh process sees.
#pragma once
#include <cstddef>

namespace testsup {

// Registers a global of the system to be put back, byte for byte, before each test.
void keep(void* global, std::size_t size);

// Registers the globals given, at the start of the program (an object at namespace scope).
struct Keep {
    template <class... T>
    explicit Keep(T&... globals) {
        (keep(&globals, sizeof globals), ...);
    }
};

// Takes the picture of the process as it starts; called once, before any test.
void save_start();

// Puts everything registered, and the process state, back as save_start found it.
void restore_start();

}  // namespace testsup
