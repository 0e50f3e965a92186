#pragma once

// Whether the test program runs under a user-mode emulator (the arm64 tree's tests on an x86-64
// machine, through qemu-user): ctest says so there. Such a program cannot start another program of
// its own architecture, itself included, as the emulator runs only the process it started.

#include <cstdlib>
#include <cstring>

namespace test_support {

inline bool runs_under_emulator() {
    const char* value = std::getenv("QUILLMARSH_TEST_EMULATED");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// A death test's statement in a new process of the test program, which starts from nothing the
// test did before; under an emulator, which cannot start one, in a fork of this process.
inline const char* death_test_style() { return runs_under_emulator() ? "fast" : "threadsafe"; }

}  // namespace test_support
