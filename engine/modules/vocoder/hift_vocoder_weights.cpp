/*
 * Loads a HiFT checkpoint into host floats and backend tensors. The entry point checks the
 * configuration, creates the execution context and the weight store, counts the tensors under the
 * prefix, and then has load_records walk the network while a Loader reads the records, folds
 * weight normalisation where the format asks for it and creates the store tensors. The store is
 * uploaded once, after the last record, and only then is the source's storage released. The
 * folding, phase convolution and stage geometry functions keep no state and depend on their
 * arguments alone.
 */
#include "engine/modules/vocoder/hift_vocoder_weights.h"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/core/tensor_shape.h"

namespace engine::modules {
namespace {

using Weights = HiftVocoderWeights;

// 768 MiB.
constexpr std::uint64_t kStoreContextBytes = 805306368;  // descriptors only

}  // namespace

// Runs before anything indexes the per-stage arrays or divides by a rate. A harmonic count of 0 is
// accepted, since the source's linear layer takes one input more than that count. The list of F0
// kernels is checked later, in load_records, after its default is filled in.
void check_hift_vocoder_config(const HiftVocoderConfig& config) {
    if (config.num_mels < 1 || config.base_channels < 1 || config.harmonic_count < 0 || config.sample_rate < 1 ||
        config.istft_n_fft < 1 || config.istft_hop_length < 1 || config.f0_in_channels < 1 ||
        config.f0_cond_channels < 1 || config.f0_num_classes != 1) {
        throw std::runtime_error("HiFT config contains invalid dimensions");
    }
    // Tied to hift_spectral_channels: 16 / 2 + 1 = 9 bins, times two for real and imaginary parts,
    // is the fixed 18.
    if (config.istft_n_fft != 16) throw std::runtime_error("HiFT framework module currently expects n_fft=16");
    const std::size_t stages = config.upsample_rates.size();
    // The upsampling and source arrays have one entry per stage. The two residual block arrays
    // have one entry per parallel block instead, so they are compared with each other and not with
    // the stage count.
    if (stages == 0 || config.upsample_kernel_sizes.size() != stages ||
        config.source_resblock_kernel_sizes.size() != stages ||
        config.source_resblock_dilation_sizes.size() != stages ||
        config.resblock_dilation_sizes.size() != config.resblock_kernel_sizes.size()) {
        throw std::runtime_error("HiFT config arrays are inconsistent");
    }
    // A rate is a divisor in hift_nearest_phase_conv and a factor of the source strides, so zero
    // would break both.
    for (std::int64_t rate : config.upsample_rates) {
        if (rate < 1) throw std::runtime_error("HiFT upsample rate must be positive");
    }
    // Every stage averages its parallel residual blocks; with none there is
    // nothing to average.
    if (config.resblock_kernel_sizes.empty()) {
        throw std::runtime_error("HiFT config requires at least one residual block kernel size");
    }
}

namespace {

// Fills the Weights object it is given and keeps references to it, to its config and to the
// source, so it must not outlive them. The object's config and store have to be set before a
// Loader is used: the constructor already reads the config, and the record methods create their
// tensors in the store.
class Loader {
public:
    Loader(const assets::TensorSource& source, Weights& weights)
        : source_(source), weights_(weights), config_(weights.config) {
        // The configured storage type takes effect only with folded weights; a checkpoint read in
        // plain form has its weights stored as f32.
        fold_ = config_.weight_format == 1;
        storage_ = fold_ ? config_.storage_type : assets::TensorStorageType::f32;
    }

    // Counts by name prefix, so a tensor that no record reads is counted too. It runs before any
    // record is loaded, so a malformed shape under the prefix stops the load early. A tensor of
    // shape [512, 80, 7] adds 1 to the tensor count and 286720 to the parameter count.
    void census() {
        for (const assets::TensorMetadata& tensor : source_.tensors()) {
            if (!std::string_view(tensor.name).starts_with(config_.prefix)) continue;
            if (tensor.shape.empty()) throw std::runtime_error("HiFT tensor shape is empty");
            std::int64_t elements = 1;
            for (std::int64_t dim : tensor.shape) {
                if (dim < 1) throw std::runtime_error("HiFT tensor shape contains non-positive dimension");
                elements *= dim;
            }
            ++weights_.loaded_tensor_count;
            weights_.parameter_count += elements;
        }
    }

