/*
 * Reads the named tensors of a CAM++ checkpoint and places them in a back end's weight store as
 * CampplusEncoderWeights. load_campplus_encoder_weights checks the config, creates the context and
 * store, then has one Loader count the tensors and read them. Where a batch norm directly follows
 * a head convolution, the TDNN or the dense layer, it is folded into that convolution's weight and
 * bias; the norms of the dense blocks and transits become a scale and a shift tensor instead. The
 * back end type decides the layout of the head and TDNN weights. Upload comes after all tensors
 * are made, and the source's storage is released last.
 */
#include "engine/modules/speaker/campplus_encoder_weights.h"

#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "engine/core/tensor_shape.h"

namespace engine::modules {
namespace {

using Weights = CampplusEncoderWeights;
using Arch = CampplusArchitecture;

constexpr std::uint64_t kStoreContextBytes = 536870912;  // descriptors only
// Added to the running variance before the root, so it has to equal the epsilon the network was
// trained with; 1e-5 is PyTorch's default.
constexpr float kBatchNormEps = 1e-5f;

// The epsilon keeps a channel with zero variance finite: it yields about 316 instead of infinity.
float inverse_std(float variance) { return 1.0f / std::sqrt(variance + kBatchNormEps); }

std::vector<float> read_f32_tensor(const assets::TensorSource& source, const std::string& name,
                                   std::vector<std::int64_t> shape) {
    return source.require_f32(name, std::move(shape));
}

// One value per channel, with unit axes on both sides so it can broadcast over the first and last
// axis.
core::TensorShape channel_shape(std::int64_t channels) { return core::TensorShape::from_dims({1, channels, 1}); }

// Without a bias, conv.bias stays as it was. folded_copy sets has_bias, so a folded convolution
// gets its bias tensor here even if the checkpoint had none.
template <typename Conv>
void store_bias(core::BackendWeightStore& store, Conv& conv) {
    if (conv.has_bias) conv.bias = store.make_f32(core::TensorShape::from_dims({conv.out_channels}), conv.bias_values);
}

// The requested storage type applies to pointwise weights only. They lose their kernel axis and
// become an [out, in] matrix, which holds the values only because the kernel size is 1. Wider
// kernels keep three axes and stay f32 whatever storage asks for.
void store_conv1d(core::BackendWeightStore& store, Weights::Conv1dWeights& conv, assets::TensorStorageType storage) {
    if (conv.pointwise()) {
        conv.weight = store.make_from_f32(core::TensorShape::from_dims({conv.out_channels, conv.in_channels}), storage,
                                          conv.weight_values);
    } else {
        conv.weight = store.make_from_f32(
            core::TensorShape::from_dims({conv.out_channels, conv.in_channels, conv.kernel_size}),
            assets::TensorStorageType::f32, conv.weight_values);
    }
    store_bias(store, conv);
}

void store_conv2d(core::BackendWeightStore& store, Weights::Conv2dWeights& conv) {
    conv.weight = store.make_from_f32(
        core::TensorShape::from_dims({conv.out_channels, conv.in_channels, conv.kernel_h, conv.kernel_w}),
        assets::TensorStorageType::f32, conv.weight_values);
    store_bias(store, conv);
}

// Scales every weight of output channel o by scale[o].
void scale_rows(std::vector<float>& weights, const std::vector<float>& scale) {
    // Works for 1-D and 2-D kernels alike because the output channel is the outermost axis. With
    // 24 weights and 4 scales a row is 6 long, and channel 2 owns elements 12 to 17. scale must
    // not be empty, since its size is the divisor.
    const std::size_t row = weights.size() / scale.size();
    for (std::size_t o = 0; o < scale.size(); ++o) {
        for (std::size_t e = 0; e < row; ++e) weights[o * row + e] *= scale[o];
    }
}

// A copy of conv with its batch norm folded in, not yet stored: fold(o) gives output channel o's
// weight scale and bias.
template <typename Conv, typename Fold>
Conv folded_copy(const Conv& conv, Fold fold) {
    // Works on a copy, so fold can still read the unscaled source through its reference. The bias
    // is switched on because subtracting the norm's mean leaves a constant term even for a
    // convolution without one.
    Conv folded = conv;
    folded.has_bias = true;
    const std::size_t channels = static_cast<std::size_t>(conv.out_channels);
    std::vector<float> scale(channels);
    folded.bias_values.assign(channels, 0.0f);
    // The pair is ordered scale first, bias second. The bias replaces the old one, so fold itself
    // has to include any bias that should survive.
    for (std::size_t o = 0; o < channels; ++o) std::tie(scale[o], folded.bias_values[o]) = fold(o);
    scale_rows(folded.weight_values, scale);
    return folded;
}

// Rewrites gamma * (y - mean) / std + beta as scale * y + (beta - mean * scale). With gamma 2,
// 1/std 2, mean 3 and beta 1, the scale is 4 and the bias 1 - 12 = -11.
Weights::Conv2dWeights folded_copy(const Weights::Conv2dWeights& conv, const Weights::BatchNorm2dWeights& bn) {
    return folded_copy(conv, [&](std::size_t o) {
        const float scale = bn.weight_values[o] * inverse_std(bn.running_var[o]);
        return std::pair{scale, std::fma(-bn.running_mean[o], scale, bn.bias_values[o])};
    });
}

// As for 2-D, but the convolution's own bias passes through the norm too and is scaled with the
// weights. With scale 4, mean 3, beta 1 and own bias 0.5, the result is -11 + 2 = -9. A norm
// without affine values counts as gamma 1 and beta 0, and its empty vectors are never indexed.
Weights::Conv1dWeights folded_copy(const Weights::Conv1dWeights& conv, const Weights::BatchNorm1dWeights& bn) {
    return folded_copy(conv, [&](std::size_t o) {
        const float gamma = bn.affine ? bn.weight_values[o] : 1.0f;
        const float beta = bn.affine ? bn.bias_values[o] : 0.0f;
        const float own_bias = conv.has_bias ? conv.bias_values[o] : 0.0f;
        const float scale = gamma * inverse_std(bn.running_var[o]);
        return std::pair{scale, std::fma(own_bias, scale, std::fma(-bn.running_mean[o], scale, beta))};
    });
}

// Meant for one pass over one weights object: census adds to counters and load_all appends to
// vectors, so a second call would double them. It holds references only, so source and weights
// must outlive it, and weights.config must be filled in before construction.
class Loader {
public:
    // `direct`: the CPU back end, whose direct kernels read the head and the TDNN in layouts of
    // their own; only those layouts are stored there.
    Loader(const assets::TensorSource& source, Weights& weights, bool direct)
        : source_(source), weights_(weights), config_(weights.config),
          separate_(weights.config.batch_norm_layout != CampplusBatchNormLayout::merged), direct_(direct) {}

