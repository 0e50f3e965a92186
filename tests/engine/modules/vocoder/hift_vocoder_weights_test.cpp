/*
 * Checks how a checkpoint and a config become vocoder weights: layer shapes and padding, folded
 * weight-norm pairs, the phase form of nearest upsampling, tensor counts and the refusal of bad
 * input. Most tests write a tiny checkpoint, load it with its own config or an altered copy, and
 * compare the component's weights with numbers worked out by hand. The phase and folding
 * arithmetic is also tested on host data without a checkpoint. Most refusals are compared by exact
 * message, which also pins the order of the loader's checks.
 */
#include "engine/modules/vocoder/hift_vocoder_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/modules/vocoder/hift_test_support.h"

namespace engine::modules {
namespace {

using testing::HiftCheckpoint;
using testing::load_hift;
using Weights = HiftVocoderWeights;

// Rows below fill these by position. `padding` is the amount put on both sides, pad_left and
// pad_right the one-sided amounts; no row sets both kinds.
struct ConvGeometry {
    std::int64_t out, in, kernel, stride, padding, pad_left, pad_right, dilation;
};

void expect_geometry(const Weights::Conv1dWeights& conv, const ConvGeometry& expected, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(conv.out_channels, expected.out);
    EXPECT_EQ(conv.in_channels, expected.in);
    EXPECT_EQ(conv.kernel_size, expected.kernel);
    EXPECT_EQ(conv.stride, expected.stride);
    EXPECT_EQ(conv.padding, expected.padding);
    EXPECT_EQ(conv.pad_left, expected.pad_left);
    EXPECT_EQ(conv.pad_right, expected.pad_right);
    EXPECT_EQ(conv.dilation, expected.dilation);
    // A bias is required of every layer passed here, so it is not part of the expected row.
    EXPECT_TRUE(conv.has_bias);
    // The host copy is dense with no channel groups: {16, 18, 30, ...} means 16·18·30 = 8640
    // values.
    EXPECT_EQ(conv.weight_values.size(), static_cast<std::size_t>(expected.out * expected.in * expected.kernel));
}

TEST(HiftVocoderWeights, S3GenGeometryHalvesChannelsAndCropsTransposedConvolutions) {
    const HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(32);
    const HiftCheckpoint checkpoint(config, 1);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    const Weights& w = *component.weights();

    ASSERT_EQ(w.ups.size(), 3u);
    EXPECT_TRUE(w.ups_convs.empty());
    // Each crop is (kernel − rate) / 2, which makes a transposed convolution lengthen its input by
    // exactly the rate. Kernel 16 at rate 8 gives 4, 11 at 5 gives 3, and 7 at 3 gives 2.
    const std::int64_t crops[] = {4, 3, 2};
    // Stage i goes from channels[i] to channels[i + 1], so three stages need four entries.
    const std::int64_t channels[] = {32, 16, 8, 4};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w.ups[i].in_channels, channels[i]);
        EXPECT_EQ(w.ups[i].out_channels, channels[i + 1]);
        EXPECT_EQ(w.ups[i].stride, config.upsample_rates[i]);
        EXPECT_EQ(w.ups[i].padding, crops[i]);
    }
    // A source convolution brings the full-rate source down to the length of its stage, so its
    // stride is the product of the rates still to come: 5·3 = 15, then 3, then 1. The kernel is
    // twice the stride and the padding half of it rounded down, except at stride 1, where the
    // kernel is 1 and nothing is padded.
    expect_geometry(w.source_downs[0], {16, 18, 30, 15, 7, 0, 0, 1}, "source_downs.0");
    expect_geometry(w.source_downs[1], {8, 18, 6, 3, 1, 0, 0, 1}, "source_downs.1");
    expect_geometry(w.source_downs[2], {4, 18, 1, 1, 0, 0, 0, 1}, "source_downs.2");
    expect_geometry(w.conv_pre, {32, 80, 7, 1, 3, 0, 0, 1}, "conv_pre");
    // The 18 outputs fit n_fft 16: 16/2 + 1 = 9 frequency bins with two values for each. The
    // source convolutions above take 18 channels as input for the same reason.
    expect_geometry(w.conv_post, {18, 4, 7, 1, 3, 0, 0, 1}, "conv_post");
    expect_geometry(w.f0_condnet[0], {32, 80, 3, 1, 1, 0, 0, 1}, "f0_condnet.0");
    // Symmetric padding is dilation·(kernel − 1)/2, which keeps the length: 5·10/2 = 25 here and
    // 1·10/2 = 5 for the undilated partner below.
    expect_geometry(w.resblocks[2].convs1[2], {16, 16, 11, 1, 25, 0, 0, 5}, "resblocks.2.convs1.2");
    expect_geometry(w.resblocks[2].convs2[2], {16, 16, 11, 1, 5, 0, 0, 1}, "resblocks.2.convs2.2");
    // Three stages with three kernel sizes make nine blocks, stored stage by stage. Block 2 is
    // thus the last of the 16-channel stage, and block 8 belongs to the last stage with 4
    // channels.
    ASSERT_EQ(w.resblocks.size(), 9u);
    EXPECT_EQ(w.resblocks[8].convs1[0].out_channels, 4);
    EXPECT_EQ(w.source_linear.in_features, 9);
    EXPECT_EQ(w.f0_classifier.out_features, 1);
    EXPECT_EQ(component.sample_rate(), 24000);
    EXPECT_EQ(component.num_mels(), 80);
}

