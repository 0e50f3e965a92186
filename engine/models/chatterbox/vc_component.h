#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/audio/wav_reader.h"
#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/codecs/s3gen/s3gen_runtime.h"
#include "engine/models/chatterbox/conditionals.h"
#include "engine/models/chatterbox/reference_audio_frontends.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/runtime/audio_buffer.h"

// Voice conversion: the S3 speech tokens of a source recording spoken by S3Gen in the voice of a target recording, as
// 24 kHz mono audio. No text and no T3.

namespace engine::models::chatterbox {

struct ChatterboxVoiceConversionConfig {
    // S3Gen guidance (the "s3gen_cfg_rate" of the request options and of the messages).
    float flow_guidance_scale = 0.7f;
    std::int64_t num_inference_steps = 10;
    std::uint32_t seed = 0;  // 0: S3Gen draws a fresh seed
};

struct ChatterboxVoiceConversionOutputs {
    std::vector<std::int32_t> source_tokens;
    std::int64_t num_source_tokens = 0;
    std::vector<float> waveform;  // 24 kHz mono
    std::int64_t num_samples = 0;
    // Milliseconds; target_ref_ms only from the two-recording convert.
    double target_ref_ms = 0.0;
    double source_tokenizer_ms = 0.0;
    double s3gen_total_ms = 0.0;
    double token2mel_ms = 0.0;
    double vocoder_ms = 0.0;
    codecs::s3gen::S3GenTimingBreakdown s3gen_timing;
};

// A WAV file as mono, linearly resampled to `sample_rate`; the reader's errors pass through. A
// recording longer than `limit` is refused from its header, before its samples are read.
runtime::AudioBuffer load_chatterbox_vc_audio_mono(const std::filesystem::path& path, std::int32_t sample_rate,
                                                   const audio::WavDurationLimit& limit);
// Checks the buffer (role "input"), then mixes to mono and resamples linearly to `sample_rate`.
runtime::AudioBuffer normalize_chatterbox_vc_audio_mono(const runtime::AudioBuffer& audio, std::int32_t sample_rate);

class ChatterboxVCComponent {
public:
    ChatterboxVCComponent(S3TokenizerComponent s3_tokenizer, components::CAMPPlusEncoderComponent campplus,
                          codecs::s3gen::S3GenRuntime s3gen, ChatterboxPromptPrepConfig prompt_prep, bool mem_saver);

    // The configuration first, then the source audio, each with its "Chatterbox VC ..." message. Needs no model, so it
    // is callable without a component as well.
    static void validate(const runtime::AudioBuffer& source, const ChatterboxVoiceConversionConfig& config);

    // The target at 24 kHz mono, cut to the decoder condition samples, as S3Gen's reference.
    EmbedReferenceOutputs prepare_target(const runtime::AudioBuffer& target) const;

    ChatterboxVoiceConversionOutputs convert(const runtime::AudioBuffer& source, const runtime::AudioBuffer& target,
                                             const ChatterboxVoiceConversionConfig& config) const;
    ChatterboxVoiceConversionOutputs convert(const runtime::AudioBuffer& source, const EmbedReferenceOutputs& reference,
                                             const ChatterboxVoiceConversionConfig& config) const;

    const codecs::s3gen::S3GenRuntime& s3gen() const { return s3gen_; }
    const ChatterboxPromptPrepConfig& prompt_prep() const { return prompt_prep_; }
    bool mem_saver() const { return mem_saver_; }

private:
    S3TokenizerComponent s3_tokenizer_;
    components::CAMPPlusEncoderComponent campplus_;
    codecs::s3gen::S3GenRuntime s3gen_;
    ChatterboxPromptPrepConfig prompt_prep_;
    bool mem_saver_;
};

}  // namespace engine::models::chatterbox