    // A convolution record with geometry filled in; `fold` false forces the plain
    // weight.
    Weights::Conv1dWeights conv(const std::string& name, Weights::Conv1dWeights record, bool foldable = true) {
        // The caller has set the channels and the kernel size; they give both the shape asked of
        // the source and the shape of the store tensor.
        const std::vector<std::int64_t> dims{record.out_channels, record.in_channels, record.kernel_size};
        record.weight_values = read_weight(name, dims, foldable);
        record.weight = store().make_from_f32(shape_of(dims), storage_, record.weight_values);
        read_bias(name, record.out_channels, record.bias_values, record.bias);
        record.has_bias = true;
        return record;
    }

    // A derived record's host values into the store, as its weight and bias tensors; the host
    // weights are not kept (the record they were derived from keeps the checkpoint's).
    Weights::Conv1dWeights upload(Weights::Conv1dWeights record) {
        // Takes the same storage type as the record it was derived from, while the bias stays f32.
        record.weight = store().make_from_f32(shape_of({record.out_channels, record.in_channels, record.kernel_size}),
                                              storage_, record.weight_values);
        record.bias = store().make_f32(shape_of({record.out_channels}), record.bias_values);
        record.weight_values = {};
        return record;
    }

    // The input channels come first in the weight, so folding here normalises one slice per input
    // channel, where a plain convolution has one per output channel.
    Weights::ConvTranspose1dWeights conv_transpose(const std::string& name, std::int64_t in, std::int64_t out,
                                                   std::int64_t kernel, std::int64_t stride) {
        Weights::ConvTranspose1dWeights record;
        record.in_channels = in;
        record.out_channels = out;
        record.kernel_size = kernel;
        record.stride = stride;
        // Makes the output exactly `stride` times as long when kernel - stride is even: L frames
        // give (L - 1) * stride + kernel - 2 * padding. With kernel 11 and stride 5 the padding is
        // 3, and 5L - 5 + 11 - 6 = 5L.
        record.padding = (kernel - stride) / 2;
        const std::vector<std::int64_t> dims{in, out, kernel};
        record.weight_values = read_weight(name, dims, true);
        record.weight = store().make_from_f32(shape_of(dims), storage_, record.weight_values);
        read_bias(name, out, record.bias_values, record.bias);
        record.has_bias = true;
        return record;
    }

    Weights::LinearWeights linear(const std::string& name, std::int64_t out, std::int64_t in) {
        Weights::LinearWeights record;
        record.out_features = out;
        record.in_features = in;
        // Linear weights are read in plain form even when the convolutions are folded, but they
        // still follow the storage type chosen in the constructor.
        record.weight_values = source_.require_f32(full(name) + ".weight", {out, in});
        record.weight = store().make_from_f32(shape_of({out, in}), storage_, record.weight_values);
        read_bias(name, out, record.bias_values, record.bias);
        record.has_bias = true;
        return record;
    }

    // `name` is the whole tensor name after the prefix, with ".alpha" already in it; no suffix is
    // added here.
    Weights::SnakeWeights snake(const std::string& name, std::int64_t channels) {
        Weights::SnakeWeights record;
        record.alpha_values = source_.require_f32(full(name), {channels});
        std::vector<float> inverse(record.alpha_values.size());
        // The reciprocal is worked out once at load. The small term keeps an alpha of 0 finite, at
        // about 1e9, and is lost in rounding for ordinary values: 0.5 gives 2.
        for (std::size_t c = 0; c < inverse.size(); ++c) inverse[c] = 1.0f / (record.alpha_values[c] + 1e-9f);
        record.alpha = store().make_f32(shape_of({channels, 1}), record.alpha_values);
        record.inv_alpha = store().make_f32(shape_of({channels, 1}), std::move(inverse));
        return record;
    }