TEST(HiftVocoderWeights, CosyVoice3GeometryPadsOneSided) {
    const HiftVocoderConfig config = model_writers::tiny_hift_cosyvoice3_config(32);
    const HiftCheckpoint checkpoint(config, 2);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    const Weights& w = *component.weights();

    // The two upsampling forms exclude each other: this config fills ups_convs and leaves ups
    // empty, the reverse of the transposed case.
    EXPECT_TRUE(w.ups.empty());
    ASSERT_EQ(w.ups_convs.size(), 3u);
    // The stride is 1 because repeating frames raises the rate, not the convolution. The channels
    // still halve, from 32 to 16.
    expect_geometry(w.ups_convs[0], {16, 32, 16, 1, 0, 0, 0, 1}, "ups.0");
    // The first layer of each network is padded on the right by kernel − 1, here 4 and below 3, so
    // its output depends on later frames. The layers after it are padded on the left and look back
    // only.
    expect_geometry(w.conv_pre, {32, 80, 5, 1, 0, 0, 4, 1}, "conv_pre");
    expect_geometry(w.f0_condnet[0], {32, 80, 4, 1, 0, 0, 3, 1}, "f0_condnet.0");
    for (std::size_t m = 1; m < 5; ++m) {
        expect_geometry(w.f0_condnet[m], {32, 32, 3, 1, 0, 2, 0, 1}, "f0_condnet." + std::to_string(m));
    }
    expect_geometry(w.conv_post, {18, 4, 7, 1, 0, 6, 0, 1}, "conv_post");
    // Dilation 5, kernel 3: 5·2/2·2 + 0.
    expect_geometry(w.resblocks[0].convs1[2], {16, 16, 3, 1, 0, 10, 0, 5}, "resblocks.0.convs1.2");
    // Even kernels get one more sample on the left.
    expect_geometry(w.resblocks[1].convs2[0], {16, 16, 7, 1, 0, 6, 0, 1}, "resblocks.1.convs2.0");
    // The left padding is stride − 1: 15 − 1 = 14 for the first stage and 0 for the last, whose
    // stride is 1.
    expect_geometry(w.source_downs[0], {16, 18, 30, 15, 0, 14, 0, 1}, "source_downs.0");
    expect_geometry(w.source_downs[2], {4, 18, 1, 1, 0, 0, 0, 1}, "source_downs.2");
    // On the CPU each upsampling stage also has its phase form: 8 phases of kernel 16 need 3 taps.
    ASSERT_EQ(w.ups_phase_convs.size(), 3u);
    const Weights::Conv1dWeights& phases = w.ups_phase_convs[0];
    // Each of the 16 output channels becomes 8 rows, one for each position inside a repeated
    // frame, giving 128 outputs at the lower input rate.
    EXPECT_EQ(phases.out_channels, 8 * 16);
    EXPECT_EQ(phases.in_channels, 32);
    EXPECT_EQ(phases.kernel_size, 3);
    // Taps − 1 zeros on the left keep the phase form causal, with as many output frames as input
    // frames.
    EXPECT_EQ(phases.pad_left, 2);
    // ggml lists the innermost dimension first, so ne[2] of a convolution kernel is the output
    // channel count.
    EXPECT_EQ(phases.weight.tensor->ne[2], 8 * 16);
}

