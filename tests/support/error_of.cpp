/*
 * Runs the call and catches std::runtime_error by reference, so derived errors keep their own
 * text.
 */
#include "tests/support/error_of.h"

#include <stdexcept>

namespace test_support {

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace test_support
