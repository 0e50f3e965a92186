/*
 * Reads the decoder's tensors from a source into one weights record, in the order the signal
 * passes through them. Matrices and convolution kernels go through the backend weight store in the
 * storage type chosen for their kind, while codebooks, norms, scales and activation parameters are
 * kept as float vectors on the host. The Loader helpers pair each tensor with the dimensions its
 * layer needs, and load_weights supplies names and widths, then uploads the store once at the end.
 * The record owns the store, which keeps the tensors alive as long as the weights.
 */
#include "engine/codecs/qwen3_decoder_weights.h"

#include <algorithm>
#include <array>

namespace engine::codecs::qwen3 {

namespace {

// 32 * 2^20 = 33554432 bytes, that is 32 MiB.
constexpr std::uint64_t kWeightStoreContextBytes = std::uint64_t{32} << 20;
// One residual unit per entry, so the length must agree with kResidualUnits in
// engine/codecs/qwen3_decoder_tensor_shapes.cpp. With kernel 7 a dilation d spans 6 * d + 1
// frames: 7, 19 and 55.
constexpr std::array<std::int64_t, 3> kResidualDilations = {1, 3, 9};

// One loader per load: the store, the source and the two storage choices every call shares.
struct Loader {
    // The store and the source are held by reference, so a Loader must not outlive them;
    // load_weights keeps it as a local.
    core::BackendWeightStore& store;
    const assets::TensorSource& source;
    assets::TensorStorageType projection_storage;
    assets::TensorStorageType conv_storage;

    // Returns a plain vector and leaves the store untouched, so these values take no part in the
    // later upload and ignore both storage choices.
    std::vector<float> host(const std::string& name, std::int64_t width) const {
        return source.require_f32(name, {width});
    }

    // Biases stay F32 whatever the storage of their weights.
    core::TensorValue bias(const std::string& name, std::int64_t out) const {
        return store.load_tensor(source, name + ".bias", assets::TensorStorageType::f32, {out});
    }

    // A convolution of kernel 1 is the same matrix product at every frame. The source tensor is
    // read as {out, in, 1} and kept as {out, in}; dropping the trailing 1 leaves the element count
    // and order unchanged, so the layer can run as a linear one. It has no bias.
    LinearWeights conv1x1_as_linear(const std::string& name, std::int64_t in, std::int64_t out) const {
        LinearWeights linear;
        linear.weight = store.load_tensor_as_shape(source, name + ".weight", projection_storage, {out, in, 1},
                                                   core::TensorShape::from_dims({out, in}));
        linear.config = {.in_features = in, .out_features = out, .use_bias = false};
        return linear;
    }

    // Arguments run input first, whereas the stored shape runs output first: linear(name, 1024,
    // 512, ...) reads {512, 1024}. Without a bias no bias tensor is requested from the source.
    LinearWeights linear(const std::string& name, std::int64_t in, std::int64_t out, bool use_bias) const {
        LinearWeights linear;
        linear.weight = store.load_tensor(source, name + ".weight", projection_storage, {out, in});
        if (use_bias) {
            linear.bias = bias(name, out);
            linear.has_bias = true;
        }
        linear.config = {.in_features = in, .out_features = out, .use_bias = use_bias};
        return linear;
    }

    // The second weight dimension is the input channels per group, so `in` must be a multiple of
    // `groups`. With 1024 channels, one group gives {1024, 1024, kernel} and 1024 groups give
    // {1024, 1, kernel}.
    Conv1dWeights conv(const std::string& name, std::int64_t in, std::int64_t out, std::int64_t kernel,
                       std::int64_t dilation, std::int64_t groups) const {
        Conv1dWeights conv;
        conv.weight = store.load_tensor(source, name + ".weight", conv_storage, {out, in / groups, kernel});
        conv.bias = bias(name, out);
        conv.has_bias = true;
        conv.in_channels = in;
        conv.out_channels = out;
        conv.kernel = kernel;
        conv.dilation = dilation;
        conv.groups = groups;
        return conv;
    }

    // The weight has the input channels first, the reverse of conv(), but the bias still follows
    // the output channels. Swapping in and out would go unnoticed where both are equal, as in the
    // upsampling stages, and fail in the decoder blocks, where they differ.
    ConvTranspose1dWeights conv_transpose(const std::string& name, std::int64_t in, std::int64_t out,
                                          std::int64_t kernel, std::int64_t stride) const {
        ConvTranspose1dWeights conv;
        conv.weight = store.load_tensor(source, name + ".weight", conv_storage, {in, out, kernel});
        conv.bias = bias(name, out);
        conv.has_bias = true;
        conv.in_channels = in;
        conv.out_channels = out;
        conv.kernel = kernel;
        conv.stride = stride;
        return conv;
    }

