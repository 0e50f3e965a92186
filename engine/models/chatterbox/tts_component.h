#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/codecs/s3gen/s3gen_runtime.h"
#include "engine/core/backend_device.h"
#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"
#include "engine/models/chatterbox/conditionals.h"
#include "engine/models/chatterbox/reference_audio_frontends.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/models/chatterbox/t3_inference_component.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "engine/models/chatterbox/voice_encoder.h"
#include "engine/runtime/audio_buffer.h"

// Voice-clone synthesis: one text in the voice of a reference recording, through T3 speech tokens and S3Gen, as 24 kHz
// mono audio whose first 20 ms are silent and whose next 20 ms fade in.

namespace engine::models::chatterbox {

// One session's synthesis settings; the session fills every field from the request options.
struct ChatterboxVoiceCloneConfig {
    float exaggeration = 0.5f;
    float guidance_scale = 0.5f;  // T3 classifier-free guidance
    float temperature = 0.8f;
    float repetition_penalty = 1.2f;
    float min_p = 0.05f;
    float top_p = 1.0f;
    float flow_guidance_scale = 0.7f;  // S3Gen guidance
    std::int64_t max_tokens = 384;
    std::uint32_t seed = 0;  // 0: T3 and S3Gen each draw a fresh seed
    std::string language = "en";
    bool do_sample = true;
    bool stop_on_eos = true;
};

// A text as T3 reads it.
struct ChatterboxEncodedText {
    std::string normalized_text;
    std::vector<std::int32_t> text_tokens;  // start id, encoded text, stop id
    bool multilingual = false;              // read by the multilingual T3
};

struct ChatterboxVoiceCloneOutputs {
    std::string normalized_text;
    std::vector<std::int32_t> text_tokens;    // start id, encoded text, stop id
    std::vector<std::int32_t> speech_tokens;  // as T3 generated them
    std::vector<std::int32_t> s3_tokens;      // what S3Gen received
    std::vector<float> waveform;              // 24 kHz mono
    std::int64_t num_samples = 0;
    std::vector<float> mel;  // channel-major
    std::int64_t mel_channels = 0;
    std::int64_t mel_frames = 0;

    // Milliseconds. prepare_ms is set by synthesize_voice_clone only; the six prepare_* stages are copied from the
    // conditionals.
    double prepare_ms = 0.0;
    double prepare_prompt_mel_ms = 0.0;
    double prepare_speaker_ms = 0.0;
    double prepare_s3gen_tokenizer_ms = 0.0;
    double prepare_s3gen_total_ms = 0.0;
    double prepare_voice_encoder_ms = 0.0;
    double prepare_t3_tokenizer_ms = 0.0;
    double t3_total_ms = 0.0;
    double t3_prefix_cache_build_ms = 0.0;
    double t3_decoder_cache_clone_ms = 0.0;
    double t3_prefill_runner_ms = 0.0;
    double t3_decode_runner_ms = 0.0;
    double t3_logits_ms = 0.0;
    double t3_sampling_ms = 0.0;
    double t3_next_embed_ms = 0.0;
    double s3gen_total_ms = 0.0;
    double token2mel_ms = 0.0;
    double vocoder_ms = 0.0;
    codecs::s3gen::S3GenTimingBreakdown s3gen_timing;