// Nearest upsampling then a causal convolution, and the phase form on the frames before
// upsampling, both in double on the host: the same signal for kernels shorter than, equal to and
// longer than the rate, several taps per phase and one.
TEST(HiftVocoderWeights, PhaseFormOfNearestUpsamplingIsTheSameConvolution) {
    struct Case {
        std::int64_t kernel, rate;
    };
    constexpr std::int64_t kIn = 3, kOut = 2, kFrames = 7;
    // An output needs 1 + ceil((kernel − 1) / rate) input frames: 3 for {16, 8}, 2 for {2, 5} and
    // {4, 4}, 1 for {1, 3}. At rate 1 nothing is repeated and the 9 taps of {9, 1} remain as they
    // are.
    for (const Case& item : {Case{16, 8}, Case{11, 5}, Case{7, 3}, Case{2, 5}, Case{1, 3}, Case{4, 4}, Case{9, 1}}) {
        SCOPED_TRACE("kernel " + std::to_string(item.kernel) + " rate " + std::to_string(item.rate));
        Weights::Conv1dWeights up;
        up.out_channels = kOut;
        up.in_channels = kIn;
        up.kernel_size = item.kernel;
        up.has_bias = true;
        // The sine gives weights that differ from one another, so a swapped channel, tap or phase
        // shows up in the sums. The layout is output channel, then input channel, then tap.
        for (std::int64_t i = 0; i < kOut * kIn * item.kernel; ++i) {
            up.weight_values.push_back(std::sin(0.7f * static_cast<float>(i) + 0.3f));
        }
        up.bias_values = {0.25f, -0.5f};
        std::vector<double> x(kIn * kFrames);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(1.3 * static_cast<double>(i));

        // Works on the host vectors alone, so no checkpoint or back end is needed here.
        const Weights::Conv1dWeights phases = hift_nearest_phase_conv(up, item.rate);
        const std::int64_t taps = phases.kernel_size;
        EXPECT_EQ(phases.out_channels, kOut * item.rate);
        EXPECT_EQ(phases.pad_left, taps - 1);
        // Fatal, like the check below, because the loops index these vectors without bounds
        // checks.
        ASSERT_EQ(phases.weight_values.size(), static_cast<std::size_t>(kOut * item.rate * kIn * taps));
        ASSERT_EQ(phases.bias_values.size(), static_cast<std::size_t>(kOut * item.rate));
        for (std::int64_t o = 0; o < kOut; ++o) {
            // Starts at 0, so the first outputs, whose kernels reach back before the signal, are
            // compared too.
            for (std::int64_t t = 0; t < kFrames * item.rate; ++t) {
                double expected = up.bias_values[o];
                for (std::int64_t c = 0; c < kIn; ++c) {
                    for (std::int64_t k = 0; k < item.kernel; ++k) {
                        const std::int64_t j = t + k - (item.kernel - 1);  // upsampled frame, zeros before 0
                        // Must come before the division: integer division rounds toward zero, so
                        // −5 / 8 would be 0 and the padding would read frame 0.
                        if (j < 0) continue;
                        // Dividing by the rate undoes the repetition: upsampled frames 8 to 15 at
                        // rate 8 are copies of input frame 1.
                        expected += up.weight_values[(o * kIn + c) * item.kernel + k] * x[c * kFrames + j / item.rate];
                    }
                }
                // Output t splits into an input frame and a phase. At rate 8, t = 10 is frame 1,
                // phase 2, and for output channel 1 the row is 1·8 + 2 = 10.
                const std::int64_t q = t / item.rate;
                const std::int64_t row = o * item.rate + t % item.rate;
                // The bias is read by row, so every phase of an output channel has to carry that
                // channel's bias.
                double got = phases.bias_values[row];
                for (std::int64_t c = 0; c < kIn; ++c) {
                    for (std::int64_t k = 0; k < taps; ++k) {
                        // The last tap meets the current input frame and the earlier ones look
                        // back. A phase weight stands for all the kernel taps that fall on the
                        // same repeated frame.
                        const std::int64_t frame = q + k - (taps - 1);
                        if (frame < 0) continue;
                        got += phases.weight_values[(row * kIn + c) * taps + k] * x[c * kFrames + frame];
                    }
                }
                // The sums run in double, but the weights are floats and folding may round them,
                // hence a tolerance.
                EXPECT_NEAR(got, expected, 1e-5) << "channel " << o << " frame " << t;
            }
        }
    }
}

