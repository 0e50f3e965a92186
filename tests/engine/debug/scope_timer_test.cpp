#include "engine/debug/scope_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/engine/debug/log_capture.h"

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
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].level, LogLevel::info);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(capture.lines[0].text, match, std::regex(R"(\[info\]\[vocoder\] decode took (\d+) us\n)")))
        << capture.lines[0].text;
    EXPECT_GE(std::stoll(match[1]), 1500);
}

TEST_F(ScopeTimerTest, SilentWhenBuiltWhileLoggingWasOff) {
    LogCapture capture;
    {
        ScopeTimer timer(LogLevel::info, "tag", "label");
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
        ScopeTimer timer(LogLevel::info, "tag", "label");
    }
    EXPECT_TRUE(capture.lines.empty());
}

}  // namespace
}  // namespace engine::debug