    // Counts every tensor the source lists, whether or not load_all reads it. A tensor with an
    // empty shape raises the tensor count but adds no parameters.
    void census() {
        for (const assets::TensorMetadata& tensor : source_.tensors()) {
            std::int64_t elements = tensor.shape.empty() ? 0 : 1;
            for (std::int64_t dim : tensor.shape) {
                if (dim <= 0) throw std::runtime_error("CAMPPlus tensor shape contains non-positive dimension");
                elements *= dim;
            }
            ++weights_.loaded_tensor_count;
            weights_.parameter_count += elements;
        }
    }

    void load_all() {
        // The frequency strides of the head are 1, then 2 for head.conv2 and for the first block
        // of each layer. Three halvings take the 80 bins to 40, 20 and 10 rows, which is where the
        // TDNN's head_channels * 10 inputs come from.
        weights_.head_conv1 = folded_conv2d("head.conv1", 1, 1);
        weights_.head_conv2 = folded_conv2d("head.conv2", Arch::head_channels, 2, 3);
        weights_.head_layer1.push_back(res_block("head.layer1.0", 2));
        weights_.head_layer1.push_back(res_block("head.layer1.1", 1));
        weights_.head_layer2.push_back(res_block("head.layer2.0", 2));
        weights_.head_layer2.push_back(res_block("head.layer2.1", 1));

        // Read without storing, as the weights may still change by folding. In the merged layout a
        // bias is taken if the checkpoint has one; in the separate layout it comes from the norm.
        weights_.tdnn = conv1d("xvector.tdnn.linear", Arch::tdnn_channels, Arch::head_channels * 10, 5, 2, 2, 1,
                               separate_ ? false : optional_bias("xvector.tdnn.linear"));
        if (separate_) {
            weights_.tdnn =
                folded_copy(weights_.tdnn, bn1d("xvector.tdnn.nonlinear.batchnorm", Arch::tdnn_channels, true));
        }
        // Must follow the fold, since the phase layout is built from the final weight values. The
        // direct path stores that layout and the bias, but no plain weight tensor.
        if (direct_) {
            weights_.tdnn_phase_weight = tdnn_phase_weight(weights_.tdnn);
            store_bias(store(), weights_.tdnn);
        } else {
            store_conv1d(store(), weights_.tdnn, config_.storage_type);
        }

        for (int b = 0; b < 3; ++b) {
            const std::string block = "xvector.block" + std::to_string(b + 1);
            const std::int64_t base = Arch::block_channels[b];
            const std::int64_t d = Arch::block_dilation[b];
            Weights::CAMDenseTDNNBlockWeights record;
            for (std::int64_t i = 1; i <= Arch::block_layers[b]; ++i) {
                const std::string layer = block + ".tdnnd" + std::to_string(i);
                // Layers are densely connected: each one reads the block's input plus growth
                // channels from every layer before it. Layer 3 therefore takes base + 2 * growth.
                // Numbering starts at 1 to match the tensor names.
                const std::int64_t in = base + Arch::growth * (i - 1);
                Weights::CAMDenseTDNNLayerWeights w;
                // This norm acts on the input of linear1, not on its output, so it is not folded
                // and its tensors are required in both layouts.
                w.nonlinear1 = bn1d(layer + ".nonlinear1.batchnorm", in, true);
                w.linear1 = stored_conv1d(layer + ".linear1", Arch::bottleneck, in, 1, 1, 0, 1,
                                          !separate_ && optional_bias(layer + ".linear1"));
                // The norm behind linear1 is kept as its own scale and shift here rather than
                // folded. In the merged layout it is left empty, and linear1 may carry a bias
                // instead.
                if (separate_) w.nonlinear2 = bn1d(layer + ".nonlinear2.batchnorm", Arch::bottleneck, true);
                // d is passed as both padding and dilation, which keeps the frame count for kernel
                // size 3. With d = 2 the kernel spans 5 frames and 2 are padded on each side.
                w.cam_linear_local =
                    stored_conv1d(layer + ".cam_layer.linear_local", Arch::growth, Arch::bottleneck, 3, 1, d, d, false);
                w.cam_linear1 = stored_conv1d(layer + ".cam_layer.linear1", Arch::context_channels, Arch::bottleneck, 1,
                                              1, 0, 1, true);
                w.cam_linear2 =
                    stored_conv1d(layer + ".cam_layer.linear2", Arch::growth, Arch::context_channels, 1, 1, 0, 1, true);
                record.layers.push_back(std::move(w));
            }
            weights_.blocks.push_back(std::move(record));
            const std::string transit = "xvector.transit" + std::to_string(b + 1);
            // Width after the last layer has added its growth channels; the transit then halves
            // it.
            const std::int64_t channels = base + Arch::growth * Arch::block_layers[b];
            Weights::TransitLayerWeights t;
            t.nonlinear = bn1d(transit + ".nonlinear.batchnorm", channels, true);
            t.linear = stored_conv1d(transit + ".linear", channels / 2, channels, 1, 1, 0, 1,
                                     !separate_ && optional_bias(transit + ".linear"));
            weights_.transits.push_back(std::move(t));
        }
        if (separate_) weights_.out_batch_norm = bn1d("xvector.out_nonlinear.batchnorm", 512, true);

        const std::int64_t e = config_.embedding_size;
        // The dense norm has no learned gamma or beta and is folded in both layouts. The plain
        // convolution is only read, so the store receives just the folded weight, with a bias of
        // -mean * scale.
        const Weights::Conv1dWeights dense =
            conv1d("xvector.dense.linear", e, Arch::stats_channels, 1, 1, 0, 1, false);
        const Weights::BatchNorm1dWeights dense_bn = bn1d("xvector.dense.nonlinear.batchnorm", e, false);
        weights_.dense = fold_bn_after_conv1d(store(), dense, dense_bn, config_.storage_type);
    }

private:
    // The stride-2 TDNN as the direct kernel's stride-1 convolution over even and odd frames.
    core::TensorValue tdnn_phase_weight(const Weights::Conv1dWeights& tdnn) {
        // The TDNN input is the flattened head output, channel by channel with `rows` frequency
        // rows each. A kernel of 5 needs 3 taps per phase: frames 0, 2, 4 for the even one and 1,
        // 3 for the odd one.
        const std::int64_t rows = tdnn.in_channels / Arch::head_channels;
        const std::int64_t taps = (tdnn.kernel_size + 1) / 2;
        // The zero fill matters: with an odd kernel size the odd phase has one tap fewer, and its
        // last slot is never written.
        std::vector<float> values(static_cast<std::size_t>(tdnn.out_channels * 2 * tdnn.in_channels * taps), 0.0f);
        for (std::int64_t o = 0; o < tdnn.out_channels; ++o) {
            for (std::int64_t c = 0; c < Arch::head_channels; ++c) {
                for (std::int64_t f = 0; f < rows; ++f) {
                    const std::int64_t from = (o * tdnn.in_channels + c * rows + f) * tdnn.kernel_size;
                    // Reorders the inputs as well: the source runs channel then row, the target
                    // row then channel, with the even and odd phase of each input side by side.
                    const std::int64_t to = (o * 2 * tdnn.in_channels + 2 * (f * Arch::head_channels + c)) * taps;
                    for (std::int64_t k = 0; k < tdnn.kernel_size; ++k) {
                        // k % 2 picks the phase and k / 2 the tap. For kernel 5, k = 3 lands in
                        // the odd phase at tap 1, and k = 4 in the even phase at tap 2.
                        values[static_cast<std::size_t>(to + (k % 2) * taps + k / 2)] =
                            tdnn.weight_values[static_cast<std::size_t>(from + k)];
                    }
                }
            }
        }
        return store().make_f32(core::TensorShape::from_dims({tdnn.out_channels, 2 * tdnn.in_channels, taps}),
                                std::move(values));
    }