TEST(HiftVocoderWeights, FoldedSlicesHaveTheMagnitudeAsNorm) {
    HiftVocoderConfig config = model_writers::tiny_hift_cosyvoice3_config(32);
    config.storage_type = assets::TensorStorageType::f32;
    const HiftCheckpoint checkpoint(config, 3);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    const Weights& w = *component.weights();
    const auto source = checkpoint.source();

    // `slices` is the length of the dimension that carries the magnitudes, output channels for the
    // plain convolutions. The values of a slice must lie next to each other in `folded`.
    auto check = [&](const std::vector<float>& folded, const std::string& name, std::int64_t slices) {
        SCOPED_TRACE(name);
        const std::vector<float> g =
            source->require_f32(name + ".parametrizations.weight.original0", std::vector<std::int64_t>{slices, 1, 1});
        // For conv_pre this is 32·80·5 / 32 = 400 values.
        const std::size_t slice = folded.size() / g.size();
        for (std::size_t s = 0; s < g.size(); ++s) {
            double sum = 0.0;
            for (std::size_t e = 0; e < slice; ++e) sum += double(folded[s * slice + e]) * folded[s * slice + e];
            // A norm has no sign, so it is compared with the absolute magnitude. The small
            // constant keeps the tolerance above zero when a magnitude is close to zero.
            EXPECT_NEAR(std::sqrt(sum), std::fabs(g[s]), 2e-6 * std::fabs(g[s]) + 1e-7) << "slice " << s;
        }
    };
    // The slice counts follow the halving of channels: 32 before the first stage, 8 in block 4 and
    // after the second upsampling.
    check(w.conv_pre.weight_values, "conv_pre", 32);
    check(w.resblocks[4].convs1[1].weight_values, "resblocks.4.convs1.1", 8);
    check(w.ups_convs[1].weight_values, "ups.1", 8);

    // A transposed convolution folds along its input channels.
    HiftVocoderConfig transposed = model_writers::tiny_hift_s3gen_config(32);
    // Set before the checkpoint is built, so the writer and the loader see the same format. The
    // pairs read below exist in that form.
    transposed.weight_format = 1;
    const HiftCheckpoint transposed_checkpoint(transposed, 4);
    const HiftVocoderComponent transposed_component = load_hift(transposed_checkpoint, transposed);
    const auto transposed_source = transposed_checkpoint.source();
    const std::vector<float> g =
        transposed_source->require_f32("ups.0.parametrizations.weight.original0", std::vector<std::int64_t>{32, 1, 1});
    const std::vector<float>& folded = transposed_component.weights()->ups[0].weight_values;
    // The kernel is stored input channel first: 32 inputs, each with 16 outputs of 16 taps, or 256
    // values in a row.
    ASSERT_EQ(folded.size(), 32u * 16u * 16u);
    for (std::size_t s = 0; s < 32; ++s) {
        double sum = 0.0;
        for (std::size_t e = 0; e < 16 * 16; ++e) sum += double(folded[s * 256 + e]) * folded[s * 256 + e];
        EXPECT_NEAR(std::sqrt(sum), std::fabs(g[s]), 2e-6 * std::fabs(g[s])) << "input channel " << s;
    }
    // Source convolutions and linear layers are never normalised.
    EXPECT_TRUE(transposed_source->has_tensor("source_downs.0.weight"));
}

