/*
 * Wraps GoogleMock's throw matcher in one template, instantiated here for three exception types,
 * with expect_error forwarding to the runtime_error one.
 */
#include "tests/support/expected_error.h"

#include <gmock/gmock.h>

#include <stdexcept>

namespace test_support {

template <typename Exception>
void expect_throw(const std::function<void()>& call, const std::string& message, const char* file, int line) {
    ::testing::ScopedTrace caller(file, line, "called from here");
    EXPECT_THAT(call, ::testing::ThrowsMessage<Exception>(::testing::StrEq(message)));
}

// The template's body is visible only in this file, so using another exception type elsewhere
// fails at link time until it is instantiated here.
template void expect_throw<std::runtime_error>(const std::function<void()>&, const std::string&, const char*, int);
template void expect_throw<std::invalid_argument>(const std::function<void()>&, const std::string&,
                                                  const char*, int);
template void expect_throw<std::logic_error>(const std::function<void()>&, const std::string&, const char*, int);

void expect_error(const std::function<void()>& call, const std::string& message, const char* file, int line) {
    // The caller's file and line are passed on explicitly, since the defaults would name this line
    // instead.
    expect_throw<std::runtime_error>(call, message, file, line);
}

}  // namespace test_support
