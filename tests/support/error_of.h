#pragma once

// The message of the runtime error a call throws, or "<no error>", so case tables can hold the
// exact texts; any other kind of exception fails the test.

#include <stdexcept>
#include <string>

namespace test_support {

template <typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace test_support
