// Loading, counting and batch-norm folding of CAM++ checkpoints in both layouts.

#include "engine/modules/speaker/campplus_encoder_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "tests/engine/modules/speaker/campplus_test_support.h"

namespace engine::modules {
namespace {

using testing::campplus_backend;
using testing::campplus_config;
using testing::campplus_options;
using testing::expect_failure;
using testing::make_campplus_checkpoint;
using Layout = CampplusBatchNormLayout;
using Weights = CampplusEncoderWeights;

// Checks how a generated checkpoint becomes encoder weights: which configurations and tensors are
// refused, what is counted, how batch norms are folded into convolutions, and which storage type
// each tensor ends up with. The tests build a checkpoint from a seed, sometimes edit its tensors
// before it is written, load it and inspect the resulting weight structure. For folding, the
// expected values are worked out again from the checkpoint's raw tensors, looked up under this
// prefix. One folding test skips the checkpoint and uses hand-set values instead.
const std::string kPrefix = "speaker_encoder.";

TEST(CampplusEncoderWeights, ConfigurationIsCheckedBeforeTheSource) {
    struct Case {
        const char* what;
        std::function<void(CampplusEncoderConfig&)> edit;
        std::string message;
    };
    // The source is null in every case, so the message tells how far loading got. A NaN floor
    // compares false with zero, passes the negative check and reaches the source check, just as
    // the unedited configuration does.
    const std::vector<Case> cases = {
        {"40 bins", [](CampplusEncoderConfig& c) { c.feature_dim = 40; },
         "CAMPPlus framework module currently supports 80-dim fbank input"},
        {"zero embedding", [](CampplusEncoderConfig& c) { c.embedding_size = 0; },
         "CAMPPlus framework module requires positive embedding size"},
        {"empty prefix", [](CampplusEncoderConfig& c) { c.prefix.clear(); },
         "CAMPPlus framework module requires non-empty tensor prefix"},
        {"negative floor", [](CampplusEncoderConfig& c) { c.stats_variance_floor = -0.5f; },
         "CAMPPlus framework module requires non-negative stats variance floor"},
        {"NaN floor passes", [](CampplusEncoderConfig& c) { c.stats_variance_floor = std::nanf(""); },
         "CampPlus encoder requires tensor source"},
        {"valid", [](CampplusEncoderConfig&) {}, "CampPlus encoder requires tensor source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new default configuration for each case, so that one edit does not carry over into the
        // next.
        CampplusEncoderConfig config;
        c.edit(config);
        expect_failure([&] { load_campplus_encoder_weights(nullptr, campplus_backend(), config); }, c.message);
    }
}

TEST(CampplusEncoderWeights, CensusCountsEveryListedTensorAndRefusesZeroDimensions) {
    std::int64_t expected_count = 0;
    std::int64_t expected_parameters = 0;
    const auto checkpoint = make_campplus_checkpoint(
        "campplus_census", campplus_options(Layout::merged, 16), 5, [&](model_writers::TensorFileBuilder& builder) {
            // Tensors outside the encoder's prefix count as well; this one adds 3 × 7 = 21
            // parameters.
            builder.add("other_component.table", {3, 7}, std::vector<float>(21, 0.5f));
            // A scalar has an empty shape: it adds one to the tensor count and nothing to the
            // parameter count.
            builder.add("step", {}, {4.0f});
            // The loop has to follow the two additions, since the expected totals are taken from
            // everything the builder holds at that moment.
            for (const auto& entry : builder.entries()) {
                ++expected_count;
                if (!entry.shape.empty()) expected_parameters += model_writers::element_count(entry.shape);
            }
        });
    const auto weights = load_campplus_encoder_weights(checkpoint->source(), campplus_backend(),
                                                       campplus_config(Layout::merged, 16));
    EXPECT_EQ(weights->loaded_tensor_count, expected_count);
    EXPECT_EQ(weights->parameter_count, expected_parameters);
    EXPECT_EQ(weights->skipped_buffer_count, 0);
    EXPECT_EQ(weights->store->name(), "framework.campplus.weights");
    EXPECT_EQ(weights->blocks.size(), 3u);
    EXPECT_EQ(weights->blocks[1].layers.size(), 24u);
    EXPECT_EQ(weights->transits[2].linear.out_channels, 512);

    const auto zero = make_campplus_checkpoint("campplus_zero_dim", campplus_options(Layout::merged, 16), 5,
                                               [](model_writers::TensorFileBuilder& builder) {
                                                   // No part of the encoder asks for this tensor, and
                                                   // yet its zero dimension stops the load, so the
                                                   // shape check covers the whole listing rather than
                                                   // just the tensors in use.
                                                   builder.add("unused.empty", {4, 0}, {});
                                               });
    expect_failure(
        [&] {
            load_campplus_encoder_weights(zero->source(), campplus_backend(), campplus_config(Layout::merged, 16));
        },
        "CAMPPlus tensor shape contains non-positive dimension");
}

TEST(CampplusEncoderWeights, MergedLayoutBiasRules) {
    // Without the optional biases the merged checkpoint loads and the TDNN has none.
    model_writers::CampplusWriterOptions options = campplus_options(Layout::merged, 16);
    // Switches off only the biases the layout may omit. The checks below show which side each
    // falls on: the TDNN and linear1 lose theirs, cam_linear1 and the head convolution keep
    // theirs.
    options.optional_biases = false;
    const auto plain = make_campplus_checkpoint("campplus_no_optional_bias", options, 6);
    const auto weights =
        load_campplus_encoder_weights(plain->source(), campplus_backend(), campplus_config(Layout::merged, 16));
    EXPECT_FALSE(weights->tdnn.has_bias);
    EXPECT_FALSE(weights->blocks[0].layers[0].linear1.has_bias);
    EXPECT_TRUE(weights->blocks[0].layers[0].cam_linear1.has_bias);
    EXPECT_TRUE(weights->head_conv1.has_bias);

    const auto missing = make_campplus_checkpoint("campplus_no_head_bias", campplus_options(Layout::merged, 16), 6,
                                                  [](model_writers::TensorFileBuilder& builder) {
                                                      // Unlike the optional ones, this bias is mandatory
                                                      // in the merged layout, so removing it must make the
                                                      // load fail.
                                                      builder.remove(kPrefix + "head.conv1.bias");
                                                  });
    // Caught by hand because only the tensor's name is looked for within the message, not the full
    // text.
    try {
        load_campplus_encoder_weights(missing->source(), campplus_backend(), campplus_config(Layout::merged, 16));
        ADD_FAILURE() << "a merged checkpoint without head.conv1.bias loaded";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("head.conv1.bias"), std::string::npos) << error.what();
    }
}

// The batch-norm arithmetic written out per channel, from the checkpoint's own tensors.
struct Norm {
    // Parallel arrays with one entry per channel.
    std::vector<float> gamma, beta, mean, var;
};

// Without affine parameters gamma becomes 1 and beta 0, so the same folding formula serves both
// kinds of batch norm.
Norm read_norm(const assets::TensorSource& source, const std::string& name, bool affine) {
    Norm n;
    // The channel count is read from the running mean, and the other tensors are then requested
    // with that same length.
    const std::int64_t c = static_cast<std::int64_t>(source.require_metadata(kPrefix + name + ".running_mean").shape[0]);
    n.mean = source.require_f32(kPrefix + name + ".running_mean", std::vector<std::int64_t>{c});
    n.var = source.require_f32(kPrefix + name + ".running_var", std::vector<std::int64_t>{c});
    n.gamma = affine ? source.require_f32(kPrefix + name + ".weight", std::vector<std::int64_t>{c})
                     : std::vector<float>(n.mean.size(), 1.0f);
    n.beta = affine ? source.require_f32(kPrefix + name + ".bias", std::vector<std::int64_t>{c})
                    : std::vector<float>(n.mean.size(), 0.0f);
    return n;
}

// Expects each output channel's weights scaled by s = γ / √(var + 1e-5) and a bias of β − μ·s,
// which holds for a convolution without a bias of its own. With γ = 2, var + 1e-5 = 4, μ = 0.5 and
// β = 1, s is 1 and the bias 0.5. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void expect_folded(const std::vector<float>& raw_weight, const Norm& n, const std::vector<float>& weight,
                   const std::vector<float>& bias) {
    // Weights are stored with the output channel first, so each channel owns one contiguous run of
    // this many values.
    const std::size_t row = raw_weight.size() / n.mean.size();
    ASSERT_EQ(weight.size(), raw_weight.size());
    ASSERT_EQ(bias.size(), n.mean.size());
    for (std::size_t o = 0; o < n.mean.size(); ++o) {
        const double s = n.gamma[o] / std::sqrt(double(n.var[o]) + 1e-5);
        EXPECT_NEAR(bias[o], n.beta[o] - n.mean[o] * s, 1e-6) << "channel " << o;
        // Samples every seventh weight to keep large tensors quick; a row of 20 is checked at 0, 7
        // and 14.
        for (std::size_t e = 0; e < row; e += 7) {
            EXPECT_NEAR(weight[o * row + e], raw_weight[o * row + e] * s, 1e-6);
        }
    }
}

TEST(CampplusEncoderWeights, SeparateLayoutFoldsBatchNormsIntoTheConvolutions) {
    const auto checkpoint = make_campplus_checkpoint("campplus_fold", campplus_options(Layout::separate, 24), 7);
    const auto source = checkpoint->source();
    const auto weights = load_campplus_encoder_weights(source, campplus_backend(), campplus_config(Layout::separate, 24));

    // Compares the values kept in weight_values and bias_values, not the backend tensors, which
    // may be absent for convolutions stored in another layout.
    expect_folded(source->require_f32(kPrefix + "head.conv1.weight", std::nullopt), read_norm(*source, "head.bn1", true),
                  weights->head_conv1.weight_values, weights->head_conv1.bias_values);
    expect_folded(source->require_f32(kPrefix + "head.layer2.0.shortcut.0.weight", std::nullopt),
                  read_norm(*source, "head.layer2.0.shortcut.1", true), weights->head_layer2[0].shortcut.weight_values,
                  weights->head_layer2[0].shortcut.bias_values);
    // This block has no shortcut convolution, so there is nothing to fold for it.
    EXPECT_FALSE(weights->head_layer1[1].has_shortcut);
    expect_folded(source->require_f32(kPrefix + "xvector.tdnn.linear.weight", std::nullopt),
                  read_norm(*source, "xvector.tdnn.nonlinear.batchnorm", true), weights->tdnn.weight_values,
                  weights->tdnn.bias_values);
    // The dense batch norm has running statistics only: weights scaled by inv, bias −μ·inv.
    expect_folded(source->require_f32(kPrefix + "xvector.dense.linear.weight", std::nullopt),
                  read_norm(*source, "xvector.dense.nonlinear.batchnorm", false), weights->dense.weight_values,
                  weights->dense.bias_values);
    // Kept batch norms: scale γ·inv and shift β − μ·γ·inv.
    const Norm kept = read_norm(*source, "xvector.block2.tdnnd3.nonlinear2.batchnorm", true);
    // Checkpoint names count from 1 and the vectors from 0, so block2.tdnnd3 is
    // blocks[1].layers[2].
    const Weights::BatchNorm1dWeights& bn = weights->blocks[1].layers[2].nonlinear2;
    // One value per channel in the middle dimension, so that the scale broadcasts over the other
    // two.
    EXPECT_EQ(bn.scale.shape, core::TensorShape::from_dims({1, 128, 1}));
    EXPECT_EQ(bn.running_mean, kept.mean);
    EXPECT_EQ(weights->out_batch_norm.running_var.size(), 512u);
}

TEST(CampplusEncoderWeights, FoldingAConvolutionWithItsOwnBiasScalesThatBias) {
    core::BackendPtr backend = core::init_backend(campplus_backend());
    // The store receives a bare pointer, so the backend is declared first and destroyed last.
    core::BackendWeightStore store(backend.get(), core::BackendType::cpu, "fold", 1 << 20);
    Weights::Conv1dWeights conv;
    conv.out_channels = 2;
    conv.in_channels = 1;
    conv.kernel_size = 3;
    conv.padding = 1;
    conv.has_bias = true;
    // Two output channels of three taps each: {1, 2, 3} and {-1, 0.5, 4}.
    conv.weight_values = {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 4.0f};
    conv.bias_values = {0.25f, -2.0f};
    Weights::BatchNorm1dWeights bn;
    bn.weight_values = {2.0f, 0.5f};
    bn.bias_values = {1.0f, -1.0f};
    bn.running_mean = {0.5f, 3.0f};
    // Subtracting 1e-5 cancels the epsilon added during folding, so the square roots are 2 and 0.5
    // and the expected results come out round.
    bn.running_var = {4.0f - 1e-5f, 0.25f - 1e-5f};  // inv = 0.5 and 2
    const Weights::Conv1dWeights folded = fold_bn_after_conv1d(store, conv, bn, assets::TensorStorageType::f32);
    // s = 1 and 1: bias = β + (b − μ)·s.
    EXPECT_TRUE(folded.has_bias);
    // The results are 0.75 here and -6 for the second channel. Leaving out the convolution's own
    // bias would give 0.5 and -4, so a fold that dropped it would be noticed.
    EXPECT_NEAR(folded.bias_values[0], 1.0f + (0.25f - 0.5f) * 1.0f, 1e-6);
    EXPECT_NEAR(folded.bias_values[1], -1.0f + (-2.0f - 3.0f) * 1.0f, 1e-6);
    // Index 4 is the middle tap of the second channel, which stays 0.5 because its factor is 1.
    EXPECT_NEAR(folded.weight_values[4], 0.5f, 1e-6);
    EXPECT_EQ(folded.weight.shape, core::TensorShape::from_dims({2, 1, 3}));
}

TEST(CampplusEncoderWeights, OnlyPointwiseWeightsTakeTheStorageType) {
    const auto checkpoint = make_campplus_checkpoint("campplus_storage", campplus_options(Layout::separate, 16), 8);
    CampplusEncoderConfig config = campplus_config(Layout::separate, 16);
    config.storage_type = assets::TensorStorageType::q4_k;  // blocks of 256
    const auto weights = load_campplus_encoder_weights(checkpoint->source(), campplus_backend(), config);
    const Weights::CAMDenseTDNNLayerWeights& first = weights->blocks[0].layers[0];
    struct Case {
        const char* what;
        // Holds a reference, so the weights must stay alive for as long as the cases are used.
        const core::TensorValue& tensor;
        ggml_type type;
    };
    // A pointwise weight takes the requested type only if its input width fills whole blocks of
    // 256: 256 is one block and 1024 is four, while 128 is half a block and stays F32. Wider
    // kernels, biases and batch-norm scales stay F32 whatever type is requested.
    const std::vector<Case> cases = {
        {"5-wide TDNN, phase layout", weights->tdnn_phase_weight, GGML_TYPE_F32},
        {"3-wide context-local", first.cam_linear_local.weight, GGML_TYPE_F32},
        {"2-D head, direct layout", weights->head_conv1.direct_weight, GGML_TYPE_F32},
        {"pointwise, 128 inputs (not whole blocks)", first.linear1.weight, GGML_TYPE_F32},
        {"pointwise, 256 inputs", weights->blocks[1].layers[0].linear1.weight, GGML_TYPE_Q4_K},
        {"pointwise transit, 1024 inputs", weights->transits[1].linear.weight, GGML_TYPE_Q4_K},
        {"dense, 1024 inputs", weights->dense.weight, GGML_TYPE_Q4_K},
        {"bias", first.cam_linear1.bias, GGML_TYPE_F32},
        {"batch-norm scale", first.nonlinear1.scale, GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tensor.tensor->type, c.type) << c.what;
    }
    // A pointwise weight is kept as a plain two-dimensional matrix, without the kernel dimension
    // that the folded convolution above has.
    EXPECT_EQ(first.linear1.weight.shape, core::TensorShape::from_dims({128, 128}));
    EXPECT_EQ(weights->tdnn_phase_weight.shape, core::TensorShape::from_dims({128, 640, 3}));
    // The CPU's direct kernels read only their own layouts: the originals are not stored beside them.
    EXPECT_EQ(weights->tdnn.weight.tensor, nullptr);
    EXPECT_EQ(weights->head_conv1.weight.tensor, nullptr);
    EXPECT_EQ(weights->head_layer2[0].shortcut.weight.tensor, nullptr);
}

}  // namespace
}  // namespace engine::modules
