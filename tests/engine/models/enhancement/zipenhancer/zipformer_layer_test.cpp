// The Zipformer layer's blocks against the torch reference, the relative-position constants
// against the positional formula, and the bypass at its two ends.
#include "engine/models/enhancement/zipenhancer/zipformer_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipenhancer_network.h"
#include "tests/engine/models/enhancement/zipenhancer/zipenhancer_test_support.h"

namespace {

using namespace engine::audio;
using namespace engine::audio::zipenhancer;
using engine::core::ModuleBuildContext;
using engine::core::TensorValue;
using zipenhancer_test::error_of;

// The reference names the layer it was computed from, so the weights under test and the expected
// values belong to the same layer. The static string keeps the returned reference valid for the
// whole program.
const std::string& layer_prefix() {
    static const std::string prefix = zipenhancer_test::reference().require("layer").as_string();
    return prefix;
}

TEST(ZipformerLayerTest, BlocksMatchTheTorchReference) {
    const ZipEnhancerModelState& state = *zipenhancer_test::seeded_model().state;
    const ZipEnhancerParams& params = state.params;
    const std::string& p = layer_prefix();
    // The builders hold the parameters and prefix by reference, which works because run_block
    // calls them before it returns. Just the whole layer registers positional constants; the other
    // three ignore that argument.
    const std::vector<std::pair<std::string, zipenhancer_test::BlockBuilder>> cases = {
        {"feed_forward",
         [&](ModuleBuildContext& c, std::vector<GraphConstant>&, const TensorValue& x) {
             return graph_feed_forward(c, x, params, p, "feed_forward2", 256);
         }},
        {"bias_norm", [&](ModuleBuildContext& c, std::vector<GraphConstant>&,
                          const TensorValue& x) { return graph_bias_norm(c, x, params, p); }},
        {"conv_module", [&](ModuleBuildContext& c, std::vector<GraphConstant>&,
                            const TensorValue& x) { return graph_conv_module(c, x, params, p, "conv_module1"); }},
        {"zipformer_layer", [&](ModuleBuildContext& c, std::vector<GraphConstant>& k,
                                const TensorValue& x) { return graph_zipformer_layer(c, k, x, params, p); }},
    };
    for (const auto& [name, build] : cases) {
        const auto& block = zipenhancer_test::reference().require("blocks").require(name);
        const auto length = block.require("length").as_i64();
        const auto count = block.require("count").as_i64();
        // The reference stores a seed rather than the input, so the input is drawn again here. The
        // number of values must match the dims given to run_block: length * count * 64.
        const std::vector<float> input = zipenhancer_test::seeded_input(
            static_cast<std::uint64_t>(block.require("seed").as_i64()), length * count * 64);
        const std::vector<float> out = zipenhancer_test::run_block(state, {length, count, 64}, input, build);
        zipenhancer_test::expect_near_all(out, zipenhancer_test::numbers(block.require("output")), 1e-4f, name);
    }
}

TEST(ZipformerLayerTest, AttentionWeightsAndConstantsMatchTheTorchReference) {
    const ZipEnhancerModelState& state = *zipenhancer_test::seeded_model().state;
    const auto& block = zipenhancer_test::reference().require("blocks").require("attention");
    const auto length = block.require("length").as_i64();
    const auto count = block.require("count").as_i64();
    const std::vector<float> input =
        zipenhancer_test::seeded_input(static_cast<std::uint64_t>(block.require("seed").as_i64()), length * count * 64);
    std::vector<float> constants;
    const std::vector<float> out = zipenhancer_test::run_block(
        state, {length, count, 64}, input,
        [&](ModuleBuildContext& c, std::vector<GraphConstant>& k, const TensorValue& x) {
            const AttentionWeights a = graph_attention_weights(c, k, x, state.params, layer_prefix());
            // One positional constant for each of the four heads.
            EXPECT_EQ(k.size(), 4u);
            // Heads stacked for the comparison.
            TensorValue stacked = a.heads[0];
            for (std::size_t h = 1; h < a.heads.size(); ++h) {
                // ggml counts dimensions from the innermost, so its dimension 3 is the outermost
                // one, and the heads end up one after the other in row-major order.
                stacked.tensor = ggml_concat(c.ggml, stacked.tensor, a.heads[h].tensor, 3);
            }
            // ggml_concat changes the tensor but not the shape kept beside it. run_block sizes its
            // output from that shape, so without this line it would read back a single head.
            stacked.shape = engine::core::TensorShape::from_dims({4, count, length, length});
            return stacked;
        });
    zipenhancer_test::expect_near_all(out, zipenhancer_test::numbers(block.require("output")), 1e-4f, "attention");
    // The reference holds C[h][i, d, j], the projection of relative position j - i.
    const std::vector<float> table = relative_position_table(length);
    // The loops run in the order h, i, d, j because the values are appended flat and must fall in
    // the reference's order.
    for (std::int64_t h = 0; h < 4; ++h) {
        const std::vector<float> projected = relative_position_projection(
            table, length, h, require_param(state.params, layer_prefix() + ".self_attn_weights.linear_pos.weight"));
        for (std::int64_t i = 0; i < length; ++i) {
            for (std::int64_t d = 0; d < 4; ++d) {
                for (std::int64_t j = 0; j < length; ++j) {
                    // A row of the projection has 2 * length - 1 columns, one for each relative
                    // position from -(length - 1) to length - 1, with 0 in the middle. For length
                    // 3, i = 2 and j = 0 give column 0, i = j gives column 2, and i = 0 and j = 2
                    // give column 4.
                    constants.push_back(projected[static_cast<std::size_t>(d * (2 * length - 1) + length - 1 + j - i)]);
                }
            }
        }
    }
    zipenhancer_test::expect_near_all(constants, zipenhancer_test::numbers(block.require("constants")), 1e-5f,
                                      "constants");
}

TEST(ZipformerLayerTest, AttentionRowsSumToOne) {
    const ZipEnhancerModelState& state = *zipenhancer_test::seeded_model().state;
    const std::int64_t length = 37;
    const std::int64_t count = 3;
    std::vector<float> input = zipenhancer_test::seeded_input(5, length * count * 64);
    for (float& value : input) value *= 4.0f;  // sharper scores
    // A builder returns one output, so each head is computed in a graph of its own over the same
    // input.
    for (std::int64_t h = 0; h < 4; ++h) {
        const std::vector<float> weights = zipenhancer_test::run_block(
            state, {length, count, 64}, input,
            [&](ModuleBuildContext& c, std::vector<GraphConstant>& k, const TensorValue& x) {
                return graph_attention_weights(c, k, x, state.params, layer_prefix())
                    .heads[static_cast<std::size_t>(h)];
            });
        ASSERT_EQ(weights.size(), static_cast<std::size_t>(count * length * length));
        // One row holds the weights of one position in one sequence over all positions, so the 3
        // sequences of 37 positions give 111 rows.
        for (std::int64_t row = 0; row < count * length; ++row) {
            // Summed in double so that adding 37 floats brings in no rounding error that counts
            // against the tolerance.
            double sum = 0.0;
            for (std::int64_t j = 0; j < length; ++j) sum += weights[static_cast<std::size_t>(row * length + j)];
            ASSERT_NEAR(sum, 1.0, 1e-5) << "head " << h << " row " << row;
        }
    }
}

TEST(ZipformerLayerTest, PositionalTableForOnePositionIsTheZeroAngleRow) {
    const std::vector<float> table = relative_position_table(1);
    // One position has a single relative position, 0, hence one row of 24 columns. A length of 2
    // would give three rows.
    ASSERT_EQ(table.size(), 24u);
    // Eleven pairs hold the cosine and sine of angle zero, 1 and 0. The twelfth pair is checked
    // apart because its second column is 1.
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(table[static_cast<std::size_t>(2 * k)], 1.0f) << k;
        EXPECT_EQ(table[static_cast<std::size_t>(2 * k + 1)], 0.0f) << k;
    }
    EXPECT_EQ(table[22], 1.0f);
    EXPECT_EQ(table[23], 1.0f);

