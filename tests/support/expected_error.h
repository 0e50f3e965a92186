#pragma once

// Checks that a call fails with an exact message. Out of line on purpose: a check written as
// EXPECT_THAT(lambda, ThrowsMessage<...>(StrEq(...))) instantiates GoogleMock's matchers again for
// every lambda, which was a large part of the tests' compile time; here they are built once.

#include <functional>
#include <source_location>
#include <string>

namespace test_support {

// Expects `call` to throw an Exception (or a type derived from it) whose message is exactly
// `message`. A failure names the caller's line as well as this check's.
// Exception is one of std::runtime_error, std::invalid_argument and std::logic_error.
template <typename Exception>
void expect_throw(const std::function<void()>& call, const std::string& message,
                  std::source_location where = std::source_location::current());

// Expects `call` to throw a std::runtime_error carrying exactly `message`.
void expect_error(const std::function<void()>& call, const std::string& message,
                  std::source_location where = std::source_location::current());

}  // namespace test_support