    // A head convolution in the layout its back end reads.
    void place_conv2d(Weights::Conv2dWeights& conv) {
        if (!direct_) {
            store_conv2d(store(), conv);
            return;
        }
        // Kernel rows and input channels merge into one axis, so the 2-D kernel reads as a 1-D
        // kernel over time with kernel_h * in_channels inputs. Only direct_weight is set on this
        // path, not weight.
        conv.direct_weight = store().make_f32(
            core::TensorShape::from_dims({conv.out_channels, conv.kernel_h * conv.in_channels, conv.kernel_w}),
            direct_conv2d_values(conv));
        store_bias(store(), conv);
    }

    core::BackendWeightStore& store() { return *weights_.store; }

    // [out][kf][in][kw] from [out][in][kh][kw].
    static std::vector<float> direct_conv2d_values(const Weights::Conv2dWeights& conv) {
        std::vector<float> values(conv.weight_values.size());
        const std::int64_t kh = conv.kernel_h;
        const std::int64_t kw = conv.kernel_w;
        const std::int64_t in = conv.in_channels;
        for (std::int64_t o = 0; o < conv.out_channels; ++o) {
            for (std::int64_t c = 0; c < in; ++c) {
                for (std::int64_t f = 0; f < kh; ++f) {
                    for (std::int64_t t = 0; t < kw; ++t) {
                        // Swaps the two middle axes. With 2 inputs and a 3×3 kernel, the first
                        // weight of input 1, row 0 moves from index 9 to index 3.
                        values[static_cast<std::size_t>(((o * kh + f) * in + c) * kw + t)] =
                            conv.weight_values[static_cast<std::size_t>(((o * in + c) * kh + f) * kw + t)];
                    }
                }
            }
        }
        return values;
    }
    // check_config rejects an empty prefix, so a name never starts with the dot.
    std::string full(const std::string& name) const { return config_.prefix + "." + name; }
    // Presence in the checkpoint decides, so a missing bias is not an error for layers that ask
    // here first.
    bool optional_bias(const std::string& name) const { return source_.has_tensor(full(name) + ".bias"); }

