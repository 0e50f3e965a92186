/*
 * Adds the tensors of a HiFT vocoder to a TensorFileBuilder, with shapes worked out from a
 * HiftVocoderConfig. add_hift_vocoder_tensors walks the F0 predictor, the input convolution, the
 * upsampling stages and the output layers, and HiftTensorWriter turns each layer into named
 * tensors under the configured prefix. Values come from the builder's stream in call order, so
 * reordering layers changes the weights for a given seed. write_hift_vocoder_weights does the same
 * with a builder of its own and saves the file.
 */
#include "tests/support/model_writers/hift_model_writer.h"

#include <cmath>
#include <string>

namespace model_writers {
namespace {

using engine::modules::HiftUpsampleMode;
using engine::modules::HiftVocoderConfig;

class HiftTensorWriter {
public:
    HiftTensorWriter(TensorFileBuilder& builder, const HiftVocoderConfig& config)
        : builder_(builder), config_(config) {}

    // dims = [first, second, kernel]; the magnitude runs along the first
    // dimension.
    void conv(const std::string& name, std::int64_t first, std::int64_t second, std::int64_t kernel,
              std::int64_t fan_in, std::int64_t bias, bool normalised = true) {
        const std::vector<std::int64_t> dims{first, second, kernel};
        // Dividing by the root of the fan-in keeps the output's size independent of the layer's
        // width: a fan-in of 56 gives about 0.134. Only the plain branch uses it.
        const float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
        // In the weight-norm pair original0 is the magnitude and original1 the direction. The
        // direction is divided by its own norm when the two are combined, so its scale of 1 has no
        // effect on the resulting weight.
        if (normalised && config_.weight_format == 1) {
            // Magnitudes near the norm a plain initialisation would have, signs
            // mixed.
            std::vector<float> magnitude = builder_.values().uniform_between(first, 0.4f, 1.2f);
            // Indices 0, 3, 6 and so on become negative, so a reader that assumes positive
            // magnitudes gives different weights.
            for (std::size_t i = 0; i < magnitude.size(); i += 3) magnitude[i] = -magnitude[i];
            builder_.add(full(name) + ".parametrizations.weight.original0", {first, 1, 1}, magnitude);
            builder_.add_random(full(name) + ".parametrizations.weight.original1", dims, 1.0f);
        } else {
            builder_.add_random(full(name) + ".weight", dims, scale);
        }
        // The bias length is a separate argument because a transposed convolution has its input
        // channels first, and then first is not the number of outputs.
        builder_.add_random(full(name) + ".bias", {bias}, 0.05f);
    }

    void linear(const std::string& name, std::int64_t out, std::int64_t in, float scale, float bias_low,
                float bias_high) {
        builder_.add_random(full(name) + ".weight", {out, in}, scale);
        builder_.add_random_between(full(name) + ".bias", {out}, bias_low, bias_high);
    }

    // Only the number of dilations matters here, since a dilation does not alter a kernel's shape:
    // {1, 3, 5} gives pairs 0, 1 and 2.
    void resblock(const std::string& name, std::int64_t channels, std::int64_t kernel,
                  const std::vector<std::int64_t>& dilations) {
        for (std::size_t j = 0; j < dilations.size(); ++j) {
            const std::string index = std::to_string(j);
            conv(name + ".convs1." + index, channels, channels, kernel, channels * kernel, channels);
            conv(name + ".convs2." + index, channels, channels, kernel, channels * kernel, channels);
            builder_.add_random_between(full(name + ".activations1." + index + ".alpha"), {channels}, 0.5f, 1.5f);
            builder_.add_random_between(full(name + ".activations2." + index + ".alpha"), {channels}, 0.5f, 1.5f);
        }
    }

