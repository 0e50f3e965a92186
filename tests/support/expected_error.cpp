#include "tests/support/expected_error.h"

#include <gmock/gmock.h>

#include <stdexcept>

namespace test_support {

template <typename Exception>
void expect_throw(const std::function<void()>& call, const std::string& message, std::source_location where) {
    ::testing::ScopedTrace caller(where.file_name(), static_cast<int>(where.line()), "called from here");
    EXPECT_THAT(call, ::testing::ThrowsMessage<Exception>(::testing::StrEq(message)));
}

template void expect_throw<std::runtime_error>(const std::function<void()>&, const std::string&, std::source_location);
template void expect_throw<std::invalid_argument>(const std::function<void()>&, const std::string&,
                                                  std::source_location);
template void expect_throw<std::logic_error>(const std::function<void()>&, const std::string&, std::source_location);

void expect_error(const std::function<void()>& call, const std::string& message, std::source_location where) {
    expect_throw<std::runtime_error>(call, message, where);
}

}  // namespace test_support
