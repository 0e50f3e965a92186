/*
 * Checks the logger, whose settings are shared by the whole process: an optional sink, either a
 * file or stdout, and an optional callback. Either one switches logging on, and with both set a
 * line goes to the sink first and then to the callback. The fixture resets that state around each
 * test and gives it a directory of its own, so no setting or file leaks from one test into the
 * next.
 */
#include "engine/debug/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/engine/debug/log_capture.h"

namespace engine::debug {
namespace {

using testing::LogCapture;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_logging();
        // Process id and test name keep test runs at the same time out of each other's files; the
        // removal below clears what an earlier run with the same id left.
        dir_ = fs::temp_directory_path() /
               ("engine_debug_logging_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Logging goes off before the directory that may hold its file is deleted.
        reset_logging();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(LoggingTest, LevelNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {7, "unknown"}, {-1, "unknown"}};
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(to_string(static_cast<LogLevel>(value)), name) << value;
    }
}

TEST_F(LoggingTest, OffUntilSwitchedOnAndResetTurnsOff) {
    EXPECT_FALSE(log_enabled());
    LogCapture capture;
    capture.install();
    EXPECT_TRUE(log_enabled());
    EXPECT_TRUE(trace_log_enabled());
    EXPECT_TRUE(timing_log_enabled());
    // The callback was the only output, so removing it switches logging off.
    set_log_callback(nullptr, nullptr);
    EXPECT_FALSE(log_enabled());

    configure_logging({.enabled = true, .log_file = (dir_ / "a.log").string()});
    EXPECT_TRUE(log_enabled());
    configure_logging({.enabled = false, .log_file = std::nullopt});
    EXPECT_FALSE(log_enabled());

    configure_logging({.enabled = true, .log_file = (dir_ / "a.log").string()});
    // File and callback are both active here, so the reset has to drop both.
    capture.install();
    reset_logging();
    EXPECT_FALSE(log_enabled());
    log_message(LogLevel::error, "after reset");
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_THAT(read_file(dir_ / "a.log"), ::testing::Not(::testing::HasSubstr("after reset")));
}

TEST_F(LoggingTest, CallbackOnlyReceivesTaggedLinesAndNothingGoesToStdout) {
    LogCapture capture;
    capture.install();
    ::testing::internal::CaptureStdout();
    log_message(LogLevel::warning, "constant_cache", "x");
    log_message(LogLevel::info, "", "plain");
    // Values outside the enumeration are printed as unknown rather than rejected.
    log_message(static_cast<LogLevel>(7), "", "odd level");
    // Without a level argument the line gets no prefix, and the callback is told debug.
    log_message("bare");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ASSERT_EQ(capture.lines.size(), 4u);
    EXPECT_EQ(capture.lines[0].level, LogLevel::warning);
    EXPECT_EQ(capture.lines[0].text, "[warning][constant_cache] x\n");
    EXPECT_EQ(capture.lines[1].level, LogLevel::info);
    EXPECT_EQ(capture.lines[1].text, "[info] plain\n");
    EXPECT_EQ(capture.lines[2].text, "[unknown] odd level\n");
    EXPECT_EQ(capture.lines[3].level, LogLevel::debug);
    EXPECT_EQ(capture.lines[3].text, "bare\n");
}

TEST_F(LoggingTest, NewlinesForCallbackAndSink) {
    const fs::path file = dir_ / "n.log";
    configure_logging({.enabled = true, .log_file = file.string()});
    LogCapture capture;
    capture.install();
    log_message(LogLevel::info, "ends in newline\n");
    log_message(LogLevel::info, "");
    log_message(LogLevel::info, "plain");

    ASSERT_EQ(capture.lines.size(), 3u);
    EXPECT_EQ(capture.lines[0].text, "ends in newline\n");
    EXPECT_EQ(capture.lines[1].text, "");
    EXPECT_EQ(capture.lines[2].text, "plain\n");
    // The sink appends a newline to whatever it is given, so text that ends in one is followed by
    // a blank line; the callback gets a newline only where non-empty text lacks one.
    EXPECT_EQ(read_file(file), "ends in newline\n\n\nplain\n");
}

TEST_F(LoggingTest, EnabledWithoutPathWritesToStdout) {
    for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional<std::string>("")}) {
        configure_logging({.enabled = true, .log_file = path});
        ::testing::internal::CaptureStdout();
        log_message(LogLevel::error, "tag", "to stdout");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[error][tag] to stdout\n");
    }
}

