/*
 * Checks which progress lines a model load writes to the trace log. A test opens a period with
 * begin_model_load, adds to the total and the uploaded bytes, asks for reports, and closes with
 * end_model_load; the log callback collects the text and reports() reduces it to "label value"
 * pairs. The progress state, the switch and the logger are global, so the fixture sets them up and
 * puts them back around each test.
 */
#include "engine/core/load_progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "engine/debug/logging.h"
#include "tests/engine/debug/trace_line.h"

namespace engine::core {
namespace {

using ::testing::ElementsAre;

std::vector<std::string>& lines() {
    // Static because the log callback is a plain function pointer and its lambda cannot capture a
    // test's own list.
    static std::vector<std::string> captured;
    return captured;
}

// "label value" of each progress line, without the time stamp.
std::vector<std::string> reports() {
    std::vector<std::string> out;
    static constexpr std::string_view key = ".weights.upload_progress";
    const auto no_space = [](std::string_view part) {
        return !part.empty() && std::none_of(part.begin(), part.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c)) != 0;
        });
    };
    for (const std::string& text : lines()) {
        // "<label>.weights.upload_progress <value>", neither part holding a space.
        const auto trace = debug::testing::parse_trace_line(text, "TRACE");
        // A line that does not parse gets npos as well, so it takes the same path as one without a
        // space.
        const std::size_t space = trace ? trace->body.find(' ') : std::string::npos;
        if (space != std::string::npos) {
            const std::string_view name = std::string_view(trace->body).substr(0, space);
            const std::string_view value = std::string_view(trace->body).substr(space + 1);
            // The strict size comparison demands a label before the key; a bare key counts as
            // unexpected.
            if (name.size() > key.size() && name.ends_with(key) && no_space(name) && no_space(value)) {
                out.push_back(std::string(name.substr(0, name.size() - key.size())) + " " + std::string(value));
                continue;
            }
        }
        // Kept in the result, so that a stray log line makes the comparison fail instead of going
        // unnoticed.
        out.push_back("unexpected: " + text);
    }
    return out;
}

class LoadProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        lines().clear();
        debug::reset_logging();
        // Installed after reset_logging, which would switch trace output off again.
        debug::set_log_callback([](debug::LogLevel, const char* text, void*) { lines().push_back(text); }, nullptr);
        set_load_progress_enabled(true);
    }
    void TearDown() override {
        end_model_load();
        set_load_progress_enabled(false);
        debug::reset_logging();
    }
};

TEST_F(LoadProgressTest, ReportsTheExampleSequence) {
    begin_model_load(1000);
    // 600 registered bytes fit in the announced 1000, so the total stays 1000 and 5 uploaded bytes
    // give 0.005.
    register_weight_bytes(600);
    emit_weight_upload_progress("a");
    add_uploaded_weight_bytes(5);
    emit_weight_upload_progress("a");
    add_uploaded_weight_bytes(1);
    emit_weight_upload_progress("a");  // 0.006 is less than 0.002 ahead
    add_uploaded_weight_bytes(2);
    // 8 / 1000 is 0.003 ahead of the last reported 0.005, enough for a new line.
    emit_weight_upload_progress("a");
    end_model_load();
    EXPECT_THAT(reports(), ElementsAre("a 0", "a 0.005", "a 0.008", "a 1"));
}

TEST_F(LoadProgressTest, RegisteringMoreThanAnnouncedRaisesTheTotal) {
    begin_model_load(100);
    // 150 exceeds the announced 100 and becomes the total: 75 / 150 = 0.5.
    register_weight_bytes(150);
    add_uploaded_weight_bytes(75);
    emit_weight_upload_progress("big");
    EXPECT_THAT(reports(), ElementsAre("big 0.5"));
}

TEST_F(LoadProgressTest, FractionStaysBelowOneUntilTheEnd) {
    begin_model_load(10);
    add_uploaded_weight_bytes(10);
    // 10 / 10 would be 1, but that value is left to end_model_load, so 0.99 is reported.
    emit_weight_upload_progress("s");
    add_uploaded_weight_bytes(10);
    emit_weight_upload_progress("s");  // still capped, no movement
    end_model_load();
    end_model_load();  // already complete
    EXPECT_THAT(reports(), ElementsAre("s 0.99", "s 1"));
}

TEST_F(LoadProgressTest, FractionGoingBackIsReported) {
    begin_model_load(100);
    add_uploaded_weight_bytes(50);
    emit_weight_upload_progress("x");
    register_weight_bytes(50);  // total now 100 still
    register_weight_bytes(150);  // total 200: the fraction drops to 0.25
    // 50 / 200 is reported although it is lower than 0.5: the minimum step does not hold back a
    // falling fraction.
    emit_weight_upload_progress("y");
    EXPECT_THAT(reports(), ElementsAre("x 0.5", "y 0.25"));
}

TEST_F(LoadProgressTest, NothingWithoutAPeriodOrReportOrTotal) {
    end_model_load();  // no report yet: nothing
    emit_weight_upload_progress("a");  // no period
    begin_model_load(0);
    emit_weight_upload_progress("a");  // no total
    end_model_load();
    EXPECT_TRUE(reports().empty());
}

TEST_F(LoadProgressTest, SwitchesGateEverything) {
    set_load_progress_enabled(false);
    EXPECT_FALSE(load_progress_enabled());
    begin_model_load(100);
    add_uploaded_weight_bytes(50);
    emit_weight_upload_progress("a");
    set_load_progress_enabled(true);
    EXPECT_TRUE(load_progress_enabled());
    emit_weight_upload_progress("a");  // the begin was ignored: no period
    EXPECT_TRUE(reports().empty());

    begin_model_load(100);
    debug::reset_logging();  // trace logging off
    // Not counted while trace logging is off: the later report says 0, not 0.5.
    add_uploaded_weight_bytes(50);
    emit_weight_upload_progress("a");
    debug::set_log_callback([](debug::LogLevel, const char* text, void*) { lines().push_back(text); }, nullptr);
    emit_weight_upload_progress("a");
    EXPECT_THAT(reports(), ElementsAre("a 0"));
}

}  // namespace
}  // namespace engine::core
