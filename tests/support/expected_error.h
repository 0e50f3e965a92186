#pragma once

// Checks that a call fails with an exact message. Out of line on purpose: a check written as
// EXPECT_THAT(lambda, ThrowsMessage<...>(StrEq(...))) instantiates GoogleMock's matchers again for
// every lambda, which was a large part of the tests' compile time; here they are built once.

#include <functional>
#include <string>

namespace test_support {

// Expects `call` to throw an Exception (or a type derived from it) whose message is exactly
// `message`. A failure names the caller's line as well as this check's (the defaults are the
// caller's; std::source_location is not there for every compiler the tree is checked with).
// Exception is one of std::runtime_error, std::invalid_argument and std::logic_error.
template <typename Exception>
void expect_throw(const std::function<void()>& call, const std::string& message,
                  const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Expects `call` to throw a std::runtime_error carrying exactly `message`.
void expect_error(const std::function<void()>& call, const std::string& message,
                  const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace test_support