TEST(HiftVocoderWeights, FoldingArithmetic) {
    // g / sqrt(float(Σv²) + 1e-12) in float: a zero direction gives zeros, not a
    // failure.
    const std::vector<float> folded = fold_hift_weight_norm({2.0f, -1.0f, 3.0f}, {3, 4, 0, 0, 1e-7f, 0});
    EXPECT_FLOAT_EQ(folded[0], 1.2f);
    EXPECT_FLOAT_EQ(folded[1], 1.6f);
    EXPECT_EQ(folded[2], 0.0f);
    EXPECT_EQ(folded[3], 0.0f);
    // Here the constant decides the result: the root is about 1.005e-6, so the value is close to
    // 0.2985, where plain normalisation would give 3. The scale is formed before the product to
    // follow the same float rounding.
    const float tiny = 3.0f / std::sqrt(1e-14f + 1e-12f) * 1e-7f;
    EXPECT_FLOAT_EQ(folded[4], tiny);
}

TEST(HiftVocoderWeights, ParametrisationPairsNeedWeightFormatOne) {
    const HiftVocoderConfig folded = model_writers::tiny_hift_cosyvoice3_config(32);
    const HiftCheckpoint checkpoint(folded, 5);
    // Only the loader's config changes; the file still holds the magnitude and direction pairs.
    HiftVocoderConfig plain = folded;
    plain.weight_format = 0;
    EXPECT_THROW(load_hift(checkpoint, plain), std::runtime_error);
}

TEST(HiftVocoderWeights, CensusCountsEveryTensorUnderThePrefix) {
    HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(32);
    config.prefix = "mel2wav.";
    // The added tensor belongs to no layer but sits under the prefix, so it raises the expected
    // counts by one tensor and 2·3 = 6 parameters.
    const HiftCheckpoint checkpoint(config, 6, [](model_writers::TensorFileBuilder& builder) {
        builder.add("mel2wav.unused.extra", {2, 3}, std::vector<float>(6, 1.0f));
        // Outside the prefix: neither counted nor checked.
        builder.add("flow.encoder.weight", {4}, std::vector<float>(4, 1.0f));
    });
    const auto source = checkpoint.source();
    std::int64_t tensors = 0;
    std::int64_t parameters = 0;
    for (const auto& tensor : source->tensors()) {
        // rfind with position 0 matches at the start alone, so this is a prefix test.
        if (tensor.name.rfind("mel2wav.", 0) != 0) continue;
        ++tensors;
        // The count comes from the stored shapes, not from the weights the loader keeps.
        std::int64_t elements = 1;
        for (auto dim : tensor.shape) elements *= dim;
        parameters += elements;
    }
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    EXPECT_EQ(component.loaded_tensor_count(), tensors);
    EXPECT_EQ(component.parameter_count(), parameters);
    EXPECT_EQ(component.weights()->source_path, checkpoint.path().string());
}

TEST(HiftVocoderWeights, EmptyF0KernelListMeansFiveKernelsOfThree) {
    HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(32);
    // Guards the premise: if the writer's config listed kernels, the default would not be
    // exercised.
    ASSERT_TRUE(config.f0_condnet_kernel_sizes.empty());
    const HiftCheckpoint checkpoint(config, 7);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    ASSERT_EQ(component.weights()->f0_condnet.size(), 5u);
    for (const auto& conv : component.weights()->f0_condnet) EXPECT_EQ(conv.kernel_size, 3);
}

// `edit` spoils a fresh copy of a valid config, and `message` is the full text expected from the
// loader.
struct RefusedConfig {
    const char* label;
    std::function<void(HiftVocoderConfig&)> edit;
    const char* message;
};

