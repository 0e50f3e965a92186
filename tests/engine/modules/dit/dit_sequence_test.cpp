/*
 * Runs whole token sequences through the DiT runtime and checks how the parts of a request
 * interact: conditioning, CFG, output windows, attention masks and the refusal of bad shapes. A
 * request takes its conditioning either from the times and global conditions it points to, or from
 * rows of a bank that prepare_modulations must have filled first. Where outputs are compared, the
 * expected values come from another run of the same runtime, not from stored numbers. Requests
 * hold pointers to the caller's vectors, which therefore have to outlive the predict_sequence
 * call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/modules/dit/dit_runtime.h"
#include "tests/engine/modules/dit/dit_runtime_test_support.h"

namespace engine::modules {
namespace {

using dit_testing::expect_near_all;
using dit_testing::RuntimeFixture;
using dit_testing::wave;

// adaln_general: global conditions of width 5, no position convolution. Its auxiliary projection
// takes a condition rather than a time embedding, so no auxiliary times here.
class DitSequenceTest : public ::testing::Test {
protected:
    // An even row count lets the CFG test split the batch into two halves of two rows.
    static constexpr std::int64_t kRows = 4, kLength = 5;

    DitSequenceTest() : f_("adaln_general") {
        // Must be set before tokens_, whose size is 4 * 5 * channels_.
        channels_ = f_.test_case().config.in_channels;
        tokens_ = wave(static_cast<std::size_t>(kRows * kLength * channels_), 0.2f);
        times_ = {0.1f, 0.4f, 0.7f, 0.9f};
        global_ = wave(static_cast<std::size_t>(kRows * 5), 0.6f);
    }

    // Leaves bank_row at its default, so the conditioning comes from times_ and global_. The
    // request points into the fixture and copies nothing.
    DitSequenceRequest computed() const {
        DitSequenceRequest q;
        q.tokens = &tokens_;
        q.rows = kRows;
        q.length = kLength;
        q.times = &times_;
        q.global_conditions = &global_;
        return q;
    }
    // Sets neither times nor global conditions: request row r takes its conditioning from bank row
    // `row` + r, so a bank has to be prepared before the call.
    DitSequenceRequest from_bank(std::int64_t row) const {
        DitSequenceRequest q;
        q.tokens = &tokens_;
        q.rows = kRows;
        q.length = kLength;
        q.bank_row = row;
        return q;
    }

    RuntimeFixture f_;
    std::int64_t channels_ = 0;
    std::vector<float> tokens_, times_, global_;
};

TEST_F(DitSequenceTest, BankRowsGiveTheVelocitiesOfTimesComputedInTheGraph) {
    // Taken before a bank exists, so the expected values cannot depend on one.
    const std::vector<float> expected = f_.runtime().predict_sequence(computed());
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(kRows * kLength * f_.test_case().config.out_channels));
    // Two extra leading rows: the request's rows start at bank row 2.
    std::vector<float> times{0.5f, 0.5f};
    const std::vector<float> auxiliary;
    times.insert(times.end(), times_.begin(), times_.end());
    // Ten values are two rows of width 5, one for each extra time. With the 20 values of global_
    // they make the 30 that six rows need.
    std::vector<float> global = wave(10, 0.9f);
    global.insert(global.end(), global_.begin(), global_.end());
    const auto [rows, width] = f_.runtime().prepare_modulations(times, auxiliary, global);
    EXPECT_EQ(rows, 6);
    EXPECT_EQ(width, (6 * 2 + 2) * 16);
    // Bank rows 2 to 5 hold the fixture's four times and conditions; starting at row 0 would pick
    // up the two extra rows instead.
    expect_near_all(f_.runtime().predict_sequence(from_bank(2)), expected, 1e-5);

    // Identical vectors do no device work; new values recompute the bank in place.
    DitOperationStats stats;
    f_.runtime().prepare_modulations(times, auxiliary, global, &stats);
    EXPECT_EQ(stats.prepare_ms + stats.upload_ms + stats.compute_ms + stats.read_ms, 0.0);
    // Entry 2 is the request's first row, so moving it from 0.1 to 0.95 has to show in the output.
    // A change to entry 0 or 1 would lie outside from_bank(2).
    times[2] = 0.95f;
    f_.runtime().prepare_modulations(times, auxiliary, global, &stats);
    const std::vector<float> changed = f_.runtime().predict_sequence(from_bank(2));
    EXPECT_NE(changed, expected);
}

TEST_F(DitSequenceTest, CfgCombinesTheTwoHalvesAndKeepsTheOutputRange) {
    DitSequenceRequest q = computed();
    // Tokens 1 to 3 of five are returned: 4 * 3 * out_channels values without CFG and half as many
    // with it.
    q.output_start = 1;
    q.output_count = 3;
    const std::vector<float> plain = f_.runtime().predict_sequence(q);
    q.cfg = true;
    q.guidance_scale = 2.5f;
    const std::vector<float> guided = f_.runtime().predict_sequence(q);
    const std::size_t half = plain.size() / 2;
    ASSERT_EQ(guided.size(), half);
    std::vector<float> expected(half);
    // The first half of the rows is the guided branch, the second half the base it moves away
    // from. With 1.0 in the first and 0.6 in the second, the result is 0.6 + 0.4 * 2.5 = 1.6.
    for (std::size_t i = 0; i < half; ++i) expected[i] = plain[half + i] + (plain[i] - plain[half + i]) * 2.5f;
    expect_near_all(guided, expected, 1e-5);
}

TEST_F(DitSequenceTest, AQueryThatSeesNoKeyGetsADefinedOutputAndLeavesOtherRowsAlone) {
    // Token 2 of every row is hidden from the others; in one mask it sees only itself, in the other
    // it sees nothing at all. The other tokens cannot tell the two apart.
    const auto make_mask = [&](bool blind) {
        // One byte for each row, query and key, 4 * 5 * 5 = 100 in all; 1 lets query i see key k.
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(kRows * kLength * kLength), 1);
        for (std::int64_t r = 0; r < kRows; ++r) {
            for (std::int64_t i = 0; i < kLength; ++i) {
                for (std::int64_t k = 0; k < kLength; ++k) {
                    // Queries other than 2 see keys 0, 1, 3 and 4 in both masks. Query 2 gets 0 0
                    // 1 0 0 in the self-only mask and five zeros in the blind one.
                    const bool hidden = (k == 2 && i != 2) || (i == 2 && (blind || k != 2));
                    if (hidden) mask[static_cast<std::size_t>((r * kLength + i) * kLength + k)] = 0;
                }
            }
        }
        return mask;
    };
    const std::vector<std::uint8_t> self_only = make_mask(false), blind = make_mask(true);
    DitSequenceRequest q = computed();
    q.attention_mask = &self_only;
    const std::vector<float> reference = f_.runtime().predict_sequence(q);
    q.attention_mask = &blind;
    const std::vector<float> out = f_.runtime().predict_sequence(q);
    const std::int64_t out_channels = f_.test_case().config.out_channels;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A softmax with every key masked out can yield NaN, so token 2 must be finite too, though
        // its value may differ between the masks.
        EXPECT_TRUE(std::isfinite(out[i])) << i;
        // Values run by row, then token, then channel. With 4 output channels, index 29 gives 29 /
        // 4 = 7 and 7 % 5 = 2: token 2 of the second row.
        const std::int64_t token = (static_cast<std::int64_t>(i) / out_channels) % kLength;
        if (token != 2) {
            EXPECT_NEAR(out[i], reference[i], 1e-5) << i;
        }
    }
}

TEST_F(DitSequenceTest, RefusesMismatchedRequestsWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const std::vector<float> short_tokens(3);
    const std::vector<float> five(5);
    const std::vector<std::int32_t> positions(kLength + 1);
    const std::vector<std::uint8_t> mask(7, 1);
    // The calls run later, in this order, on one runtime. The bank case relies on that: the
    // prepare_modulations calls before it are all expected to be refused, so no bank has been
    // prepared when it asks for row 0.
    const std::vector<Case> cases{
        {"no times", [&] { f_.runtime().prepare_modulations({}, {}, global_); }, "dit modulation conditioning shape mismatch"},
        {"auxiliary", [&] { f_.runtime().prepare_modulations(times_, five, global_); },
         "dit modulation conditioning shape mismatch"},
        {"global", [&] { f_.runtime().prepare_modulations(times_, {}, {}); }, "dit modulation conditioning shape mismatch"},
        {"global rows", [&] { f_.runtime().prepare_modulations(times_, {}, wave(15, 0.1f)); },
         "dit modulation conditioning shape mismatch"},
        {"tokens", [&] {
             DitSequenceRequest q = computed();
             q.tokens = &short_tokens;
             f_.runtime().predict_sequence(q);
         }, "dit sequence shape/range mismatch"},
        {"range", [&] {
             // 3 + 3 = 6 runs past the five tokens of a row.
             DitSequenceRequest q = computed();
             q.output_start = 3;
             q.output_count = 3;
             f_.runtime().predict_sequence(q);
         }, "dit sequence shape/range mismatch"},
        {"times", [&] {
             DitSequenceRequest q = computed();
             q.times = &five;
             f_.runtime().predict_sequence(q);
         }, "dit sequence conditioning shape mismatch"},
        {"bank", [&] { f_.runtime().predict_sequence(from_bank(0)); }, "dit modulation bank row range mismatch"},
        {"positions", [&] {
             DitSequenceRequest q = computed();
             q.positions = &positions;
             f_.runtime().predict_sequence(q);
         }, "dit sequence positions/mask shape mismatch"},
        {"mask", [&] {
             DitSequenceRequest q = computed();
             q.attention_mask = &mask;
             f_.runtime().predict_sequence(q);
         }, "dit sequence positions/mask shape mismatch"},
        {"odd cfg", [&] {
             DitSequenceRequest q = computed();
             // One row of 20 tokens needs as many token values as four rows of five, and the times
             // and conditions shrink to one row with it. The shapes all fit, which leaves only the
             // missing second branch to refuse.
             q.rows = 1;
             q.length = kLength * kRows;
             std::vector<float> one_time{0.5f}, one_global = wave(5, 0.3f);
             q.times = &one_time;
             q.global_conditions = &one_global;
             q.cfg = true;
             f_.runtime().predict_sequence(q);
         }, "dit CFG requires paired sequence branches"},
    };
    for (const Case& c : cases) dit_testing::expect_refused<std::invalid_argument>(c.call, c.message, c.name);
    // After the refusals a valid request still runs.
    EXPECT_FALSE(f_.runtime().predict_sequence(computed()).empty());
}

TEST(DitSingleRowTest, AnOutputWindowOfOneRowIsTheWindowOfTheWholeOutput) {
    RuntimeFixture f("adaln_fused");  // weight-less final norm
    const std::int64_t length = 6, channels = f.test_case().config.in_channels;
    const std::int64_t out_channels = f.test_case().config.out_channels;
    const std::vector<float> tokens = wave(static_cast<std::size_t>(length * channels), 0.3f);
    const std::vector<float> times{0.4f};
    DitSequenceRequest q;
    q.tokens = &tokens;
    q.rows = 1;
    q.length = length;
    q.times = &times;
    const std::vector<float> all = f.runtime().predict_sequence(q);
    q.output_start = 2;
    q.output_count = 3;
    const std::vector<float> window = f.runtime().predict_sequence(q);
    // Tokens 2, 3 and 4 of six: the values from 2 * out_channels up to, but not including, 5 *
    // out_channels.
    expect_near_all(window, std::vector<float>(all.begin() + 2 * out_channels, all.begin() + 5 * out_channels), 1e-5);
}

TEST(DitModulationTest, TimeEmbeddingNeedsTwoProjections) {
    // With one projection name the fixture still loads; the refusal comes when prepare_modulations
    // needs the embedding. One time and five condition values are a valid single row, so the shape
    // check does not get in first.
    RuntimeFixture f("adaln_general", {}, [](DitWeightNames& names) { names.time_mlp.resize(1); });
    dit_testing::expect_refused<std::invalid_argument>(
        [&] { f.runtime().prepare_modulations({0.5f}, {}, wave(5, 0.1f)); },
        "DiT timestep embedding requires two projections", "one projection");
}

}  // namespace
}  // namespace engine::modules