    // Read only; the caller stores it (plain) or folds it.
    Weights::Conv1dWeights conv1d(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel,
                                  std::int64_t stride, std::int64_t padding, std::int64_t dilation, bool has_bias) {
        Weights::Conv1dWeights conv;
        conv.out_channels = out;
        conv.in_channels = in;
        conv.kernel_size = kernel;
        conv.stride = stride;
        conv.padding = padding;
        conv.dilation = dilation;
        conv.has_bias = has_bias;
        conv.weight_values = read_f32_tensor(source_, full(name) + ".weight", {out, in, kernel});
        if (has_bias) conv.bias_values = read_f32_tensor(source_, full(name) + ".bias", {out});
        return conv;
    }

    // For convolutions that need no folding: what is stored is exactly what was read.
    Weights::Conv1dWeights stored_conv1d(const std::string& name, std::int64_t out, std::int64_t in,
                                         std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                                         std::int64_t dilation, bool has_bias) {
        Weights::Conv1dWeights conv = conv1d(name, out, in, kernel, stride, padding, dilation, has_bias);
        store_conv1d(store(), conv, config_.storage_type);
        return conv;
    }

    Weights::Conv2dWeights conv2d(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel,
                                  std::int64_t stride_h, std::int64_t padding, bool has_bias) {
        Weights::Conv2dWeights conv;
        conv.out_channels = out;
        conv.in_channels = in;
        conv.kernel_h = kernel;
        conv.kernel_w = kernel;
        conv.stride_h = stride_h;
        conv.padding_h = padding;
        conv.padding_w = padding;
        conv.has_bias = has_bias;
        conv.weight_values = read_f32_tensor(source_, full(name) + ".weight", {out, in, kernel, kernel});
        if (has_bias) conv.bias_values = read_f32_tensor(source_, full(name) + ".bias", {out});
        return conv;
    }