TEST(HiftVocoderWeights, RefusedConfigurations) {
    const HiftVocoderConfig base = model_writers::tiny_hift_s3gen_config(32);
    // One valid checkpoint serves all rows, because the refusal has to come from the config.
    const HiftCheckpoint checkpoint(base, 8);
    const std::vector<RefusedConfig> cases = {
        {"no mels", [](auto& c) { c.num_mels = 0; }, "HiFT config contains invalid dimensions"},
        {"no channels", [](auto& c) { c.base_channels = 0; }, "HiFT config contains invalid dimensions"},
        {"negative harmonics", [](auto& c) { c.harmonic_count = -1; }, "HiFT config contains invalid dimensions"},
        {"no rate", [](auto& c) { c.sample_rate = 0; }, "HiFT config contains invalid dimensions"},
        {"no hop", [](auto& c) { c.istft_hop_length = 0; }, "HiFT config contains invalid dimensions"},
        {"no F0 input", [](auto& c) { c.f0_in_channels = 0; }, "HiFT config contains invalid dimensions"},
        {"no F0 width", [](auto& c) { c.f0_cond_channels = 0; }, "HiFT config contains invalid dimensions"},
        {"two F0 classes", [](auto& c) { c.f0_num_classes = 2; }, "HiFT config contains invalid dimensions"},
        {"n_fft 32", [](auto& c) { c.istft_n_fft = 32; }, "HiFT framework module currently expects n_fft=16"},
        {"no stages", [](auto& c) { c.upsample_rates.clear(); }, "HiFT config arrays are inconsistent"},
        {"two kernels for three rates", [](auto& c) { c.upsample_kernel_sizes.pop_back(); },
         "HiFT config arrays are inconsistent"},
        {"source kernels", [](auto& c) { c.source_resblock_kernel_sizes.pop_back(); },
         "HiFT config arrays are inconsistent"},
        {"source dilations", [](auto& c) { c.source_resblock_dilation_sizes.pop_back(); },
         "HiFT config arrays are inconsistent"},
        {"block dilations", [](auto& c) { c.resblock_dilation_sizes.pop_back(); },
         "HiFT config arrays are inconsistent"},
        {"zero rate", [](auto& c) { c.upsample_rates[1] = 0; }, "HiFT upsample rate must be positive"},
        {"no residual blocks",
         [](auto& c) {
             // Both lists are cleared together. Emptying one would leave their lengths unequal and
             // give the message about inconsistent arrays instead.
             c.resblock_kernel_sizes.clear();
             c.resblock_dilation_sizes.clear();
         },
         "HiFT config requires at least one residual block kernel size"},
        {"four F0 kernels",
         [](auto& c) {
             // An empty list selects the default kernels, but a list that is given must have five
             // entries.
             c.f0_condnet_kernel_sizes = {3, 3, 3, 3};
         },
         "HiFT F0 condnet requires 5 kernel sizes"},
        {"zero F0 kernel",
         [](auto& c) {
             // Five entries pass the length check, so the zero in the middle is what gets refused.
             c.f0_condnet_kernel_sizes = {3, 3, 0, 3, 3};
         },
         "HiFT F0 condnet kernel size must be positive"},
        {"upsample mode 2", [](auto& c) { c.upsample_mode = static_cast<HiftUpsampleMode>(2); },
         "HiFT unsupported upsample mode"},
    };
    for (const RefusedConfig& item : cases) {
        SCOPED_TRACE(item.label);
        // Copied anew for each row, so one edit does not carry over to the next.
        HiftVocoderConfig config = base;
        item.edit(config);
        testing::expect_runtime_error([&] { load_hift(checkpoint, config); }, item.message);
    }
}

// Configuration checks come before the tensor source is read: a source whose
// every read fails still gives the configuration's message.
class UnreadableSource final : public assets::TensorSource {
public:
    const std::filesystem::path& source_path() const override { return path_; }
    // Answers without throwing, unlike the reads below.
    bool has_tensor(std::string_view) const override { return false; }
    // std::logic_error is not a std::runtime_error, so expect_runtime_error does not catch it and
    // an early read fails the test.
    assets::TensorMetadata require_metadata(std::string_view) const override { throw std::logic_error("read"); }
    std::vector<assets::TensorMetadata> tensors() const override { throw std::logic_error("read"); }
    assets::RawTensorData require_tensor_data(std::string_view) const override { throw std::logic_error("read"); }
    std::vector<float> require_f32(std::string_view, const assets::ExpectedShape&) const override {
        throw std::logic_error("read");
    }
    std::optional<std::vector<float>> optional_f32(std::string_view, const assets::ExpectedShape&) const override {
        throw std::logic_error("read");
    }
    std::int64_t require_i64_scalar(std::string_view) const override { throw std::logic_error("read"); }

private:
    std::filesystem::path path_ = "unreadable";
};

