/*
 * Lays out the flow network's tensors by composing small layer helpers into encoder layers and
 * decoder stages, then adds the vocoder's tensors to the same builder and writes one file. The
 * configuration alone decides names and shapes, while the seed decides values. A helper that
 * prefixes every name carries the flow part, and the vocoder part is delegated to its own writer
 * with an adjusted copy of its configuration.
 */
#include "tests/support/model_writers/s3gen_model_writer.h"

#include <cmath>
#include <string>

#include "tests/support/model_writers/hift_model_writer.h"

namespace model_writers {
namespace {

using engine::codecs::s3gen::S3GenConfig;

// Composite helpers such as the resnet and stage blocks call the primitive ones, so the prefix is
// joined on in the primitives alone. Composites must pass names without it, or it would appear
// twice. The builder is held by reference and has to outlive this object.
class FlowTensorWriter {
public:
    FlowTensorWriter(TensorFileBuilder& builder, std::string prefix) : builder_(builder), prefix_(std::move(prefix)) {}

    void linear(const std::string& name, std::int64_t out, std::int64_t in, bool bias = true) {
        // Scaling by 1/√in keeps the size of a layer's output roughly independent of its width: 64
        // inputs give ±0.125.
        builder_.add_random(prefix_ + name + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        if (bias) builder_.add_random(prefix_ + name + ".bias", {out}, 0.05f);
    }

    void conv(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel) {
        // The fan-in of a kernel counts every input it sums over, so 32 channels with kernel 3
        // give 96 inputs and a range of about ±0.102.
        builder_.add_random(prefix_ + name + ".weight", {out, in, kernel},
                            1.0f / std::sqrt(static_cast<float>(in * kernel)));
        builder_.add_random(prefix_ + name + ".bias", {out}, 0.05f);
    }

    void norm(const std::string& name, std::int64_t dim) {
        // Scales stay near 1 and away from 0, so a normalised channel is neither silenced nor
        // blown up.
        builder_.add_random_between(prefix_ + name + ".weight", {dim}, 0.8f, 1.2f);
        builder_.add_random(prefix_ + name + ".bias", {dim}, 0.05f);
    }

    void raw(const std::string& name, const std::vector<std::int64_t>& dims, float scale) {
        builder_.add_random(prefix_ + name, dims, scale);
    }

    void encoder_layer(const std::string& q, const S3GenConfig& c) {
        const std::int64_t d = c.encoder_dim;
        norm(q + ".norm_mha", d);
        linear(q + ".self_attn.linear_q", d, d);
        linear(q + ".self_attn.linear_k", d, d);
        linear(q + ".self_attn.linear_v", d, d);
        linear(q + ".self_attn.linear_out", d, d);
        linear(q + ".self_attn.linear_pos", d, d, false);
        // One row per head, with the width split evenly between heads. encoder_heads must divide
        // encoder_dim, as the integer division would otherwise drop the remainder; 32 over 2 heads
        // gives {2, 16}.
        raw(q + ".self_attn.pos_bias_u", {c.encoder_heads, d / c.encoder_heads}, 0.1f);
        raw(q + ".self_attn.pos_bias_v", {c.encoder_heads, d / c.encoder_heads}, 0.1f);
        norm(q + ".norm_ff", d);
        linear(q + ".feed_forward.w_1", c.encoder_linear_units, d);
        linear(q + ".feed_forward.w_2", d, c.encoder_linear_units);
    }

    void causal_block(const std::string& p, std::int64_t in, std::int64_t out) {
        // The indices 0 and 2 are part of the tensor names, and the norm's width follows the
        // convolution's output, not its input.
        conv(p + ".block.0", out, in, 3);
        norm(p + ".block.2", out);
    }

    void resnet_block(const std::string& p, std::int64_t in, std::int64_t out, const S3GenConfig& c) {
        // Projects the time embedding to the block's output width, which is also the width between
        // block1 and block2.
        linear(p + ".mlp", out, c.time_embed_dim);
        causal_block(p + ".block1", in, out);
        causal_block(p + ".block2", out, out);
        // Written even when in equals out, as in the mid blocks, so a reader can expect it in each
        // resnet block.
        conv(p + ".res_conv", out, in, 1);
    }

    // p must already end in a dot because the block index is appended directly: "mid_blocks.0.1."
    // becomes "mid_blocks.0.1.0".
    void transformers(const std::string& p, const S3GenConfig& c) {
        const std::int64_t d = c.decoder_channels;
        // Attention works at heads times head_dim, which may differ from the channel width;
        // to_out.0 maps it back. In the tiny configuration both are 32, so swapped dims there
        // would not show up in the shapes.
        const std::int64_t inner = c.decoder_heads * c.decoder_head_dim;
        for (std::int64_t i = 0; i < c.decoder_blocks_per_stage; ++i) {
            const std::string b = p + std::to_string(i);
            norm(b + ".norm1", d);
            linear(b + ".attn1.to_q", inner, d, false);
            linear(b + ".attn1.to_k", inner, d, false);
            linear(b + ".attn1.to_v", inner, d, false);
            linear(b + ".attn1.to_out.0", d, inner);
            norm(b + ".norm3", d);
            linear(b + ".ff.net.0.proj", c.decoder_ff_dim, d);
            linear(b + ".ff.net.2", d, c.decoder_ff_dim);
        }
    }

    // Only the resnet sees the stage's input width. It brings the data to decoder_channels, which
    // the transformers and the closing convolution then keep.
    void stage_block(const std::string& p, std::int64_t in, const S3GenConfig& c) {
        resnet_block(p + ".0", in, c.decoder_channels, c);
        transformers(p + ".1.", c);
        conv(p + ".2", c.decoder_channels, c.decoder_channels, 3);
    }

private:
    TensorFileBuilder& builder_;
    std::string prefix_;
};

}  // namespace

// Fields not set here, such as mel_channels and the convolution kernel sizes, keep the defaults of
// S3GenConfig, and the flow writer below reads them too.
S3GenConfig tiny_s3gen_config(std::int32_t flow_mode) {
    S3GenConfig c;
    c.vocab_size = 64;
    c.encoder_dim = 32;
    c.encoder_heads = 2;
    c.encoder_linear_units = 64;
    c.encoder_blocks = 1;
    c.encoder_up_blocks = 1;
    c.speaker_embedding_dim = 24;
    c.flow_mode = flow_mode;
    c.decoder_channels = 32;
    c.decoder_heads = 2;
    c.decoder_head_dim = 16;
    c.decoder_ff_dim = 64;
    c.decoder_in_channels = 32;
    c.time_embed_dim = 64;
    c.decoder_mid_blocks = 1;
    c.decoder_blocks_per_stage = 1;
    c.vocoder = tiny_hift_s3gen_config(32);
    return c;
}

void add_s3gen_flow_tensors(TensorFileBuilder& builder, const S3GenConfig& c, const std::string& prefix) {
    FlowTensorWriter w(builder, prefix);
    const std::int64_t d = c.encoder_dim;
    w.raw("input_embedding.weight", {c.vocab_size, d}, 1.0f);
    w.linear("spk_embed_affine_layer", c.mel_channels, c.speaker_embedding_dim);
    w.linear("encoder_proj", c.mel_channels, d);
    w.linear("encoder.embed.out.0", d, d);
    w.norm("encoder.embed.out.1", d);
    w.conv("encoder.pre_lookahead_layer.conv1", d, d, c.prelook_conv1_kernel);
    w.conv("encoder.pre_lookahead_layer.conv2", d, d, c.prelook_conv2_kernel);
    for (std::int64_t i = 0; i < c.encoder_blocks; ++i) w.encoder_layer("encoder.encoders." + std::to_string(i), c);
    w.conv("encoder.up_layer.conv", d, d, c.up_conv_kernel);
    w.linear("encoder.up_embed.out.0", d, d);
    w.norm("encoder.up_embed.out.1", d);
    for (std::int64_t i = 0; i < c.encoder_up_blocks; ++i) {
        w.encoder_layer("encoder.up_encoders." + std::to_string(i), c);
    }
    w.norm("encoder.after_norm", d);

    const std::string e = "decoder.estimator.";
    const std::int64_t channels = c.decoder_channels;
    w.linear(e + "time_mlp.linear_1", c.time_embed_dim, c.decoder_in_channels);
    w.linear(e + "time_mlp.linear_2", c.time_embed_dim, c.time_embed_dim);
    // The two stages differ in input width alone: four mel widths going down and twice the decoder
    // channels going up.
    w.stage_block(e + "down_blocks.0", 4 * c.mel_channels, c);
    for (std::int64_t m = 0; m < c.decoder_mid_blocks; ++m) {
        const std::string p = e + "mid_blocks." + std::to_string(m);
        w.resnet_block(p + ".0", channels, channels, c);
        w.transformers(p + ".1.", c);
    }
    w.stage_block(e + "up_blocks.0", 2 * channels, c);
    w.causal_block(e + "final_block", channels, channels);
    w.conv(e + "final_proj", c.mel_channels, channels, 1);
    // The one tensor that depends on the mode, so the two modes agree in all other flow names and
    // shapes. It maps two time embeddings' width to one, {64, 128} in the tiny configuration,
    // without a bias.
    if (c.flow_mode == 1) w.linear(e + "time_embed_mixer", c.time_embed_dim, 2 * c.time_embed_dim, false);
}

void write_s3gen_weights(const std::filesystem::path& path, const S3GenConfig& config, std::uint64_t seed) {
    TensorFileBuilder builder(seed);
    add_s3gen_flow_tensors(builder, config, "flow.");
    // Works on a copy so the caller's configuration keeps its own prefix and weight format. Both
    // values must be set before the vocoder's tensors are added, since they are passed in with it.
    engine::modules::HiftVocoderConfig vocoder = config.vocoder;
    vocoder.prefix = "mel2wav.";
    vocoder.weight_format = 1;
    add_hift_vocoder_tensors(builder, vocoder);
    builder.write(path);
}

}  // namespace model_writers
