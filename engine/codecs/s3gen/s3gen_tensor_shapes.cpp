/*
 * Lists the tensor names and shapes expected for a given configuration, without reading any
 * weights. s3gen_tensor_shapes fills one table in the order flow encoder, decoder estimator,
 * vocoder, and the helpers add the blocks that repeat under a changing name prefix. Layer sizes
 * are passed output first, then input, so swapping the two asks for a transposed weight.
 */
#include "engine/codecs/s3gen/s3gen_tensor_shapes.h"

#include <string>

#include "engine/modules/vocoder/hift_vocoder_tensor_shapes.h"

namespace engine::codecs::s3gen {
namespace {

void encoder_layer(assets::ExpectedTensorShapes& t, const std::string& q, const S3GenConfig& c) {
    const std::int64_t d = c.encoder_dim;
    t.layer_norm(q + ".norm_mha", d);
    for (const char* projection : {".self_attn.linear_q", ".self_attn.linear_k", ".self_attn.linear_v",
                                   ".self_attn.linear_out"}) {
        t.linear(q + projection, d, d);
    }
    t.linear(q + ".self_attn.linear_pos", d, d, false);
    // One bias row per head, so encoder_dim must be a multiple of encoder_heads: 512 over 8 heads
    // gives 8 x 64.
    t.add(q + ".self_attn.pos_bias_u", {c.encoder_heads, d / c.encoder_heads});
    t.add(q + ".self_attn.pos_bias_v", {c.encoder_heads, d / c.encoder_heads});
    t.layer_norm(q + ".norm_ff", d);
    t.linear(q + ".feed_forward.w_1", c.encoder_linear_units, d);
    t.linear(q + ".feed_forward.w_2", d, c.encoder_linear_units);
}

// The 0 and 2 are part of the tensor names, so the gap between them must stay.
void causal_block(assets::ExpectedTensorShapes& t, const std::string& p, std::int64_t in, std::int64_t out) {
    t.conv1d(p + ".block.0", out, in, 3);
    t.layer_norm(p + ".block.2", out);
}

void resnet_block(assets::ExpectedTensorShapes& t, const std::string& p, std::int64_t in, std::int64_t out,
                  const S3GenConfig& c) {
    t.linear(p + ".mlp", out, c.time_embed_dim);
    causal_block(t, p + ".block1", in, out);
    causal_block(t, p + ".block2", out, out);
    // Expected even where in equals out, as in the mid blocks.
    t.conv1d(p + ".res_conv", out, in, 1);
}

void transformers(assets::ExpectedTensorShapes& t, const std::string& p, const S3GenConfig& c) {
    const std::int64_t d = c.decoder_channels;
    // The attention width need not equal the channel count: 8 heads of 64 give 512 on 256
    // channels, which is why to_out maps inner back to d.
    const std::int64_t inner = c.decoder_heads * c.decoder_head_dim;
    for (std::int64_t i = 0; i < c.decoder_blocks_per_stage; ++i) {
        // The prefix already ends in a dot, so "mid_blocks.0.1." becomes "mid_blocks.0.1.0" for
        // the first block.
        const std::string b = p + std::to_string(i);
        t.layer_norm(b + ".norm1", d);
        t.linear(b + ".attn1.to_q", inner, d, false);
        t.linear(b + ".attn1.to_k", inner, d, false);
        t.linear(b + ".attn1.to_v", inner, d, false);
        t.linear(b + ".attn1.to_out.0", d, inner);
        t.layer_norm(b + ".norm3", d);
        t.linear(b + ".ff.net.0.proj", c.decoder_ff_dim, d);
        t.linear(b + ".ff.net.2", d, c.decoder_ff_dim);
    }
}

void stage_block(assets::ExpectedTensorShapes& t, const std::string& p, std::int64_t in, const S3GenConfig& c) {
    resnet_block(t, p + ".0", in, c.decoder_channels, c);
    transformers(t, p + ".1.", c);
    t.conv1d(p + ".2", c.decoder_channels, c.decoder_channels, 3);
}

}  // namespace

assets::ExpectedTensorShapes s3gen_tensor_shapes(const S3GenConfig& c, const S3GenWeightBinding& binding) {
    assets::ExpectedTensorShapes t;
    const std::string& f = binding.flow_prefix;
    const std::int64_t d = c.encoder_dim;
    t.add(f + "input_embedding.weight", {c.vocab_size, d});
    t.linear(f + "spk_embed_affine_layer", c.mel_channels, c.speaker_embedding_dim);
    t.linear(f + "encoder_proj", c.mel_channels, d);
    t.linear(f + "encoder.embed.out.0", d, d);
    t.layer_norm(f + "encoder.embed.out.1", d);
    t.conv1d(f + "encoder.pre_lookahead_layer.conv1", d, d, c.prelook_conv1_kernel);
    t.conv1d(f + "encoder.pre_lookahead_layer.conv2", d, d, c.prelook_conv2_kernel);
    for (std::int64_t i = 0; i < c.encoder_blocks; ++i) encoder_layer(t, f + "encoder.encoders." + std::to_string(i), c);
    t.conv1d(f + "encoder.up_layer.conv", d, d, c.up_conv_kernel);
    t.linear(f + "encoder.up_embed.out.0", d, d);
    t.layer_norm(f + "encoder.up_embed.out.1", d);
    for (std::int64_t i = 0; i < c.encoder_up_blocks; ++i) {
        encoder_layer(t, f + "encoder.up_encoders." + std::to_string(i), c);
    }
    t.layer_norm(f + "encoder.after_norm", d);

    const std::string e = f + "decoder.estimator.";
    const std::int64_t channels = c.decoder_channels;
    t.linear(e + "time_mlp.linear_1", c.time_embed_dim, c.decoder_in_channels);
    t.linear(e + "time_mlp.linear_2", c.time_embed_dim, c.time_embed_dim);
    // x, mu, the speaker vector and cond enter stacked by channel, so 80 mel channels make 320.
    stage_block(t, e + "down_blocks.0", 4 * c.mel_channels, c);
    for (std::int64_t m = 0; m < c.decoder_mid_blocks; ++m) {
        const std::string p = e + "mid_blocks." + std::to_string(m);
        resnet_block(t, p + ".0", channels, channels, c);
        transformers(t, p + ".1.", c);
    }
    // Twice the channels, since the skip from the down stage is joined to the mid output: 256
    // becomes 512.
    stage_block(t, e + "up_blocks.0", 2 * channels, c);
    causal_block(t, e + "final_block", channels, channels);
    t.conv1d(e + "final_proj", c.mel_channels, channels, 1);
    // The mixer folds two time embeddings into one, 2048 values to 1024 for an embedding of 1024;
    // in other modes the tensor is not listed.
    if (c.flow_mode == 1) t.linear(e + "time_embed_mixer", c.time_embed_dim, 2 * c.time_embed_dim, false);

    // Work on a copy, as the name prefix comes from the binding and replaces the one in the
    // configuration.
    modules::HiftVocoderConfig vocoder = c.vocoder;
    vocoder.prefix = binding.vocoder_prefix;
    t.append(modules::hift_vocoder_tensor_shapes(vocoder));
    return t;
}

}  // namespace engine::codecs::s3gen
