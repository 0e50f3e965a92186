/*
 * Turns a source recording into speech in the voice of a target recording. Caller audio is checked
 * first, then mixed to mono and resampled to the rate each stage takes. The target becomes an
 * embedded reference, either inside the two-recording convert or beforehand through
 * prepare_target, and that reference conditions S3Gen while it synthesizes from the source's
 * speech tokens. Both convert overloads end in the same token and synthesis path, which also
 * gathers the stage timings. With mem_saver set, S3Gen's graphs are released after each successful
 * conversion.
 */
#include "engine/models/chatterbox/vc_component.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/audio/mono_conversion.h"
#include "engine/debug/trace_log.h"
#include "engine/models/chatterbox/tts_component.h"
#include "engine/options/invalid_request_error.h"

namespace engine::models::chatterbox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kSourceRate = 16000;
constexpr std::int32_t kTargetRate = 24000;

// The steady clock never runs backwards, so an interval cannot come out negative; the double keeps
// fractions, so 1500 microseconds give 1.5.
double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Throws at the first check that fails, with role naming the buffer in the message.
void validate_audio(const runtime::AudioBuffer& audio, const char* role) {
    // The audio is the caller's.
    const auto fail = [role](const char* text) {
        throw runtime::InvalidRequestError(std::string("Chatterbox VC ") + role + text);
    };
    if (audio.sample_rate < 1) fail(" audio sample rate must be positive");
    if (audio.channels < 1) fail(" audio channel count must be positive");
    if (audio.samples.empty()) fail(" audio must not be empty");
    // The channel check above must come first, since a count of zero would make this remainder
    // undefined. Five samples in two channels leave 1 and are refused, because the last frame
    // would be incomplete.
    if (audio.samples.size() % static_cast<std::size_t>(audio.channels) != 0) {
        fail(" audio samples must be divisible by channels");
    }
}

// The caller has validated the buffer.
runtime::AudioBuffer mono_at(const runtime::AudioBuffer& audio, std::int32_t rate) {
    return {rate, 1,
            audio::convert_interleaved_audio_to_mono_linear_resampled(audio.samples, audio.sample_rate, audio.channels,
                                                                      rate)};
}

// Only reads the reference, so one prepared target can serve several conversions.
codecs::s3gen::S3GenConditioning s3gen_conditioning(const EmbedReferenceOutputs& reference) {
    codecs::s3gen::S3GenConditioning out;
    out.prompt_tokens = reference.prompt_tokens;
    out.prompt_token_count = reference.prompt_token_count;
    out.prompt_features = reference.prompt_features;
    out.prompt_feature_frames = reference.prompt_feature_frames;
    out.prompt_feature_channels = reference.prompt_feature_mels;
    out.speaker_embedding = reference.speaker_embedding;
    out.speaker_embedding_dim = reference.speaker_embedding_size;
    return out;
}

}  // namespace

runtime::AudioBuffer load_chatterbox_vc_audio_mono(const std::filesystem::path& path, std::int32_t sample_rate,
                                                   const audio::WavDurationLimit& limit) {
    return {sample_rate, 1, audio::convert_wav_to_mono_linear_resampled(audio::read_wav_f32(path, limit), sample_rate)};
}

runtime::AudioBuffer normalize_chatterbox_vc_audio_mono(const runtime::AudioBuffer& audio, std::int32_t sample_rate) {
    validate_audio(audio, "input");
    return mono_at(audio, sample_rate);
}

ChatterboxVCComponent::ChatterboxVCComponent(S3TokenizerComponent s3_tokenizer,
                                             components::CAMPPlusEncoderComponent campplus,
                                             codecs::s3gen::S3GenRuntime s3gen, ChatterboxPromptPrepConfig prompt_prep,
                                             bool mem_saver)
    : s3_tokenizer_(std::move(s3_tokenizer)),
      campplus_(std::move(campplus)),
      s3gen_(std::move(s3gen)),
      prompt_prep_(prompt_prep),
      mem_saver_(mem_saver) {}

void ChatterboxVCComponent::validate(const runtime::AudioBuffer& source,
                                     const ChatterboxVoiceConversionConfig& config) {
    if (config.num_inference_steps < 1) {
        throw runtime::InvalidRequestError("Chatterbox VC num_inference_steps must be positive");
    }
    // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, whereas a
    // plain "< 0" test would let it through.
    if (!(config.flow_guidance_scale >= 0.0f))
        throw runtime::InvalidRequestError("Chatterbox VC s3gen_cfg_rate must be non-negative");
    validate_audio(source, "source");
}

