#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/modules/vocoder/hift_vocoder_weights.h"

// The plain records of S3Gen: the architecture, the runtime options, where the tensors are found,
// the reference voice, and what the runtime returns and measures.

namespace engine::codecs::s3gen {

struct S3GenConfig {
    std::int64_t mel_channels = 80;
    std::int64_t vocab_size = 6561;
    std::int64_t encoder_dim = 512;
    std::int64_t encoder_heads = 8;
    std::int64_t encoder_linear_units = 2048;
    std::int64_t encoder_blocks = 6;
    std::int64_t encoder_up_blocks = 4;
    std::int32_t token_mel_ratio = 2;
    std::int64_t prelook_conv1_kernel = 4;
    std::int64_t prelook_conv2_kernel = 3;
    std::int64_t up_conv_kernel = 5;
    std::int64_t speaker_embedding_dim = 192;
    // 0: guided flow matching; 1: mean-flow decoder (extra time mixer, mean-flow loop).
    std::int32_t flow_mode = 0;
    std::int64_t decoder_channels = 256;
    std::int64_t decoder_heads = 8;
    std::int64_t decoder_head_dim = 64;
    std::int64_t decoder_ff_dim = 1024;
    std::int64_t decoder_in_channels = 320;
    std::int64_t time_embed_dim = 1024;
    std::int64_t decoder_mid_blocks = 12;
    std::int64_t decoder_blocks_per_stage = 4;
    modules::HiftVocoderConfig vocoder;

    S3GenConfig();
};

// Throws "Invalid S3Gen architecture configuration" unless every size the graphs rely on holds.
void validate_s3gen_config(const S3GenConfig& config);

struct S3GenRuntimeOptions {
    assets::TensorStorageType weight_type = assets::TensorStorageType::f32;
    // Keep the token-level graphs and the encoder runner between calls of the same token count.
    bool reuse_flow_graphs = false;
};

struct S3GenWeightBinding {
    std::string flow_prefix = "flow.";
    std::string vocoder_prefix = "mel2wav.";
    std::int64_t vocoder_weight_layout = 1;
};

struct S3GenConditioning {
    std::vector<std::int32_t> prompt_tokens;
    std::int64_t prompt_token_count = 0;
    // Frame-major: frame f, channel c at f * prompt_feature_channels + c.
    std::vector<float> prompt_features;
    std::int64_t prompt_feature_frames = 0;
    std::int64_t prompt_feature_channels = 0;
    std::vector<float> speaker_embedding;
    std::int64_t speaker_embedding_dim = 0;

    S3GenConditioning() = default;
    S3GenConditioning(const S3GenConditioning& other) = default;
    S3GenConditioning(S3GenConditioning&&) = default;
    S3GenConditioning& operator=(const S3GenConditioning&) = default;
    S3GenConditioning& operator=(S3GenConditioning&&) = default;
};

// Channel-major: channel c, frame f at c * frames + f; the prompt frames are not included.
struct S3GenMel {
    std::vector<float> mel;
    std::int64_t channels = 0;
    std::int64_t frames = 0;
};

struct S3GenInferenceOutputs {
    std::vector<float> waveform;
    std::int64_t waveform_samples = 0;
    std::vector<float> mel;
    std::int64_t mel_channels = 0;
    std::int64_t mel_frames = 0;
};

// What the decoder runner adds to, in milliseconds except the run count.
struct S3FlowDecoderRunTiming {
    std::int64_t runs = 0;
    double conditioning_upload_ms = 0.0;
    double time_embedding_ms = 0.0;
    double time_upload_ms = 0.0;
    double input_mask_upload_ms = 0.0;
    double compute_ms = 0.0;
    double output_read_ms = 0.0;
};

// Optional per-call timings; the caller zeroes it and the runtime writes what it measures.
struct S3GenTimingBreakdown {
    double token2mel_total_ms = 0.0;
    double embed_ms = 0.0;
    double encoder_ms = 0.0;
    double mu_ms = 0.0;
    double cfm_total_ms = 0.0;
    std::int64_t cfm_steps = 0;
    std::int64_t cfm_steps_run = 0;
    double noise_copy_ms = 0.0;
    double schedule_ms = 0.0;
    double batch_build_ms = 0.0;
    double runner_ms = 0.0;
    double host_update_ms = 0.0;
    S3FlowDecoderRunTiming decoder;
    double vocoder_ms = 0.0;
};

}  // namespace engine::codecs::s3gen
