#pragma once

#include <string>

namespace sampling_test {

// The message of the exception of type E that the call throws, or "<no error>", so case
// tables can hold exact texts; any other exception fails the test.
template <typename E, typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace sampling_test