    // A 3×3 (or 1×1) convolution with its batch norm: folded in the separate layout, with
    // its required merged bias otherwise.
    Weights::Conv2dWeights folded_conv2d(const std::string& name, const std::string& bn_name, std::int64_t in,
                                         std::int64_t stride_h, std::int64_t kernel) {
        const std::int64_t padding = kernel == 3 ? 1 : 0;
        // A bias is read only in the merged layout, where it is required; a convolution about to
        // be folded therefore has none of its own.
        Weights::Conv2dWeights conv = conv2d(name, Arch::head_channels, in, kernel, stride_h, padding, !separate_);
        // Has to come before place_conv2d, or the store would receive weights without the norm's
        // scale.
        if (separate_) conv = folded_copy(conv, bn2d(bn_name));
        place_conv2d(conv);
        return conv;
    }

    // The head's own convolutions: batch norm "head.bnN" beside "head.convN".
    Weights::Conv2dWeights folded_conv2d(const std::string& name, std::int64_t in, std::int64_t stride_h,
                                         std::int64_t kernel = 3) {
        // Takes only the last character as the number, so "head.conv2" gives "head.bn2". This
        // holds for single-digit names only.
        const std::string bn = "head.bn" + name.substr(name.size() - 1);
        return folded_conv2d(name, bn, in, stride_h, kernel);
    }

    // The stride sits on conv1 and on the shortcut, so both paths end with equal row counts: 40
    // rows become 20 through the padded 3×3 kernel and through the unpadded 1×1 kernel. At stride
    // 1 the shape does not change and no shortcut weights are read.
    Weights::BasicResBlockWeights res_block(const std::string& name, std::int64_t stride) {
        Weights::BasicResBlockWeights block;
        const std::int64_t c = Arch::head_channels;
        block.conv1 = folded_conv2d(name + ".conv1", name + ".bn1", c, stride, 3);
        block.conv2 = folded_conv2d(name + ".conv2", name + ".bn2", c, 1, 3);
        block.has_shortcut = stride != 1;
        if (block.has_shortcut) block.shortcut = folded_conv2d(name + ".shortcut.0", name + ".shortcut.1", c, stride, 1);
        return block;
    }

    // Reduces the norm to x * scale + shift and stores both as tensors. The raw values stay in the
    // record because folded_copy works from them. Without affine, the weight and bias vectors stay
    // empty, so readers must check bn.affine first.
    Weights::BatchNorm1dWeights bn1d(const std::string& name, std::int64_t channels, bool affine) {
        Weights::BatchNorm1dWeights bn;
        bn.affine = affine;
        if (affine) {
            bn.weight_values = read_f32_tensor(source_, full(name) + ".weight", {channels});
            bn.bias_values = read_f32_tensor(source_, full(name) + ".bias", {channels});
        }
        bn.running_mean = read_f32_tensor(source_, full(name) + ".running_mean", {channels});
        bn.running_var = read_f32_tensor(source_, full(name) + ".running_var", {channels});
        std::vector<float> scale(static_cast<std::size_t>(channels));
        std::vector<float> shift(static_cast<std::size_t>(channels));
        for (std::size_t c = 0; c < scale.size(); ++c) {
            const float inv = inverse_std(bn.running_var[c]);
            if (affine) {
                scale[c] = bn.weight_values[c] * inv;
                // With mean 3, weight 2, inv 2 and bias 1 this gives -(6) * 2 + 1 = -11. The
                // factors are grouped differently from folded_copy, so the last bits of the two
                // may differ.
                shift[c] = std::fma(-(bn.running_mean[c] * bn.weight_values[c]), inv, bn.bias_values[c]);
            } else {
                scale[c] = inv;
                shift[c] = -(bn.running_mean[c] * inv);
            }
        }
        bn.scale = store().make_f32(channel_shape(channels), std::move(scale));
        bn.shift = store().make_f32(channel_shape(channels), std::move(shift));
        return bn;
    }

