#pragma once

// The message of the runtime error a call throws, or "<no error>", so case tables can hold the
// exact texts; any other kind of exception fails the test.

#include <functional>
#include <string>

namespace test_support {

std::string error_of(const std::function<void()>& call);

}  // namespace test_support