EmbedReferenceOutputs ChatterboxVCComponent::prepare_target(const runtime::AudioBuffer& target) const {
    validate_audio(target, "target");
    runtime::AudioBuffer target_24k = mono_at(target, kTargetRate);
    const std::int64_t limit = prompt_prep_.decoder_condition_samples;
    // A limit of zero or less means no cut; without the first test, zero would empty the buffer.
    // With a limit of 48000, a three-second target of 72000 samples keeps its first two seconds,
    // and a shorter one stays whole.
    if (limit >= 1 && static_cast<std::size_t>(limit) < target_24k.samples.size()) {
        target_24k.samples.resize(static_cast<std::size_t>(limit));
    }
    // Resampled from the cut 24 kHz audio, not from the original target, so that both versions
    // cover the same stretch of the recording.
    const runtime::AudioBuffer target_16k = mono_at(target_24k, kSourceRate);
    return s3_tokenizer_.embed_reference_from_wavs(campplus_, target_24k, target_16k);
}

ChatterboxVoiceConversionOutputs ChatterboxVCComponent::convert(const runtime::AudioBuffer& source,
                                                                const runtime::AudioBuffer& target,
                                                                const ChatterboxVoiceConversionConfig& config) const {
    // The overload called below validates again, but checking here makes a bad source or
    // configuration fail before the target is embedded.
    validate(source, config);
    const Clock::time_point start = Clock::now();
    const EmbedReferenceOutputs reference = prepare_target(target);
    const double target_ref_ms = elapsed_ms(start);
    ChatterboxVoiceConversionOutputs out = convert(source, reference, config);
    // Set after the call because the other overload starts from a fresh result and leaves this
    // field at 0.
    out.target_ref_ms = target_ref_ms;
    debug::timing_log_scalar("chatterbox.vc.target_ref_ms", target_ref_ms);
    return out;
}

ChatterboxVoiceConversionOutputs ChatterboxVCComponent::convert(const runtime::AudioBuffer& source,
                                                                const EmbedReferenceOutputs& reference,
                                                                const ChatterboxVoiceConversionConfig& config) const {
    validate(source, config);
    const runtime::AudioBuffer source_16k = mono_at(source, kSourceRate);

    ChatterboxVoiceConversionOutputs out;
    // Started after the resampling, so source_tokenizer_ms covers tokenization alone.
    Clock::time_point start = Clock::now();
    S3TokenCodes tokens = s3_tokenizer_.tokenize(source_16k);
    out.source_tokenizer_ms = elapsed_ms(start);
    out.source_tokens = std::move(tokens.codes);
    out.num_source_tokens = tokens.count;

    start = Clock::now();
    // The one configured seed goes into both seed arguments. S3Gen writes its breakdown straight
    // into out.s3gen_timing, from which the two stage times below are copied.
    codecs::s3gen::S3GenInferenceOutputs synthesized = s3gen_.synthesize(
        s3gen_conditioning(reference), out.source_tokens, out.num_source_tokens, config.num_inference_steps,
        config.flow_guidance_scale, true, {}, config.seed, config.seed, &out.s3gen_timing);
    out.s3gen_total_ms = elapsed_ms(start);
    out.token2mel_ms = out.s3gen_timing.token2mel_total_ms;
    out.vocoder_ms = out.s3gen_timing.vocoder_ms;
    out.waveform = std::move(synthesized.waveform);
    // Edits the waveform in place, after s3gen_total_ms was taken, so the fade is not part of that
    // time.
    apply_s3_trim_fade(out.waveform, kTargetRate);
    out.num_samples = synthesized.waveform_samples;
    if (mem_saver_) {
        s3gen_.release_flow_graphs();
        s3gen_.release_vocoder_graphs();
    }

    debug::timing_log_scalar("chatterbox.vc.source_tokenizer_ms", out.source_tokenizer_ms);
    debug::timing_log_scalar("chatterbox.vc.s3gen.total_ms", out.s3gen_total_ms);
    debug::timing_log_scalar("chatterbox.vc.s3gen.token2mel.total_ms", out.token2mel_ms);
    debug::timing_log_scalar("chatterbox.vc.s3gen.vocoder_ms", out.vocoder_ms);
    debug::trace_log_scalar("chatterbox.vc.source_speech_tokens", out.num_source_tokens);
    return out;
}

}  // namespace engine::models::chatterbox