    // Puts nothing in the store: the head's norms are read only to be folded into their
    // convolutions.
    Weights::BatchNorm2dWeights bn2d(const std::string& name) {
        const std::int64_t c = Arch::head_channels;
        Weights::BatchNorm2dWeights bn;
        bn.weight_values = read_f32_tensor(source_, full(name) + ".weight", {c});
        bn.bias_values = read_f32_tensor(source_, full(name) + ".bias", {c});
        bn.running_mean = read_f32_tensor(source_, full(name) + ".running_mean", {c});
        bn.running_var = read_f32_tensor(source_, full(name) + ".running_var", {c});
        return bn;
    }

    const assets::TensorSource& source_;
    Weights& weights_;
    const CampplusEncoderConfig& config_;
    // True for any layout other than merged.
    bool separate_;
    bool direct_;
};

// The 80 bins are fixed because the head's strides must leave the 10 rows that the TDNN's input
// width is built on. A variance floor of exactly 0 is accepted.
void check_config(const CampplusEncoderConfig& config) {
    if (config.feature_dim != 80) {
        throw std::runtime_error("CAMPPlus framework module currently supports 80-dim fbank input");
    }
    if (config.embedding_size <= 0) throw std::runtime_error("CAMPPlus framework module requires positive embedding size");
    if (config.prefix.empty()) throw std::runtime_error("CAMPPlus framework module requires non-empty tensor prefix");
    if (config.stats_variance_floor < 0.0f) {
        throw std::runtime_error("CAMPPlus framework module requires non-negative stats variance floor");
    }
}

}  // namespace

// The storage type is ignored, as 2-D weights are kept in f32. The given conv is not changed; the
// returned copy holds the new tensors.
CampplusEncoderWeights::Conv2dWeights fold_bn_after_conv2d(core::BackendWeightStore& store,
                                                           const CampplusEncoderWeights::Conv2dWeights& conv,
                                                           const CampplusEncoderWeights::BatchNorm2dWeights& bn,
                                                           assets::TensorStorageType /*storage_type*/) {
    Weights::Conv2dWeights folded = folded_copy(conv, bn);
    store_conv2d(store, folded);
    return folded;
}

// Unlike the 2-D version it honours storage_type, though only for a pointwise convolution.
CampplusEncoderWeights::Conv1dWeights fold_bn_after_conv1d(core::BackendWeightStore& store,
                                                           const CampplusEncoderWeights::Conv1dWeights& conv,
                                                           const CampplusEncoderWeights::BatchNorm1dWeights& bn,
                                                           assets::TensorStorageType storage_type) {
    Weights::Conv1dWeights folded = folded_copy(conv, bn);
    store_conv1d(store, folded, storage_type);
    return folded;
}

std::shared_ptr<const CampplusEncoderWeights> load_campplus_encoder_weights(
    const std::shared_ptr<const assets::TensorSource>& source, const core::BackendConfig& backend,
    const CampplusEncoderConfig& config) {
    check_config(config);
    if (!source) throw std::runtime_error("CampPlus encoder requires tensor source");
    auto weights = std::make_shared<CampplusEncoderWeights>();
    // Must be set before the Loader is built, since its constructor reads the layout from this
    // copy.
    weights->config = config;
    weights->source_path = source->source_path().string();
    weights->context = std::make_shared<core::ExecutionContext>(backend, 0.0f);
    // The store is built on the context's back end, and weights keeps both, so the back end lives
    // as long as the tensors made on it.
    weights->store =
        std::make_shared<core::BackendWeightStore>(weights->context->backend(), weights->context->backend_type(),
                                                   "framework.campplus.weights", kStoreContextBytes);
    // Goes by the type the context reports, not by the one requested in backend.
    Loader loader(*source, *weights, weights->context->backend_type() == core::BackendType::cpu);
    loader.census();
    loader.load_all();
    weights->store->upload();
    // Nothing reads from the source after this point. If an earlier step throws, this call is not
    // reached.
    source->release_storage();
    return weights;
}

}  // namespace engine::modules