    // One pass per dilation adds an entry to each of the four lists, so index j means the same
    // step in all of them.
    Weights::ResBlockWeights resblock(const std::string& name, std::int64_t channels, std::int64_t kernel,
                                      const std::vector<std::int64_t>& dilations) {
        Weights::ResBlockWeights block;
        for (std::size_t j = 0; j < dilations.size(); ++j) {
            const std::int64_t d = dilations[j];
            const std::string index = std::to_string(j);
            // Half the reach of the dilated kernel: kernel 7 with dilation 3 spans 18 frames
            // beyond its first tap, so 9 go on either side and the length is kept.
            const std::int64_t half1 = d * (kernel - 1) / 2;
            // When causal, the whole reach goes on the left: twice the half, 18 in the same case.
            // The last term is 0 for an odd kernel; with kernel 4 and dilation 1 the half rounds
            // down to 1, and the extra 1 brings the padding back to 3.
            block.convs1.push_back(conv(name + ".convs1." + index, geometry(channels, channels, kernel, 1, d, half1, 0,
                                                                            half1 * 2 + (kernel + 1) % 2)));
            // The second convolution has no dilation: kernel 7 pads 3 on both sides, or 6 on the
            // left when causal.
            block.convs2.push_back(conv(name + ".convs2." + index,
                                        geometry(channels, channels, kernel, 1, 1, (kernel - 1) / 2, 0, kernel - 1)));
            block.activations1.push_back(snake(name + ".activations1." + index + ".alpha", channels));
            block.activations2.push_back(snake(name + ".activations2." + index + ".alpha", channels));
        }
        return block;
    }

    // Symmetric padding when not causal; the one-sided padding (left or right)
    // when causal.
    Weights::Conv1dWeights geometry(std::int64_t out, std::int64_t in, std::int64_t kernel, std::int64_t stride,
                                    std::int64_t dilation, std::int64_t symmetric, std::int64_t causal_right,
                                    std::int64_t causal_left) const {
        Weights::Conv1dWeights record;
        record.out_channels = out;
        record.in_channels = in;
        record.kernel_size = kernel;
        record.stride = stride;
        record.dilation = dilation;
        // Only one form of padding is set; the fields of the other keep their default of 0.
        if (config_.causal) {
            record.pad_left = causal_left;
            record.pad_right = causal_right;
        } else {
            record.padding = symmetric;
        }
        return record;
    }

private:
    core::BackendWeightStore& store() { return *weights_.store; }
    std::string full(const std::string& name) const { return config_.prefix + name; }

    // Callers pass one, two or three dimensions; the default branch reads exactly three.
    static core::TensorShape shape_of(const std::vector<std::int64_t>& dims) {
        switch (dims.size()) {
            case 1: return core::TensorShape::from_dims({dims[0]});
            case 2: return core::TensorShape::from_dims({dims[0], dims[1]});
            default: return core::TensorShape::from_dims({dims[0], dims[1], dims[2]});
        }
    }

    std::vector<float> read_weight(const std::string& name, const std::vector<std::int64_t>& dims, bool foldable) {
        // Both conditions are needed: the format must hold pairs and this convolution must have
        // one. Otherwise the plain tensor is read.
        if (!(fold_ && foldable)) return source_.require_f32(full(name) + ".weight", dims);
        // One magnitude per slice of dims[0], which is the output channels for a convolution and
        // the input channels for a transposed one.
        const std::vector<float> magnitude =
            source_.require_f32(full(name) + ".parametrizations.weight.original0", {dims[0], 1, 1});
        const std::vector<float> direction =
            source_.require_f32(full(name) + ".parametrizations.weight.original1", dims);
        return fold_hift_weight_norm(magnitude, direction);
    }

    // Fills the host copy and the store tensor together. Biases are created as f32, whatever the
    // storage type of the weights.
    void read_bias(const std::string& name, std::int64_t out, std::vector<float>& values, core::TensorValue& tensor) {
        values = source_.require_f32(full(name) + ".bias", {out});
        tensor = store().make_f32(shape_of({out}), values);
    }

