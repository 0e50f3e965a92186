#pragma once

#include <stdexcept>
#include <string>

namespace io_test {

// The message of the runtime error the call throws, or "<no error>", so a case table can
// hold the exact texts; any other kind of exception fails the test.
template <typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace io_test
