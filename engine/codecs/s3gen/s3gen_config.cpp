/*
 * Fills in the vocoder defaults of a fresh configuration and rejects an architecture whose sizes
 * do not fit together, so that a bad one stops before weights are loaded with it.
 */
#include "engine/codecs/s3gen/s3gen_config.h"

#include <stdexcept>

namespace engine::codecs::s3gen {

S3GenConfig::S3GenConfig() : vocoder(modules::hift_s3gen_default_config()) {
    vocoder.sine_amplitude = 0.1f;
    vocoder.noise_std = 0.003f;
    vocoder.voiced_threshold = 10.0f;
    vocoder.lrelu_slope = 0.1f;
    vocoder.audio_limit = 0.99f;
    vocoder.conv_pre_kernel_size = 7;
    vocoder.causal = false;
}

void validate_s3gen_config(const S3GenConfig& c) {
    // The tests run left to right, so zero encoder heads fails before the modulo could divide by
    // it; 512 channels over 8 heads pass. Block counts may be zero. The last test ties the flow's
    // mel to the vocoder's input.
    const bool valid = c.encoder_heads >= 1 && c.encoder_dim >= 1 && c.encoder_dim % c.encoder_heads == 0 &&
                       c.encoder_dim % 2 == 0 && c.vocab_size >= 1 && c.speaker_embedding_dim >= 1 &&
                       c.encoder_linear_units >= 1 && c.prelook_conv1_kernel >= 1 && c.prelook_conv2_kernel >= 1 &&
                       c.up_conv_kernel >= 1 && c.encoder_blocks >= 0 && c.encoder_up_blocks >= 0 &&
                       c.decoder_channels >= 1 && c.decoder_heads >= 1 && c.decoder_head_dim >= 1 &&
                       c.decoder_ff_dim >= 1 && c.token_mel_ratio >= 1 && c.decoder_in_channels >= 4 &&
                       c.decoder_in_channels % 2 == 0 && c.time_embed_dim >= 1 && c.decoder_mid_blocks >= 0 &&
                       c.decoder_blocks_per_stage >= 0 && c.mel_channels >= 1 &&
                       c.mel_channels == c.vocoder.num_mels;
    if (!valid) throw std::runtime_error("Invalid S3Gen architecture configuration");
}

}  // namespace engine::codecs::s3gen