    // Each constant is then the plain row sum of its weight row.
    const Param& w = require_param(zipenhancer_test::seeded_model().state->params,
                                   layer_prefix() + ".self_attn_weights.linear_pos.weight");
    for (std::int64_t h = 0; h < 4; ++h) {
        const std::vector<float> constant = relative_position_projection(table, 1, h, w);
        ASSERT_EQ(constant.size(), 4u);
        for (std::int64_t d = 0; d < 4; ++d) {
            // With this table the odd columns 1 to 21 are multiplied by 0, so what counts is the
            // even columns and column 23. The weight has four rows per head: h = 2 and d = 1 read
            // row 9, which starts at value 216.
            float expected = 0.0f;
            for (int c = 0; c < 24; ++c)
                expected +=
                    w.values[static_cast<std::size_t>((4 * h + d) * 24 + c)] * table[static_cast<std::size_t>(c)];
            // The comparison is exact, so it relies on both sums adding the columns in the same
            // order; another order could change the last bits.
            EXPECT_EQ(constant[static_cast<std::size_t>(d)], expected);
        }
    }
}

TEST(ZipformerLayerTest, PositionalScoresDependOnTheRelativePositionOnly) {
    // With every position of a sequence alike, the positional scores of the graph depend on
    // j - i only: T[n][i][j] = T[n][i + 1][j + 1].
    const ZipEnhancerModelState& state = *zipenhancer_test::seeded_model().state;
    const Param& w = require_param(state.params, layer_prefix() + ".self_attn_weights.linear_pos.weight");
    const std::int64_t length = 9;
    const std::int64_t count = 2;
    const std::vector<float> row = zipenhancer_test::seeded_input(6, count * 64);
    std::vector<float> input;
    // The input's outer dimension is the position, so appending the same row for each position
    // makes the positions alike while the two sequences still differ from each other.
    for (std::int64_t i = 0; i < length; ++i) input.insert(input.end(), row.begin(), row.end());
    for (std::int64_t h = 0; h < 4; ++h) {
        const std::vector<float> scores = zipenhancer_test::run_block(
            state, {length, count, 64}, input,
            [&](ModuleBuildContext& c, std::vector<GraphConstant>& k, const TensorValue& x) {
                // graph_positional_scores takes projected values, so the attention input
                // projection is applied here first, as a block of its own.
                const TensorValue proj =
                    graph_linear(c, x, state.params, layer_prefix() + ".self_attn_weights.in_proj", 112);
                return graph_positional_scores(c, k, proj, w, h);
            });
        const auto at = [&](std::int64_t n, std::int64_t i, std::int64_t j) {
            // The scores come back with the sequence outermost, although the input has the
            // position outermost.
            return scores[static_cast<std::size_t>((n * length + i) * length + j)];
        };
        for (std::int64_t n = 0; n < count; ++n) {
            // Both loops stop one short because each entry is compared with its neighbour one step
            // down the diagonal. Length 9 gives 8 by 8 comparisons per sequence.
            for (std::int64_t i = 0; i + 1 < length; ++i) {
                for (std::int64_t j = 0; j + 1 < length; ++j) ASSERT_EQ(at(n, i, j), at(n, i + 1, j + 1));
            }
        }
        // These entries have relative positions -3 and 3. Without this check, scores that were the
        // same everywhere would pass the loop above.
        EXPECT_NE(at(0, 5, 2), at(0, 2, 5));
    }
}

