/*
 * Runs the checks against calls that throw the expected error, a different one or nothing, and
 * looks at the failures they report. A check that is meant to fail would fail its own test, so
 * failures_of diverts the results into an array and returns their messages. The error_of test
 * needs no such diversion and compares results directly.
 */
#include "tests/support/expected_error.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/error_of.h"

namespace {

// The failures a check reports, caught instead of failing this test.
std::vector<std::string> failures_of(const std::function<void()>& check) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // The reporter puts the previous one back when this scope ends, so failures of the test's
        // own assertions are reported normally again.
        check();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) {
        messages.emplace_back(results.GetTestPartResult(i).message());
    }
    return messages;
}

[[noreturn]] void throw_runtime(const char* message) { throw std::runtime_error(message); }

TEST(ExpectedError, PassesOnlyOnTheExactMessageOfTheExpectedKind) {
    struct Case {
        const char* name;
        std::function<void()> check;
        bool passes;
    };
    // Messages must match whole: "bad size: x" and "bad" both fail against "bad size". Kinds match
    // through inheritance, so std::range_error passes as a runtime error and std::invalid_argument
    // as a logic error, but not the other way round.
    const std::vector<Case> cases = {
        {"runtime error, same message", [] { test_support::expect_error([] { throw_runtime("bad size"); }, "bad size"); }, true},
        {"derived runtime error", [] { test_support::expect_error([] { throw std::range_error("bad size"); }, "bad size"); }, true},
        {"longer message", [] { test_support::expect_error([] { throw_runtime("bad size: x"); }, "bad size"); }, false},
        {"shorter message", [] { test_support::expect_error([] { throw_runtime("bad"); }, "bad size"); }, false},
        {"no error", [] { test_support::expect_error([] {}, "bad size"); }, false},
        {"logic error", [] { test_support::expect_error([] { throw std::logic_error("bad size"); }, "bad size"); }, false},
        {"not an exception class", [] { test_support::expect_error([] { throw 3; }, "bad size"); }, false},
        {"invalid argument as logic error",
         [] { test_support::expect_throw<std::logic_error>([] { throw std::invalid_argument("bad"); }, "bad"); }, true},
        {"invalid argument, other message",
         [] { test_support::expect_throw<std::invalid_argument>([] { throw std::invalid_argument("bad"); }, "worse"); },
         false},
        {"runtime error where an invalid argument is expected",
         [] { test_support::expect_throw<std::invalid_argument>([] { throw_runtime("bad"); }, "bad"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mismatch has to report exactly one failure, whether the kind, the text or the throw
        // itself is wrong.
        EXPECT_EQ(failures_of(c.check).size(), c.passes ? 0u : 1u);
    }
}

TEST(ExpectedError, AFailureNamesTheCallersLine) {
    // The call must stay on the line directly below, or this number no longer matches the one its
    // default argument records.
    const int line = __LINE__ + 1;
    const auto failures = failures_of([] { test_support::expect_error([] {}, "bad size"); });
    ASSERT_EQ(failures.size(), 1u);
    // The caller's position reaches the message text through the scoped trace in expect_throw.
    EXPECT_NE(failures[0].find("expected_error_test.cpp:" + std::to_string(line)), std::string::npos) << failures[0];
}

TEST(ErrorOf, GivesTheRuntimeErrorsMessageAndLetsOtherErrorsThrough) {
    EXPECT_EQ(test_support::error_of([] { throw std::range_error("out of range: x"); }), "out of range: x");
    EXPECT_EQ(test_support::error_of([] {}), "<no error>");
    // std::invalid_argument derives from std::logic_error, so error_of's handler does not match
    // and the exception leaves the call.
    EXPECT_THROW(test_support::error_of([] { throw std::invalid_argument("bad"); }), std::invalid_argument);
}

}  // namespace
