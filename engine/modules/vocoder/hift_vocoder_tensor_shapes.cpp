/*
 * Turns a vocoder configuration into a table of tensor names and shapes. The configuration is
 * checked first; then the network is walked in the order the weights loader reads it, and a small
 * builder puts the prefix before each name and adds the entries to a single table. The table is
 * moved out at the end, so nothing may be added after that. Names, dimension order and default
 * kernels must stay in step with the loader.
 */
#include "engine/modules/vocoder/hift_vocoder_tensor_shapes.h"

#include <cstddef>
#include <string>

namespace engine::modules {
namespace {

class HiftShapes {
public:
    explicit HiftShapes(const HiftVocoderConfig& config) : config_(config) {}

    // `first` is the dimension the magnitude runs along (out for a convolution, in for a transposed one).
    void conv(const std::string& name, std::int64_t first, std::int64_t second, std::int64_t kernel,
              std::int64_t bias, bool foldable = true) {
        const std::string full = config_.prefix + name;
        table_.add(full + ".weight", {first, second, kernel});
        if (foldable) {
            // The magnitude holds one value per slice of the first dimension, hence {first, 1, 1};
            // the direction has the shape of the plain weight.
            table_.add(full + ".parametrizations.weight.original0", {first, 1, 1});
            table_.add(full + ".parametrizations.weight.original1", {first, second, kernel});
        }
        table_.add(full + ".bias", {bias});
    }

    void resblock(const std::string& name, std::int64_t channels, std::int64_t kernel,
                  const std::vector<std::int64_t>& dilations) {
        // Only the number of dilations matters here: a dilation spreads the taps but leaves the
        // kernel's shape alone. Three dilations give six convolutions and six alpha vectors.
        for (std::size_t j = 0; j < dilations.size(); ++j) {
            const std::string index = std::to_string(j);
            conv(name + ".convs1." + index, channels, channels, kernel, channels);
            conv(name + ".convs2." + index, channels, channels, kernel, channels);
            table_.add(config_.prefix + name + ".activations1." + index + ".alpha", {channels});
            table_.add(config_.prefix + name + ".activations2." + index + ".alpha", {channels});
        }
    }

    void linear(const std::string& name, std::int64_t out, std::int64_t in) {
        table_.linear(config_.prefix + name, out, in);
    }

    assets::ExpectedTensorShapes take() { return std::move(table_); }

private:
    // Held by reference, so the configuration must outlive the builder.
    const HiftVocoderConfig& config_;
    assets::ExpectedTensorShapes table_;
};

}  // namespace

assets::ExpectedTensorShapes hift_vocoder_tensor_shapes(const HiftVocoderConfig& config) {
    check_hift_vocoder_config(config);  // the loops below index every per-stage array
    HiftShapes shapes(config);
    std::vector<std::int64_t> f0_kernels = config.f0_condnet_kernel_sizes;
    // The same fallback as in load_records; a change to one needs the other.
    if (f0_kernels.empty()) f0_kernels.assign(5, 3);
    for (std::size_t m = 0; m < f0_kernels.size(); ++m) {
        const std::int64_t in = m == 0 ? config.f0_in_channels : config.f0_cond_channels;
        // Names step by two, so five convolutions are numbered 0, 2, 4, 6 and 8.
        shapes.conv("f0_predictor.condnet." + std::to_string(2 * m), config.f0_cond_channels, in, f0_kernels[m],
                    config.f0_cond_channels);
    }
    shapes.linear("f0_predictor.classifier", config.f0_num_classes, config.f0_cond_channels);
    shapes.conv("conv_pre", config.base_channels, config.num_mels, config.conv_pre_kernel_size, config.base_channels);
    const std::size_t stages = config.upsample_rates.size();
    const std::size_t kernels = config.resblock_kernel_sizes.size();
    for (std::size_t i = 0; i < stages; ++i) {
        const HiftStageGeometry stage = hift_stage_geometry(config, i);
        const std::int64_t in = stage.channels_in;
        const std::int64_t out = stage.channels_out;
        const std::int64_t kernel = config.upsample_kernel_sizes[i];
        const std::string index = std::to_string(i);
        // A transposed convolution puts its input channels first, a plain one its output channels.
        // With 512 channels in, 256 out and kernel 16 the weight is {512, 256, 16} or {256, 512,
        // 16}; the bias has 256 values either way.
        if (config.upsample_mode == HiftUpsampleMode::transposed_conv) {
            shapes.conv("ups." + index, in, out, kernel, out);
        } else {
            shapes.conv("ups." + index, out, in, kernel, out);
        }
        // Not foldable: the loader reads this weight in plain form whatever the weight format.
        shapes.conv("source_downs." + index, out, hift_spectral_channels, stage.source_kernel, out, false);
        shapes.resblock("source_resblocks." + index, out, config.source_resblock_kernel_sizes[i],
                        config.source_resblock_dilation_sizes[i]);
        for (std::size_t j = 0; j < kernels; ++j) {
            // Blocks are numbered through across stages: with three kernels, block 2 of stage 1 is
            // "resblocks.5".
            shapes.resblock("resblocks." + std::to_string(i * kernels + j), out, config.resblock_kernel_sizes[j],
                            config.resblock_dilation_sizes[j]);
        }
    }
    // The output channels of the last stage: 512 halved over three stages leaves 64.
    const std::int64_t post_in = config.base_channels >> stages;
    shapes.conv("conv_post", hift_spectral_channels, post_in, hift_conv_post_kernel, hift_spectral_channels);
    shapes.linear("m_source.l_linear", 1, config.harmonic_count + 1);
    return shapes.take();
}

}  // namespace engine::modules