TEST(ZipformerLayerTest, FillingRefusesAnIncompleteConstantOrAMisshapenWeight) {
    Param wrong;
    // Sixteen rows are right for four heads, but the table has 24 columns, not 12. The value count
    // agrees with the shape given, so the shape is what gets refused.
    wrong.shape = {16, 12};
    wrong.values.assign(16 * 12, 0.0f);
    // Both pointers are null, so the refusal has to come before anything is read or written
    // through them.
    EXPECT_EQ(error_of([] {
                  fill_graph_constants({GraphConstant{nullptr, 2, 0, nullptr}});
              }),
              "ZipEnhancer relative-position constant is incomplete");
    EXPECT_EQ(error_of([&] { relative_position_projection(relative_position_table(2), 2, 0, wrong); }),
              "ZipEnhancer tensor shape mismatch: ZipEnhancer relative position weight");
}

TEST(ZipformerLayerTest, BypassScaleOfZeroKeepsTheInputAndOfOneTheNormalisedResult) {
    const std::string& p = layer_prefix();
    // The length, the count and the seed 11 below are fixed here instead of being read from the
    // reference. They have to agree with the input behind its "zipformer_layer_bypass_one" entry,
    // or the last comparison fails.
    const std::int64_t length = 5;
    const std::int64_t count = 3;
    const std::vector<float> input = zipenhancer_test::seeded_input(11, length * count * 64);
    // Graph and input stay the same and just the model changes, so a difference between the two
    // results comes from the bypass scale.
    const auto layer = [&](const ZipEnhancerModel& model) {
        return zipenhancer_test::run_block(
            *model.state, {length, count, 64}, input,
            [&](ModuleBuildContext& c, std::vector<GraphConstant>& k, const TensorValue& x) {
                return graph_zipformer_layer(c, k, x, model.state->params, p);
            });
    };
    const ZipEnhancerModel zero = zipenhancer_test::load_edited([&](model_writers::TensorFileBuilder& b) {
        b.replace(p + ".bypass.bypass_scale", std::vector<float>(64, 0.0f));
    });
    // An exact comparison: with a scale of 0 in all 64 channels, nothing the layer computes may
    // reach the output, not even as rounding.
    EXPECT_EQ(layer(zero), input);

    const ZipEnhancerModel one = zipenhancer_test::load_edited([&](model_writers::TensorFileBuilder& b) {
        b.replace(p + ".bypass.bypass_scale", std::vector<float>(64, 1.0f));
    });
    const auto& expected = zipenhancer_test::reference().require("blocks").require("zipformer_layer_bypass_one");
    zipenhancer_test::expect_near_all(layer(one), zipenhancer_test::numbers(expected.require("output")), 1e-4f,
                                      "bypass one");
}

}  // namespace