    RMSNormWeights rms_norm(const std::string& name, std::int64_t width, float eps) const {
        return {host(name + ".weight", width), eps};
    }
};

}  // namespace

// Recovers each codebook vector as the mean of what was accumulated for it: its row of
// embedding_sum divided by its usage. A row with usage 4 and a sum of 2.0 yields 0.5. Usage below
// 0.00001 is raised to that value, so an entry that was never used does not divide by zero; a row
// of zeros then stays zero. Values are row-major, with the vector of code r starting at r * width.
std::vector<float> normalized_codebook(const assets::TensorSource& source, const std::string& prefix, std::int64_t rows,
                                       std::int64_t width) {
    const std::vector<float> usage = source.require_f32(prefix + "cluster_usage", {rows});
    std::vector<float> values = source.require_f32(prefix + "embedding_sum", {rows, width});
    for (std::int64_t row = 0; row < rows; ++row) {
        const float divisor = std::max(usage[static_cast<std::size_t>(row)], 0.00001f);
        for (std::int64_t column = 0; column < width; ++column) {
            values[static_cast<std::size_t>(row * width + column)] /= divisor;
        }
    }
    return values;
}

std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> load_weights(const assets::TensorSource& source,
                                                                       const Qwen3AudioTokenizerDecoderConfig& config,
                                                                       ggml_backend_t backend,
                                                                       core::BackendType backend_type,
                                                                       assets::TensorStorageType projection_storage,
                                                                       assets::TensorStorageType conv_storage) {
    auto weights = std::make_shared<Qwen3SpeechTokenizerDecoderWeights>();
    weights->store = std::make_shared<core::BackendWeightStore>(backend, backend_type, kDecoderWeightsLabel,
                                                                kWeightStoreContextBytes);
    weights->config = config;
    const Loader load{*weights->store, source, projection_storage, conv_storage};

    const std::int64_t c1 = config.codebook_dim / 2;
    const std::int64_t hid = config.hidden_size;
    const std::int64_t lat = config.latent_dim;
    const std::int64_t inter = config.intermediate_size;
    const std::int64_t attention_width = config.num_attention_heads * config.head_dim;
    const std::int64_t kv_width = config.num_key_value_heads * config.head_dim;

    // The semantic codebooks come first and the remaining ones follow in a list of their own,
    // because each group has its own output projection.
    for (std::int64_t i = 0; i < config.num_semantic_quantizers; ++i) {
        weights->first_codebooks.push_back(
            {normalized_codebook(source, "decoder.quantizer.rvq_first.vq.layers." + std::to_string(i) + "._codebook.",
                                 config.codebook_size, c1)});
    }
    for (std::int64_t i = 0; i < config.num_quantizers - config.num_semantic_quantizers; ++i) {
        weights->rest_codebooks.push_back(
            {normalized_codebook(source, "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook.",
                                 config.codebook_size, c1)});
    }
    weights->first_output_proj = load.conv1x1_as_linear("decoder.quantizer.rvq_first.output_proj", c1, hid);
    weights->rest_output_proj = load.conv1x1_as_linear("decoder.quantizer.rvq_rest.output_proj", c1, hid);
    weights->pre_conv = load.conv("decoder.pre_conv.conv", hid, lat, 3, 1, 1);
    weights->input_proj = load.linear("decoder.pre_transformer.input_proj", lat, hid, true);

    for (std::int64_t j = 0; j < config.num_hidden_layers; ++j) {
        const std::string prefix = "decoder.pre_transformer.layers." + std::to_string(j);
        TransformerLayerWeights layer;
        layer.input_norm = load.rms_norm(prefix + ".input_layernorm", hid, config.rms_norm_eps);
        layer.post_attention_norm = load.rms_norm(prefix + ".post_attention_layernorm", hid, config.rms_norm_eps);
        layer.q_proj = load.linear(prefix + ".self_attn.q_proj", hid, attention_width, false);
        layer.k_proj = load.linear(prefix + ".self_attn.k_proj", hid, kv_width, false);
        layer.v_proj = load.linear(prefix + ".self_attn.v_proj", hid, kv_width, false);
        layer.o_proj = load.linear(prefix + ".self_attn.o_proj", attention_width, hid, false);
        layer.gate_proj = load.linear(prefix + ".mlp.gate_proj", hid, inter, false);
        layer.up_proj = load.linear(prefix + ".mlp.up_proj", hid, inter, false);
        layer.down_proj = load.linear(prefix + ".mlp.down_proj", inter, hid, false);
        // One factor per hidden channel, for the attention and the feed-forward branch
        // respectively.
        layer.attention_scale = load.host(prefix + ".self_attn_layer_scale.scale", hid);
        layer.mlp_scale = load.host(prefix + ".mlp_layer_scale.scale", hid);
        weights->layers.push_back(std::move(layer));
    }
    weights->final_norm = load.rms_norm("decoder.pre_transformer.norm", hid, config.rms_norm_eps);
    weights->output_proj = load.linear("decoder.pre_transformer.output_proj", hid, lat, true);

    for (std::size_t j = 0; j < config.upsampling_ratios.size(); ++j) {
        const std::int64_t ratio = config.upsampling_ratios[j];
        const std::string prefix = "decoder.upsample." + std::to_string(j);
        UpsampleStageWeights stage;
        // Kernel and stride are both the ratio, so the outputs of neighbouring frames touch
        // without overlapping: with ratio 2, 10 frames become 20.
        stage.upsample = load.conv_transpose(prefix + ".0.conv", lat, lat, ratio, ratio);
        stage.depthwise = load.conv(prefix + ".1.dwconv.conv", lat, lat, 7, 1, lat);
        stage.norm_weight = load.host(prefix + ".1.norm.weight", lat);
        stage.norm_bias = load.host(prefix + ".1.norm.bias", lat);
        stage.pointwise1 = load.linear(prefix + ".1.pwconv1", lat, 4 * lat, true);
        stage.pointwise2 = load.linear(prefix + ".1.pwconv2", 4 * lat, lat, true);
        stage.gamma = load.host(prefix + ".1.gamma", lat);
        weights->upsample_stages.push_back(std::move(stage));
    }

    weights->decoder_input_conv = load.conv("decoder.decoder.0.conv", lat, config.decoder_dim, 7, 1, 1);
    std::int64_t channels = config.decoder_dim;
    for (std::size_t i = 0; i < config.upsample_rates.size(); ++i) {
        const std::int64_t rate = config.upsample_rates[i];
        const std::int64_t half = channels / 2;
        const std::string prefix = "decoder.decoder." + std::to_string(i + 1) + ".block";
        DecoderBlockWeights block;
        block.alpha = load.host(prefix + ".0.alpha", channels);
        block.beta = load.host(prefix + ".0.beta", channels);
        // The kernel is twice the stride, so the outputs of neighbouring frames overlap by `rate`
        // samples: with rate 8 each input frame covers 16 outputs and shares 8 with the next.
        // Unlike the upsampling stages, a chunk therefore leaves a tail that the following one
        // must add to.
        block.upsample = load.conv_transpose(prefix + ".1.conv", channels, half, 2 * rate, rate);
        for (std::size_t k = 0; k < kResidualDilations.size(); ++k) {
            const std::string unit_prefix = prefix + "." + std::to_string(k + 2);
            ResidualUnitWeights unit;
            unit.alpha1 = load.host(unit_prefix + ".act1.alpha", half);
            unit.beta1 = load.host(unit_prefix + ".act1.beta", half);
            // Only this convolution is dilated; conv2 has kernel 1 and looks at a single frame. A
            // causal run needs 6 * dilation earlier frames here: 6, 18 and 54 for the three units.
            unit.conv1 = load.conv(unit_prefix + ".conv1.conv", half, half, 7, kResidualDilations[k], 1);
            unit.alpha2 = load.host(unit_prefix + ".act2.alpha", half);
            unit.beta2 = load.host(unit_prefix + ".act2.beta", half);
            unit.conv2 = load.conv(unit_prefix + ".conv2.conv", half, half, 1, 1, 1);
            block.units.push_back(std::move(unit));
        }
        weights->blocks.push_back(std::move(block));
        // The next block takes in what this one puts out. After the loop, channels is the width of
        // the final activation and of the output convolution, which reduces it to one audio
        // channel.
        channels = half;
    }
    weights->final_alpha = load.host("decoder.decoder.5.alpha", channels);
    weights->final_beta = load.host("decoder.decoder.5.beta", channels);
    weights->output_conv = load.conv("decoder.decoder.6.conv", channels, 1, 7, 1, 1);
    // Comes after the last store load, so that a single upload covers all of them.
    weights->store->upload();
    return weights;
}

}  // namespace engine::codecs::qwen3
