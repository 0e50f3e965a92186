/*
 * Walks the decoder from the codebooks to the last convolution and records each tensor name with
 * its shape, deriving the widths from the configuration. Linear and ordinary convolution weights
 * put the output width first, transposed convolutions the input width. load_weights in
 * engine/codecs/qwen3_decoder_weights.cpp spells out the same names and widths on its own, so a
 * change to one belongs in both.
 */
#include "engine/codecs/qwen3_decoder_tensor_shapes.h"

#include <cstddef>
#include <string>

namespace engine::codecs {
namespace {

// The dilations of the three residual units of every decoder block.
constexpr std::size_t kResidualUnits = 3;

}  // namespace

assets::ExpectedTensorShapes qwen3_decoder_tensor_shapes(const Qwen3AudioTokenizerDecoderConfig& config) {
    assets::ExpectedTensorShapes t;
    // Codebook vectors are half of codebook_dim wide: 512 gives c1 = 256. The output projections
    // below map them to hidden_size.
    const std::int64_t c1 = config.codebook_dim / 2;
    const std::int64_t hid = config.hidden_size;
    const std::int64_t lat = config.latent_dim;
    const std::int64_t inter = config.intermediate_size;
    // Heads times head size need not equal hidden_size, which is why o_proj maps the attention
    // width back to hid. Fewer key/value heads make kv narrower: 16 heads against 4 at head_dim 64
    // give 1024 and 256.
    const std::int64_t attention = config.num_attention_heads * config.head_dim;
    const std::int64_t kv = config.num_key_value_heads * config.head_dim;

    const auto codebook = [&](const std::string& prefix) {
        t.add(prefix + "cluster_usage", {config.codebook_size});
        t.add(prefix + "embedding_sum", {config.codebook_size, c1});
    };
    for (std::int64_t i = 0; i < config.num_semantic_quantizers; ++i) {
        codebook("decoder.quantizer.rvq_first.vq.layers." + std::to_string(i) + "._codebook.");
    }
    // Both groups together hold num_quantizers codebooks, each group numbered from zero: 16 with 1
    // semantic leaves layers 0 to 14 here.
    for (std::int64_t i = 0; i < config.num_quantizers - config.num_semantic_quantizers; ++i) {
        codebook("decoder.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook.");
    }
    t.add("decoder.quantizer.rvq_first.output_proj.weight", {hid, c1, 1});
    t.add("decoder.quantizer.rvq_rest.output_proj.weight", {hid, c1, 1});
    t.conv1d("decoder.pre_conv.conv", lat, hid, 3);
    t.linear("decoder.pre_transformer.input_proj", hid, lat);
    for (std::int64_t j = 0; j < config.num_hidden_layers; ++j) {
        const std::string prefix = "decoder.pre_transformer.layers." + std::to_string(j);
        t.add(prefix + ".input_layernorm.weight", {hid});
        t.add(prefix + ".post_attention_layernorm.weight", {hid});
        t.linear(prefix + ".self_attn.q_proj", attention, hid, false);
        t.linear(prefix + ".self_attn.k_proj", kv, hid, false);
        t.linear(prefix + ".self_attn.v_proj", kv, hid, false);
        t.linear(prefix + ".self_attn.o_proj", hid, attention, false);
        t.linear(prefix + ".mlp.gate_proj", inter, hid, false);
        t.linear(prefix + ".mlp.up_proj", inter, hid, false);
        t.linear(prefix + ".mlp.down_proj", hid, inter, false);
        t.add(prefix + ".self_attn_layer_scale.scale", {hid});
        t.add(prefix + ".mlp_layer_scale.scale", {hid});
    }
    t.add("decoder.pre_transformer.norm.weight", {hid});
    t.linear("decoder.pre_transformer.output_proj", lat, hid);

    for (std::size_t j = 0; j < config.upsampling_ratios.size(); ++j) {
        const std::int64_t ratio = config.upsampling_ratios[j];
        const std::string prefix = "decoder.upsample." + std::to_string(j);
        t.conv1d(prefix + ".0.conv", lat, lat, ratio);  // transposed: [in, out, kernel]
        // With as many groups as channels, each filter sees lat / lat = 1 input channel, hence the
        // 1 in second place.
        t.conv1d(prefix + ".1.dwconv.conv", lat, 1, 7);  // depthwise
        t.layer_norm(prefix + ".1.norm", lat);
        t.linear(prefix + ".1.pwconv1", 4 * lat, lat);
        t.linear(prefix + ".1.pwconv2", lat, 4 * lat);
        t.add(prefix + ".1.gamma", {lat});
    }

    t.conv1d("decoder.decoder.0.conv", config.decoder_dim, lat, 7);
    // The width entering the next block; each block halves it. With decoder_dim 1536 and four
    // rates the blocks end at 768, 384, 192 and 96, and the final activation and convolution take
    // 96.
    std::int64_t channels = config.decoder_dim;
    for (std::size_t i = 0; i < config.upsample_rates.size(); ++i) {
        const std::int64_t rate = config.upsample_rates[i];
        const std::int64_t half = channels / 2;
        const std::string prefix = "decoder.decoder." + std::to_string(i + 1) + ".block";
        t.add(prefix + ".0.alpha", {channels});
        t.add(prefix + ".0.beta", {channels});
        t.add(prefix + ".1.conv.weight", {channels, half, 2 * rate});  // transposed: [in, out, kernel]
        t.add(prefix + ".1.conv.bias", {half});
        // Positions 0 and 1 of a block are the activation and the transposed convolution, so the
        // three units sit at 2, 3 and 4.
        for (std::size_t k = 0; k < kResidualUnits; ++k) {
            const std::string unit = prefix + "." + std::to_string(k + 2);
            t.add(unit + ".act1.alpha", {half});
            t.add(unit + ".act1.beta", {half});
            t.conv1d(unit + ".conv1.conv", half, half, 7);
            t.add(unit + ".act2.alpha", {half});
            t.add(unit + ".act2.beta", {half});
            t.conv1d(unit + ".conv2.conv", half, half, 1);
        }
        channels = half;
    }
    t.add("decoder.decoder.5.alpha", {channels});
    t.add("decoder.decoder.5.beta", {channels});
    t.conv1d("decoder.decoder.6.conv", 1, channels, 7);
    return t;
}

}  // namespace engine::codecs