    // Back-end memory around the stages; only taken while trace or timing logging is on.
    core::BackendMemoryInfo memory;
};

// Start and end of speech in T3's speech vocabulary; S3Gen only knows the ids below the start.
inline constexpr std::int32_t kChatterboxStartOfSpeech = kT3StartSpeechToken;
inline constexpr std::int32_t kChatterboxEndOfSpeech = kT3StopSpeechToken;
// One speech token is 960 samples at 24 kHz.
inline constexpr std::int64_t kChatterboxSamplesPerSpeechToken = 960;

// The tokens after the first start-of-speech (from the beginning when there is none) and before the first end-of-speech
// after it, keeping only ids in [0, 6561).
std::vector<std::int32_t> filter_chatterbox_speech_tokens(const std::vector<std::int32_t>& speech_tokens);

// Multilingual T3 tends to run on past the text: the waveform is kept to (n - 1) x 960 samples for n speech tokens (n
// counted as 2 when below 2). A shorter waveform stays as it is.
void apply_chatterbox_multilingual_length_cap(ChatterboxVoiceCloneOutputs& outputs);

// Silences the first sample_rate / 50 samples and fades the next as many in with a raised cosine. Rates below 50 and
// empty lists are left alone.
void apply_s3_trim_fade(std::vector<float>& samples, std::int64_t sample_rate);

// The networks of a text-to-speech component that no language changes: the conditionals' three
// encoders and S3Gen. A component for another language is built around them.
struct ChatterboxTtsLanguageFreeParts {
    ChatterboxConditionalsComponent conditionals;
    codecs::s3gen::S3GenRuntime s3gen;
};

class ChatterboxTTSComponent {
public:
    // Throws "ChatterboxTtsComponent requires text tokenizer" for a null tokenizer. The context must outlive the
    // component.
    ChatterboxTTSComponent(std::shared_ptr<const T3InferenceWeights> t3_weights,
                           std::shared_ptr<const ChatterboxEnglishTokenizerModel> tokenizer,
                           VoiceEncoderComponent voice_encoder, S3TokenizerComponent s3_tokenizer,
                           components::CAMPPlusEncoderComponent campplus, codecs::s3gen::S3GenRuntime s3gen,
                           ChatterboxPromptPrepConfig prompt_prep_config, const core::ExecutionContext& context,
                           bool mem_saver);
    // The same around parts taken from a component of the same session.
    ChatterboxTTSComponent(std::shared_ptr<const T3InferenceWeights> t3_weights,
                           std::shared_ptr<const ChatterboxEnglishTokenizerModel> tokenizer,
                           ChatterboxTtsLanguageFreeParts parts, const core::ExecutionContext& context,
                           bool mem_saver);

    // Ends the component (its T3 weights go with it) and hands back its language-free parts.
    static ChatterboxTtsLanguageFreeParts take_language_free_parts(std::unique_ptr<ChatterboxTTSComponent> component);

    ChatterboxConditionalsOutputs prepare_voice_clone_conditionals(const runtime::AudioBuffer& reference_audio,
                                                                   const ChatterboxVoiceCloneConfig& config) const;
    ChatterboxVoiceCloneOutputs synthesize_voice_clone(const std::string& text,
                                                       const runtime::AudioBuffer& reference_audio,
                                                       const ChatterboxVoiceCloneConfig& config) const;
    ChatterboxVoiceCloneOutputs synthesize_voice_clone_with_conditionals(
        const std::string& text, const ChatterboxConditionalsOutputs& conditionals_outputs,
        const ChatterboxVoiceCloneConfig& config) const;
    // `text` as encode_text made it for config.language.
    ChatterboxVoiceCloneOutputs synthesize_voice_clone_with_conditionals(
        const ChatterboxEncodedText& text, const ChatterboxConditionalsOutputs& conditionals_outputs,
        const ChatterboxVoiceCloneConfig& config) const;

    // Normalises and encodes a text; a text with more tokens than T3 reads is refused here, before
    // any model runs (see require_t3_text_fits).
    ChatterboxEncodedText encode_text(const std::string& text, const std::string& language) const;

    const T3InferenceComponent& t3() const { return t3_; }
    const codecs::s3gen::S3GenRuntime& s3gen() const { return s3gen_; }
    bool mem_saver() const { return mem_saver_; }

private:
    ChatterboxVoiceCloneOutputs synthesize_voice_clone_impl(const ChatterboxEncodedText& text,
                                                            const ChatterboxConditionalsOutputs& conditionals_outputs,
                                                            const ChatterboxVoiceCloneConfig& config) const;

    T3InferenceComponent t3_;
    std::shared_ptr<const ChatterboxEnglishTokenizerModel> tokenizer_;
    ChatterboxConditionalsComponent conditionals_;
    codecs::s3gen::S3GenRuntime s3gen_;
    const core::ExecutionContext* context_;
    bool mem_saver_;
};

}  // namespace engine::models::chatterbox