TEST_F(LoggingTest, SamePathKeepsFileOpenOtherPathClosesIt) {
    const fs::path a = dir_ / "a.log";
    const fs::path b = dir_ / "b.log";
    configure_logging({.enabled = true, .log_file = a.string()});
    log_message("one");
    EXPECT_EQ(read_file(a), "one\n");

    // An unlinked file that stays open swallows the next line; a reopened one would reappear.
    fs::remove(a);
    configure_logging({.enabled = true, .log_file = a.string()});
    log_message("two");
    EXPECT_FALSE(fs::exists(a));

    configure_logging({.enabled = true, .log_file = b.string()});
    log_message("three");
    EXPECT_EQ(read_file(b), "three\n");
    EXPECT_FALSE(fs::exists(a));

    // Switching back opens the path anew, appending to what is there.
    {
        // The inner block closes the stream, so the text is in the file before the logger opens
        // it.
        std::ofstream existing(a);
        existing << "kept\n";
    }
    configure_logging({.enabled = true, .log_file = a.string()});
    log_message("four");
    EXPECT_EQ(read_file(a), "kept\nfour\n");
}

TEST_F(LoggingTest, UnopenableLogFileThrowsAndLeavesLoggingOff) {
    // Opening a file creates it but not its parent directory, so this path fails until the
    // directory exists.
    const std::string bad = (dir_ / "missing" / "x.log").string();
    try {
        configure_logging({.enabled = true, .log_file = bad});
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open log file: " + bad);
    }
    EXPECT_FALSE(log_enabled());

    // A callback switches logging on again; the line that needs the file then fails and
    // is not handed to the callback, and the next line tries again.
    LogCapture capture;
    capture.install();
    EXPECT_TRUE(log_enabled());
    // The inner handler checks the message and rethrows, so EXPECT_THROW still sees the exception.
    EXPECT_THROW(
        {
            try {
                log_message(LogLevel::info, "lost");
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Failed to open log file: " + bad);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(capture.lines.empty());

    // The configured path was kept, so creating the directory is enough; the earlier line "lost"
    // is not written later.
    fs::create_directories(dir_ / "missing");
    log_message(LogLevel::info, "found");
    EXPECT_EQ(read_file(bad), "found\n");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "found\n");
}

void logging_callback(LogLevel level, const char* text, void* user) {
    // A callback may itself log: the logger's lock is not held while it runs.
    if (std::string_view(text) == "outer\n") {
        log_message(level, "inner");
    }
    // Runs after the nested call, so inner is recorded before outer. The nested text does not
    // match the test above, which ends the recursion after one level.
    static_cast<LogCapture*>(user)->callback(level, text, user);
}

TEST_F(LoggingTest, CallbackMayLog) {
    LogCapture capture;
    set_log_callback(&logging_callback, &capture);
    log_message(LogLevel::info, "outer");
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[0].text, "inner\n");
    EXPECT_EQ(capture.lines[1].text, "outer\n");
}

TEST_F(LoggingTest, LinesFromManyThreadsAreNeverInterleaved) {
    const fs::path file = dir_ / "threads.log";
    configure_logging({.enabled = true, .log_file = file.string()});
    constexpr int k_threads = 4;
    constexpr int k_lines = 200;
    {
        // Leaving the block joins the threads, so all lines are written before the file is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([t] {
                // 7 + 1 + 64 = 72 characters; the thread number must stay a single digit for that.
                // The fill letter encodes it again, so 'c' at the end must go with thread-2.
                const std::string line = "thread-" + std::to_string(t) + std::string(64, static_cast<char>('a' + t));
                for (int i = 0; i < k_lines; ++i) {
                    log_message(LogLevel::info, line);
                }
            });
        }
    }
    std::ifstream in(file);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), 72u) << line;
        const char fill = line.back();
        EXPECT_EQ(line, "thread-" + std::to_string(fill - 'a') + std::string(64, fill));
    }
    // Catches lost lines, which the per-line checks cannot see: 4 * 200 = 800.
    EXPECT_EQ(count, k_threads * k_lines);
}

}  // namespace
}  // namespace engine::debug