    const assets::TensorSource& source_;
    Weights& weights_;
    const HiftVocoderConfig& config_;
    bool fold_ = false;
    assets::TensorStorageType storage_ = assets::TensorStorageType::f32;
};

// Records are appended in network order, and their position in each vector is how a stage is found
// later, so the order of the loops is part of the layout.
void load_records(Loader& loader, Weights& weights) {
    const HiftVocoderConfig& config = weights.config;
    std::vector<std::int64_t> f0_kernels = config.f0_condnet_kernel_sizes;
    if (f0_kernels.empty()) f0_kernels.assign(5, 3);
    // Checked after the default is filled in, so an empty list passes and a list of any length but
    // five is refused.
    if (f0_kernels.size() != 5) throw std::runtime_error("HiFT F0 condnet requires 5 kernel sizes");
    for (std::size_t m = 0; m < 5; ++m) {
        const std::int64_t k = f0_kernels[m];
        if (k < 1) throw std::runtime_error("HiFT F0 condnet kernel size must be positive");
        // In the causal CosyVoice3 setup the first kernel of 4 pads 3 frames on the right, and the
        // following kernels of 3 pad 2 on the left. When not causal, a kernel of 3 pads 1 on both
        // sides.
        const std::int64_t in = m == 0 ? config.f0_in_channels : config.f0_cond_channels;
        // The first convolution looks ahead (right padding), the others back.
        const auto record = m == 0 ? loader.geometry(config.f0_cond_channels, in, k, 1, 1, k / 2, k - 1, 0)
                                   : loader.geometry(config.f0_cond_channels, in, k, 1, 1, k / 2, 0, k - 1);
        weights.f0_condnet.push_back(loader.conv("f0_predictor.condnet." + std::to_string(2 * m), record));
    }
    weights.f0_classifier = loader.linear("f0_predictor.classifier", config.f0_num_classes, config.f0_cond_channels);
    // When causal, this convolution pads on the right as well, so it looks ahead: with kernel 5 an
    // output frame reads its own input frame and the four after it.
    const std::int64_t k_pre = config.conv_pre_kernel_size;
    weights.conv_pre = loader.conv(
        "conv_pre", loader.geometry(config.base_channels, config.num_mels, k_pre, 1, 1, k_pre / 2, k_pre - 1, 0));

    const std::size_t stages = config.upsample_rates.size();
    const std::size_t kernels = config.resblock_kernel_sizes.size();
    for (std::size_t i = 0; i < stages; ++i) {
        const HiftStageGeometry stage = hift_stage_geometry(config, i);
        const std::int64_t channels_in = stage.channels_in;
        const std::int64_t channels_out = stage.channels_out;
        const std::int64_t rate = config.upsample_rates[i];
        const std::int64_t kernel = config.upsample_kernel_sizes[i];
        const std::string index = std::to_string(i);
        // The mode decides which vector is filled: `ups` for transposed convolutions, `ups_convs`
        // for nearest upsampling. The other stays empty.
        switch (config.upsample_mode) {
            case HiftUpsampleMode::transposed_conv:
                weights.ups.push_back(loader.conv_transpose("ups." + index, channels_in, channels_out, kernel, rate));
                break;
            case HiftUpsampleMode::nearest_causal_conv: {
                // The padding fields stay 0 here. The left padding of kernel - 1 is implied by the
                // mode, and hift_nearest_phase_conv assumes it without reading them.
                Weights::Conv1dWeights record;
                record.out_channels = channels_out;
                record.in_channels = channels_in;
                record.kernel_size = kernel;
                weights.ups_convs.push_back(loader.conv("ups." + index, record));
                // A third to a fifth of the multiply-adds of the upsampled form, and no upsampled copy.
                if (weights.execution->uses_host_graph_plan()) {
                    weights.ups_phase_convs.push_back(
                        loader.upload(hift_nearest_phase_conv(weights.ups_convs.back(), rate)));
                }
                break;
            }
            default: throw std::runtime_error("HiFT unsupported upsample mode");
        }
        // With rates 8, 5 and 3 the strides are 15, 3 and 1 and the kernels 30, 6 and 1. The
        // padding is 7, 1 and 0 on both sides, or 14, 2 and 0 on the left when causal.
        const std::int64_t later = stage.source_stride;
        weights.source_downs.push_back(loader.conv("source_downs." + index,
                                                   loader.geometry(channels_out, hift_spectral_channels, stage.source_kernel,
                                                                   later, 1, later / 2, 0, later >= 2 ? later - 1 : 0),
                                                   false));
        weights.source_resblocks.push_back(loader.resblock("source_resblocks." + index, channels_out,
                                                           config.source_resblock_kernel_sizes[i],
                                                           config.source_resblock_dilation_sizes[i]));
        for (std::size_t j = 0; j < kernels; ++j) {
            weights.resblocks.push_back(loader.resblock("resblocks." + std::to_string(i * kernels + j), channels_out,
                                                        config.resblock_kernel_sizes[j],
                                                        config.resblock_dilation_sizes[j]));
        }
    }
    const std::int64_t post_in = config.base_channels >> stages;
    // The paddings 3 and 6 are written out for the kernel of 7, as (7 - 1) / 2 and 7 - 1; a new
    // hift_conv_post_kernel needs new values here.
    weights.conv_post = loader.conv(
        "conv_post", loader.geometry(hift_spectral_channels, post_in, hift_conv_post_kernel, 1, 1, 3, 0, 6));
    weights.source_linear = loader.linear("m_source.l_linear", 1, config.harmonic_count + 1);
}

}  // namespace

// For example, magnitude 2 and direction (3, 4) give a sum of 25, a factor of 2 / 5 = 0.4 and the
// folded slice (1.2, 1.6). The result has the layout of `direction`.
std::vector<float> fold_hift_weight_norm(const std::vector<float>& magnitude, const std::vector<float>& direction) {
    std::vector<float> folded(direction.size());
    // Without magnitudes the result is all zeros; returning here also avoids a division by zero on
    // the next line.
    if (magnitude.empty()) return folded;
    const std::size_t slice = direction.size() / magnitude.size();
    for (std::size_t s = 0; s < magnitude.size(); ++s) {
        const float* v = direction.data() + s * slice;
        double sum = 0.0;
        for (std::size_t e = 0; e < slice; ++e) sum += static_cast<double>(v[e]) * static_cast<double>(v[e]);
        // The small term keeps a slice of zeros from dividing by zero: its factor is finite and
        // the folded slice stays zero.
        const float factor = magnitude[s] / std::sqrt(static_cast<float>(sum) + 1e-12f);
        for (std::size_t e = 0; e < slice; ++e) folded[s * slice + e] = factor * v[e];
    }
    return folded;
}

// For example, kernel 3 at rate 2 becomes 2 taps. Phase 0 reads the previous frame with k0 + k1
// and the current one with k2; phase 1 reads them with k0 and k1 + k2. `up` must still hold its
// host weights, so a record whose weights were dropped by Loader::upload cannot be passed in.
HiftVocoderWeights::Conv1dWeights hift_nearest_phase_conv(const HiftVocoderWeights::Conv1dWeights& up,
                                                          std::int64_t rate) {
    const std::int64_t kernel = up.kernel_size;
    const std::int64_t in = up.in_channels;
    const std::int64_t out = up.out_channels;
    // The ceiling of (kernel - 1) / rate, plus one for the current frame. Kernel 16 at rate 8, 11
    // at rate 5 and 7 at rate 3 all come to 3 taps.
    const std::int64_t taps = (kernel - 1 + rate - 1) / rate + 1;
    HiftVocoderWeights::Conv1dWeights record;
    record.out_channels = rate * out;
    record.in_channels = in;
    record.kernel_size = taps;
    record.pad_left = taps - 1;
    record.has_bias = up.has_bias;
    // Starts from zero because several taps of `up` add into the same cell.
    std::vector<double> sums(static_cast<std::size_t>(rate * out * in * taps), 0.0);
    for (std::int64_t p = 0; p < rate; ++p) {
        for (std::int64_t k = 0; k < kernel; ++k) {
            // Tap k of phase p reads upsampled frame q·rate + p + k - (kernel - 1), a copy of frame q + m.
            const std::int64_t n = p + k - (kernel - 1);
            // Division rounded down. C++ rounds toward zero, which would place n = -1 in the
            // current frame; here n = -1 at rate 2 gives -((1 + 1) / 2) = -1, the frame before.
            const std::int64_t m = n >= 0 ? n / rate : -((-n + rate - 1) / rate);
            // m runs from -(taps - 1) to 0, so the tap stays within 0 to taps - 1, and the last
            // tap is the current frame.
            const std::int64_t tap = m + taps - 1;
            for (std::int64_t o = 0; o < out; ++o) {
                for (std::int64_t c = 0; c < in; ++c) {
                    // The target is laid out as [o * rate + p, c, tap] and the source as [o, c,
                    // k], both with the last index running fastest. The phases of one output
                    // channel therefore lie side by side.
                    sums[static_cast<std::size_t>(((o * rate + p) * in + c) * taps + tap)] +=
                        up.weight_values[static_cast<std::size_t>((o * in + c) * kernel + k)];
                }
            }
        }
    }
    record.weight_values.resize(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) record.weight_values[i] = static_cast<float>(sums[i]);
    // Sized and filled even when `up` has no bias; the values are then zeros.
    record.bias_values.resize(static_cast<std::size_t>(rate * out));
    for (std::int64_t o = 0; o < out; ++o) {
        for (std::int64_t p = 0; p < rate; ++p) {
            record.bias_values[static_cast<std::size_t>(o * rate + p)] =
                up.has_bias ? up.bias_values[static_cast<std::size_t>(o)] : 0.0f;
        }
    }
    return record;
}

// With 512 base channels and three stages the channels go 512 to 256, 256 to 128 and 128 to 64.
HiftStageGeometry hift_stage_geometry(const HiftVocoderConfig& config, std::size_t stage) {
    HiftStageGeometry geometry;
    geometry.channels_in = config.base_channels >> stage;
    geometry.channels_out = config.base_channels >> (stage + 1);
    // The product starts at the struct's default stride of 1, so the last stage, with no later
    // rates, keeps 1.
    for (std::size_t s = stage + 1; s < config.upsample_rates.size(); ++s) {
        geometry.source_stride *= config.upsample_rates[s];
    }
    geometry.source_kernel = geometry.source_stride == 1 ? 1 : 2 * geometry.source_stride;
    return geometry;
}

// The rates multiply to 120, and with a hop of 4 that makes 480 samples per mel frame, or 20 ms at
// 24000 Hz. Fields not set here keep the struct's defaults, among them plain weights and symmetric
// padding.
HiftVocoderConfig hift_s3gen_default_config() {
    HiftVocoderConfig config;
    config.num_mels = 80;
    config.base_channels = 512;
    config.harmonic_count = 8;
    config.sample_rate = 24000;
    config.upsample_rates = {8, 5, 3};
    config.upsample_kernel_sizes = {16, 11, 7};
    config.istft_n_fft = 16;
    config.istft_hop_length = 4;
    config.resblock_kernel_sizes = {3, 7, 11};
    config.resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    // One kernel per stage, unlike resblock_kernel_sizes, whose three blocks run in parallel in
    // every stage.
    config.source_resblock_kernel_sizes = {7, 7, 11};
    config.source_resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    config.f0_num_classes = 1;
    config.f0_in_channels = 80;
    config.f0_cond_channels = 512;
    return config;
}

// Changes only the fields below; the rates, channels and residual blocks are those of the S3Gen
// defaults.
HiftVocoderConfig hift_cosyvoice3_config() {
    HiftVocoderConfig config = hift_s3gen_default_config();
    config.conv_pre_kernel_size = 5;
    config.causal = true;
    config.f0_condnet_kernel_sizes = {4, 3, 3, 3, 3};
    // Besides selecting the parametrisation pairs, this lets storage_type apply to the weights.
    config.weight_format = 1;
    config.upsample_mode = HiftUpsampleMode::nearest_causal_conv;
    config.source_kind = HiftSourceKind::causal_sine_gen2;
    return config;
}

std::shared_ptr<const HiftVocoderWeights> load_hift_vocoder_weights(const assets::TensorSourcePtr& source,
                                                                    const core::BackendConfig& backend,
                                                                    HiftVocoderConfig config) {
    if (!source) throw std::runtime_error("HiFT tensor source is missing");
    // Done before the configuration is moved and before a backend context is created, so a bad
    // configuration costs nothing.
    check_hift_vocoder_config(config);
    auto weights = std::make_shared<HiftVocoderWeights>();
    // Moved in before the Loader is built, since the Loader refers to this copy. The parameter
    // must not be read after this line.
    weights->config = std::move(config);
    weights->source_path = source->source_path().string();
    // Has to exist before the store, which is built on its backend, and before load_records, which
    // asks it whether to derive the phase convolutions.
    weights->execution = std::make_shared<core::ExecutionContext>(backend, 0.0f);
    weights->store =
        std::make_shared<core::BackendWeightStore>(weights->execution->backend(), weights->execution->backend_type(),
                                                   "framework.hift.weights", kStoreContextBytes);
    Loader loader(*source, *weights);
    loader.census();
    load_records(loader, *weights);
    // Comes after the last record, so that tensors created by any of them, the phase convolutions
    // included, are part of this upload.
    weights->store->upload();
    source->release_storage();
    return weights;
}

}  // namespace engine::modules
