/*
 * Checks the trace and timing lines, from the number formatting and index sampling up to the text
 * handed to the log callback. Fixture tests log through the library, then pass line indices to
 * body(), which checks the prefix and returns the rest for comparison. Sampling and formatting are
 * tested on their own first, because the tensor and context tests use those functions to build
 * their expected text.
 */
#include "engine/debug/trace_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <numeric>

#include "ggml.h"
#include "tests/engine/debug/log_capture.h"
#include "tests/engine/debug/trace_line.h"

namespace engine::debug {
namespace {

using testing::LogCapture;

class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_logging();
        capture_.install();
    }
    void TearDown() override { reset_logging(); }

    // The line without its "[KIND ts=...] " prefix, after checking the prefix's form.
    std::string body(std::size_t index, const std::string& kind) {
        // ASSERT macros return without a value and cannot be used in a function that returns a
        // string, so the range is tested again before indexing.
        EXPECT_LT(index, capture_.lines.size());
        if (index >= capture_.lines.size()) {
            return {};
        }
        const auto& line = capture_.lines[index];
        EXPECT_EQ(line.level, LogLevel::debug);
        const auto trace = testing::parse_trace_line(line.text, kind);
        if (!trace) {
            ADD_FAILURE() << "bad line: " << line.text;
            return {};
        }
        stamps_.push_back(trace->stamp);
        return trace->body;
    }

    LogCapture capture_;
    std::vector<std::string> stamps_;
};

std::vector<std::size_t> range(std::size_t first, std::size_t last) {
    std::vector<std::size_t> out(last - first + 1);
    std::iota(out.begin(), out.end(), first);
    return out;
}

std::vector<std::size_t> concat(std::initializer_list<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(SamplePointIndices, SmallCountsKeepEveryIndex) {
    EXPECT_TRUE(sample_point_indices(0, 40).empty());
    EXPECT_EQ(sample_point_indices(1, 40), range(0, 0));
    EXPECT_EQ(sample_point_indices(10, 40), range(0, 9));
    EXPECT_EQ(sample_point_indices(40, 40), range(0, 39));
}

TEST(SamplePointIndices, FortyOneValues) {
    // The indices fall into thirds, 0 to 12, 13 to 26 and 27 to 40, sampled with 14, 12 and 14
    // points. The first has only 13 values and keeps them all; the middle has 14 for 12 points, in
    // steps of 13 / 11 rounded down, and so misses 19 and 25. That leaves 39, one below the limit.
    const auto expected = concat({range(0, 12), {13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 26}, range(27, 40)});
    EXPECT_EQ(expected.size(), 39u);
    EXPECT_EQ(sample_point_indices(41, 40), expected);
}

TEST(SamplePointIndices, ThousandValues) {
    const auto indices = sample_point_indices(1000, 40);
    ASSERT_EQ(indices.size(), 40u);
    // The first third, 0 to 332, takes 14 points in steps of 332 / 13, about 25.54: two steps give
    // 51.08 and so 51. The middle starts at 333 with steps of 332 / 11, about 30.18, which gives
    // 363 and 393.
    const std::vector<std::size_t> head = {0, 25, 51, 76, 102, 127, 153, 178, 204, 229, 255, 280, 306, 332, 333, 363, 393};
    EXPECT_EQ(std::vector<std::size_t>(indices.begin(), indices.begin() + 17), head);
    EXPECT_EQ(indices[24], 634u);
    const std::vector<std::size_t> middle_to_tail = {665, 666, 691};
    EXPECT_EQ(std::vector<std::size_t>(indices.begin() + 25, indices.begin() + 28), middle_to_tail);
    EXPECT_EQ(indices[38], 973u);
    EXPECT_EQ(indices[39], 999u);
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
    EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end());
}

TEST(FormatDims, Lists) {
    EXPECT_EQ(format_dims({}), "[]");
    EXPECT_EQ(format_dims({7}), "[7]");
    EXPECT_EQ(format_dims({2, 3, -5}), "[2,3,-5]");
}

TEST(FormatScalarDouble, ShortestRoundTrip) {
    // The fewest digits that read back as the same double: 0.1 stays 0.1, while 1/3 needs 16
    // digits.
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"},       {100.0, "100"},   {1e20, "1e+20"},  {0.000025, "2.5e-05"},
        {1.0, "1"},         {-0.5, "-0.5"},   {0.005, "0.005"}, {1.0 / 3.0, "0.3333333333333333"},
        {0.0, "0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_scalar_double(value), text);
    }
    EXPECT_EQ(format_scalar_double(std::numeric_limits<double>::infinity()), "inf");
}

TEST(SamplePoints, Texts) {
    EXPECT_EQ(sample_points_f32({}), "[]");
    EXPECT_EQ(sample_points_i32({}), "[]");
    // Float samples carry six significant digits, so 1/3 is cut to 0.333333, unlike the round-trip
    // form used for double scalars.
    EXPECT_EQ(sample_points_f32({1.0f / 3.0f, 1e-7f, std::numeric_limits<float>::infinity(), 2.5f}),
              "[0:0.333333,1:1e-07,2:inf,3:2.5]");
    EXPECT_EQ(sample_points_f32({std::numeric_limits<float>::quiet_NaN()}), "[0:nan]");
    EXPECT_EQ(sample_points_i32({-1, 2, 2147483647}), "[0:-1,1:2,2:2147483647]");
}