TEST(HiftVocoderWeights, ConfigurationChecksComeBeforeAnyRead) {
    const auto source = std::make_shared<UnreadableSource>();
    HiftVocoderConfig n_fft = model_writers::tiny_hift_s3gen_config(32);
    n_fft.istft_n_fft = 32;
    HiftVocoderConfig arrays = model_writers::tiny_hift_s3gen_config(32);
    // Two kernels against three upsampling rates.
    arrays.upsample_kernel_sizes = {16, 11};
    for (const auto& [config, message] : {std::pair{n_fft, "HiFT framework module currently expects n_fft=16"},
                                          std::pair{arrays, "HiFT config arrays are inconsistent"}}) {
        testing::expect_runtime_error(
            [&, &config = config] {
                HiftVocoderComponent::load_from_tensor_source(source, testing::hift_test_backend(), config);
            },
            message);
    }
    testing::expect_runtime_error(
        [&] { HiftVocoderComponent::load_from_tensor_source(nullptr, testing::hift_test_backend(), n_fft); },
        "HiFT tensor source is missing");
}

TEST(HiftVocoderWeights, CensusRefusesBadShapesUnderThePrefix) {
    HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(32);
    config.prefix = "hift.";
    struct Case {
        std::string name;
        std::vector<std::int64_t> dims;
        const char* message;
    };
    // A null message marks the row that must load: its zero dimension lies outside the prefix.
    for (const Case& item :
         std::vector<Case>{{"hift.empty", {}, "HiFT tensor shape is empty"},
                           {"hift.zero", {3, 0}, "HiFT tensor shape contains non-positive dimension"},
                           {"other.zero", {3, 0}, nullptr}}) {
        SCOPED_TRACE(item.name);
        const HiftCheckpoint checkpoint(config, 9, [&](model_writers::TensorFileBuilder& builder) {
            // The value count matches the shape: an empty shape is a scalar with one element,
            // while {3, 0} holds none.
            builder.add(item.name, item.dims, std::vector<float>(item.dims.empty() ? 1 : 0));
        });
        if (item.message == nullptr) {
            EXPECT_NO_THROW(load_hift(checkpoint, config));
            continue;
        }
        testing::expect_runtime_error([&] { load_hift(checkpoint, config); }, item.message);
    }
}

TEST(HiftVocoderWeights, ComponentWithoutWeightsAndMovedFrom) {
    testing::expect_runtime_error([&] { HiftVocoderComponent(nullptr, testing::hift_test_backend()); },
                                  "HiFT component requires weights");

    const HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(32);
    const HiftCheckpoint checkpoint(config, 10);
    HiftVocoderComponent component =
        HiftVocoderComponent::load_from_safetensors(checkpoint.path().string(), testing::hift_test_backend(), config);
    // The move takes the weights away and leaves `component` readable: its getters report null or
    // zero and do not throw.
    const HiftVocoderComponent moved = std::move(component);
    EXPECT_EQ(moved.sample_rate(), 24000);
    EXPECT_EQ(component.weights(), nullptr);
    EXPECT_EQ(component.sample_rate(), 0);
    EXPECT_EQ(component.num_mels(), 0);
    EXPECT_EQ(component.loaded_tensor_count(), 0);
    EXPECT_EQ(component.parameter_count(), 0);
    // One frame of 80 mels, a well-sized input, so the failure comes from the moved-from state.
    const std::vector<float> mel(80, 0.0f);
    const std::vector<std::function<void()>> calls = {
        [&] { component.synthesize(mel, 1, 0, 0); },
        [&] { component.predict_f0(mel, 1); },
        [&] { component.release_runtime_cache(); },
    };
    // Work that needs weights must fail with a clear message, and so must releasing the cache.
    for (const auto& call : calls) {
        testing::expect_runtime_error([&] { call(); }, "HiFT component is not initialized");
    }
}

}  // namespace
}  // namespace engine::modules
