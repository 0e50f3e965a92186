/*
 * Checks a timer that logs the time between its construction and destruction, using a LogCapture
 * to receive the line. Inner blocks end the timer's life before the captured lines are read.
 */
#include "engine/debug/scope_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/engine/debug/log_capture.h"
#include "tests/engine/debug/trace_line.h"

namespace engine::debug {
namespace {

using testing::LogCapture;

class ScopeTimerTest : public ::testing::Test {
protected:
    void SetUp() override { reset_logging(); }
    void TearDown() override { reset_logging(); }
};

TEST_F(ScopeTimerTest, LogsElapsedMicrosecondsUnderItsTag) {
    LogCapture capture;
    capture.install();
    {
        ScopeTimer timer(LogLevel::info, "vocoder", "decode");
        // sleep_for waits at least the given time, so 1500 is a firm lower bound for the logged
        // number.
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].level, LogLevel::info);
    // "[info][vocoder] decode took <digits> us\n"
    const std::string_view text = capture.lines[0].text;
    const std::string_view head = "[info][vocoder] decode took ";
    const std::string_view tail = " us\n";
    // The size test comes first so that the subtraction on the next line cannot wrap when head and
    // tail would overlap.
    const bool framed = text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
    const std::string_view micros = framed ? text.substr(head.size(), text.size() - head.size() - tail.size()) : "";
    ASSERT_TRUE(framed && testing::all_digits(micros)) << capture.lines[0].text;
    EXPECT_GE(std::stoll(std::string(micros)), 1500);
}

TEST_F(ScopeTimerTest, SilentWhenBuiltWhileLoggingWasOff) {
    LogCapture capture;
    {
        ScopeTimer timer(LogLevel::info, "tag", "label");
        // The timer looks at the logging state when it is built, so switching logging on before it
        // ends changes nothing.
        capture.install();
    }
    EXPECT_TRUE(capture.lines.empty());
}

TEST_F(ScopeTimerTest, MovedTimerReportsOnce) {
    LogCapture capture;
    capture.install();
    {
        auto make = [] { return ScopeTimer(LogLevel::debug, "", "step"); };
        ScopeTimer outer(make());
        // Both timers end with the block, but the moved-from one stays silent.
        ScopeTimer moved(std::move(outer));
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_THAT(capture.lines[0].text, ::testing::StartsWith("[debug] step took "));
}

TEST_F(ScopeTimerTest, UnopenableLogFileDoesNotEscapeTheDestructor) {
    const std::string bad = (std::filesystem::temp_directory_path() / "engine_no_such_dir" / "x.log").string();
    EXPECT_THROW(configure_logging({.enabled = true, .log_file = bad}), std::runtime_error);
    // The callback switches logging back on while the file still cannot be opened.
    LogCapture capture;
    capture.install();
    {
        // An exception leaving a destructor would end the process through std::terminate, so the
        // failed write has to be swallowed there.
        ScopeTimer timer(LogLevel::info, "tag", "label");
    }
    EXPECT_TRUE(capture.lines.empty());
}

}  // namespace
}  // namespace engine::debug