TEST_F(TraceLogTest, ScalarLines) {
    trace_log_scalar("runtime.load.phase", std::string_view("loaded"));
    trace_log_scalar("flag", true);
    trace_log_scalar("flag", false);
    trace_log_scalar("signed", -42LL);
    trace_log_scalar("unsigned", 18446744073709551615ULL);
    trace_log_scalar("ratio", 0.1);
    // A string literal decays to a pointer, which converts to bool more readily than to
    // std::string_view; the text must still come out as text, not as 1.
    trace_log_scalar("literal", "text");
    trace_log_scalar("int", 5);
    trace_log_scalar("size", std::size_t{9});
    timing_log_scalar("session.wall_ms", 0.1);
    timing_log_scalar("session.flag", true);
    timing_log_scalar("session.count", 12LL);

    ASSERT_EQ(capture_.lines.size(), 12u);
    EXPECT_EQ(body(0, "TRACE"), "runtime.load.phase loaded");
    EXPECT_EQ(body(1, "TRACE"), "flag 1");
    EXPECT_EQ(body(2, "TRACE"), "flag 0");
    EXPECT_EQ(body(3, "TRACE"), "signed -42");
    EXPECT_EQ(body(4, "TRACE"), "unsigned 18446744073709551615");
    EXPECT_EQ(body(5, "TRACE"), "ratio 0.1");
    EXPECT_EQ(body(6, "TRACE"), "literal text");
    EXPECT_EQ(body(7, "TRACE"), "int 5");
    EXPECT_EQ(body(8, "TRACE"), "size 9");
    EXPECT_EQ(body(9, "TIMING"), "session.wall_ms 0.1");
    EXPECT_EQ(body(10, "TIMING"), "session.flag 1");
    EXPECT_EQ(body(11, "TIMING"), "session.count 12");
}

TEST_F(TraceLogTest, StampIsLocalTimeNow) {
    const std::time_t before = std::time(nullptr);
    trace_log_scalar("x", 1LL);
    const std::time_t after = std::time(nullptr);
    // Called for its side effect of filling stamps_.
    body(0, "TRACE");
    ASSERT_EQ(stamps_.size(), 1u);
    std::tm parsed{};
    ASSERT_EQ(sscanf(stamps_[0].c_str(), "%4d%2d%2d-%2d%2d%2d", &parsed.tm_year, &parsed.tm_mon, &parsed.tm_mday,
                     &parsed.tm_hour, &parsed.tm_min, &parsed.tm_sec),
              6);
    // struct tm counts years from 1900 and months from 0; -1 for tm_isdst lets mktime work out
    // daylight saving. mktime reads the fields as local time, so a stamp written with another UTC
    // offset would fall outside the bounds.
    parsed.tm_year -= 1900;
    parsed.tm_mon -= 1;
    parsed.tm_isdst = -1;
    const std::time_t stamp = std::mktime(&parsed);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST_F(TraceLogTest, TensorLines) {
    std::vector<float> values(41);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i) * 0.5f;
    }
    // The size is the number of values, not the product of the dims.
    trace_log_f32("enc.out", {2, 3}, values);
    trace_log_i32("ids", {3}, {4, -5, 6});
    trace_log_f32("empty", {}, {});

    std::string expected = "enc.out shape=[2,3] size=41 samples=[";
    bool first = true;
    for (const std::size_t i : sample_point_indices(41, 40)) {
        std::ostringstream pair;
        pair << (first ? "" : ",") << i << ':' << values[i];
        expected += pair.str();
        first = false;
    }
    expected += "]";
    EXPECT_THAT(expected, ::testing::Not(::testing::HasSubstr(":9.5,")));  // index 19 is skipped
    EXPECT_EQ(body(0, "TRACE"), expected);
    EXPECT_EQ(body(1, "TRACE"), "ids shape=[3] size=3 samples=[0:4,1:-5,2:6]");
    EXPECT_EQ(body(2, "TRACE"), "empty shape=[] size=0 samples=[]");
}

TEST_F(TraceLogTest, ContextReservation) {
    timing_log_context_reservation("graph", nullptr);
    EXPECT_TRUE(capture_.lines.empty());

    // 3 * 1048576 / 2 is 1572864 bytes, which the log gives as 1.5. With no_alloc the context
    // holds tensor headers but no tensor data.
    ggml_init_params params{.mem_size = 3 * 1048576 / 2, .mem_buffer = nullptr, .no_alloc = true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    timing_log_context_reservation("graph", ctx);
    // Read before ggml_free, while the context exists. The text matches only if logging left the
    // used size unchanged.
    const double used_mb = static_cast<double>(ggml_used_mem(ctx)) / 1048576.0;
    ggml_free(ctx);

    ASSERT_EQ(capture_.lines.size(), 2u);
    EXPECT_EQ(body(0, "TIMING"), "graph.ctx_reserved_mb 1.5");
    EXPECT_EQ(body(1, "TIMING"), "graph.ctx_used_mb " + format_scalar_double(used_mb));
    EXPECT_GT(used_mb, 0.0);
}

TEST_F(TraceLogTest, NothingWhileOff) {
    // Drops the callback that SetUp installed.
    reset_logging();
    trace_log_scalar("x", 1.0);
    trace_log_f32("x", {1}, {1.0f});
    timing_log_scalar("x", true);
    // Lines logged while off must not be kept and delivered to a later callback.
    capture_.install();
    EXPECT_TRUE(capture_.lines.empty());
}

}  // namespace
}  // namespace engine::debug