    // Puts the prefix on once. conv() and linear() call it themselves, so their callers pass names
    // without the prefix.
    std::string full(const std::string& name) const { return config_.prefix + name; }

private:
    TensorFileBuilder& builder_;
    const HiftVocoderConfig& config_;
};

}  // namespace

// Both widths change together. The width is halved once per upsampling stage, so it must be at
// least 2 to the number of stages, or conv_post would get no input channels.
HiftVocoderConfig tiny_hift_s3gen_config(std::int64_t base_channels) {
    HiftVocoderConfig config = engine::modules::hift_s3gen_default_config();
    config.base_channels = base_channels;
    config.f0_cond_channels = base_channels;
    return config;
}

HiftVocoderConfig tiny_hift_cosyvoice3_config(std::int64_t base_channels) {
    HiftVocoderConfig config = engine::modules::hift_cosyvoice3_config();
    config.base_channels = base_channels;
    config.f0_cond_channels = base_channels;
    return config;
}

void add_hift_vocoder_tensors(TensorFileBuilder& builder, const HiftVocoderConfig& config) {
    HiftTensorWriter writer(builder, config);
    std::vector<std::int64_t> f0_kernels = config.f0_condnet_kernel_sizes;
    // An empty list stands for five kernels of size 3.
    if (f0_kernels.empty()) f0_kernels.assign(5, 3);
    // The names step by two, so five convolutions are condnet.0, 2, 4, 6 and 8. Only the first
    // reads f0_in_channels.
    for (std::size_t m = 0; m < f0_kernels.size(); ++m) {
        const std::int64_t in = m == 0 ? config.f0_in_channels : config.f0_cond_channels;
        writer.conv("f0_predictor.condnet." + std::to_string(2 * m), config.f0_cond_channels, in, f0_kernels[m],
                    in * f0_kernels[m], config.f0_cond_channels);
    }
    // F0 mostly between 80 and 300 Hz.
    writer.linear("f0_predictor.classifier", config.f0_num_classes, config.f0_cond_channels,
                  60.0f / std::sqrt(static_cast<float>(config.f0_cond_channels)), 150.0f, 190.0f);
    writer.conv("conv_pre", config.base_channels, config.num_mels, config.conv_pre_kernel_size,
                config.num_mels * config.conv_pre_kernel_size, config.base_channels);
    const std::size_t stages = config.upsample_rates.size();
    const std::size_t kernels = config.resblock_kernel_sizes.size();
    for (std::size_t i = 0; i < stages; ++i) {
        const engine::modules::HiftStageGeometry stage = engine::modules::hift_stage_geometry(config, i);
        const std::int64_t in = stage.channels_in;
        const std::int64_t out = stage.channels_out;
        const std::int64_t k = config.upsample_kernel_sizes[i];
        const std::string index = std::to_string(i);
        // A transposed kernel is stored with its input channels first. Each output sample is
        // reached by kernel / rate taps per input channel, so kernel 16 at rate 8 counts as 2 in
        // the fan-in.
        if (config.upsample_mode == HiftUpsampleMode::transposed_conv) {
            writer.conv("ups." + index, in, out, k, in * k / config.upsample_rates[i], out);
        } else {
            writer.conv("ups." + index, out, in, k, in * k, out);
        }
        // The last argument keeps this layer a plain weight even when weight_format is 1.
        writer.conv("source_downs." + index, out, 18, stage.source_kernel, 18 * stage.source_kernel, out, false);
        writer.resblock("source_resblocks." + index, out, config.source_resblock_kernel_sizes[i],
                        config.source_resblock_dilation_sizes[i]);
        for (std::size_t j = 0; j < kernels; ++j) {
            // The blocks are numbered straight through the stages: with 3 kernels, stage 1 and
            // kernel 2 give resblocks.5.
            writer.resblock("resblocks." + std::to_string(i * kernels + j), out, config.resblock_kernel_sizes[j],
                            config.resblock_dilation_sizes[j]);
        }
    }
    // Each stage halves the channels, so a width of 32 after 3 stages leaves 4.
    const std::int64_t post_in = config.base_channels >> stages;
    writer.conv("conv_post", 18, post_in, 7, post_in * 7, 18);
    writer.linear("m_source.l_linear", 1, config.harmonic_count + 1, 0.5f, -0.05f, 0.05f);
}

void write_hift_vocoder_weights(const std::filesystem::path& path, const HiftVocoderConfig& config,
                                std::uint64_t seed) {
    TensorFileBuilder builder(seed);
    add_hift_vocoder_tensors(builder, config);
    builder.write(path);
}

}  // namespace model_writers
