/*
 * Turns one reference recording into the two sets of conditionals used for cloning, one for S3Gen
 * and one for T3. The audio is mixed to mono, brought to the decoder rate and from there to the
 * encoder rate, then cut to a separate length for each use. The S3Gen set takes its mel, speaker
 * embedding and tokens from the same cut; the T3 set takes its tokens from a cut of its own and
 * its embedding from the uncut audio. A helper at the end draws random seeds.
 */
#include "engine/models/chatterbox/conditionals.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <utility>

#include "engine/audio/channel_layout.h"
#include "engine/debug/trace_log.h"

namespace engine::models::chatterbox {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Audio already at the wanted rate comes back as an unchanged copy, so no resampling filter
// touches it.
runtime::AudioBuffer resample_mono_audio(const runtime::AudioBuffer& buffer, std::int64_t rate) {
    if (buffer.channels != 1) throw std::runtime_error("resample_mono_audio expects mono audio");
    if (buffer.sample_rate == rate) return buffer;
    return {static_cast<std::int32_t>(rate), 1,
            components::resample_component_mono(buffer.samples, buffer.sample_rate, static_cast<int>(rate))};
}

// The first `limit` samples when 1 ≤ limit < the sample count, else the whole buffer.
runtime::AudioBuffer truncated(const runtime::AudioBuffer& buffer, std::int64_t limit) {
    runtime::AudioBuffer out = buffer;
    if (limit >= 1 && static_cast<std::size_t>(limit) < out.samples.size()) {
        out.samples.resize(static_cast<std::size_t>(limit));
    }
    return out;
}

}  // namespace

// Works on copies and leaves the caller's recording untouched. Exaggeration reaches only the T3
// set; everything for S3Gen depends on the audio and the configuration alone.
ChatterboxConditionalsOutputs ChatterboxConditionalsComponent::prepare(const runtime::AudioBuffer& reference,
                                                                       float exaggeration) const {
    runtime::AudioBuffer mono = reference;
    if (reference.channels != 1) {
        mono = {reference.sample_rate, 1,
                audio::mixdown_interleaved_to_mono_average(reference.samples, reference.channels,
                                                           audio::MonoMixAccumulation::float_sum)};
    }
    const runtime::AudioBuffer ref24 = resample_mono_audio(mono, config_.decoder_sample_rate);
    // The 16 kHz reference is made from the 24 kHz one, as the reference pipeline does.
    const runtime::AudioBuffer ref16 = resample_mono_audio(ref24, config_.encoder_sample_rate);
    const runtime::AudioBuffer s3gen24 = truncated(ref24, config_.decoder_condition_samples);
    // Made from the cut decoder-rate audio and not from ref16, so that the speaker embedding and
    // the tokens cover the same stretch as the mel. It also uses a different resampler from the
    // one behind ref16.
    const runtime::AudioBuffer s3gen16{
        static_cast<std::int32_t>(config_.encoder_sample_rate), 1,
        components::resample_component_torchaudio_hann_mono(s3gen24.samples, ref24.sample_rate,
                                                            static_cast<int>(config_.encoder_sample_rate))};
    const runtime::AudioBuffer t3_16 = truncated(ref16, config_.encoder_condition_samples);

    ChatterboxConditionalsOutputs out;
    // Starts after mixing and resampling, so s3gen_total_ms covers the mel, the embedding, the
    // tokens and their packing, but neither the audio preparation nor the T3 work further down.
    const Clock::time_point total_start = Clock::now();
    Clock::time_point start = Clock::now();
    const components::PromptMel mel = components::compute_s3_prompt_mel(s3gen24);
    out.prompt_mel_ms = elapsed_ms(start);
    start = Clock::now();
    components::SpeakerEmbedding speaker = campplus_.embed_from_audio(s3gen16);
    out.speaker_ms = elapsed_ms(start);
    start = Clock::now();
    S3TokenCodes tokens = tokenizer_.tokenize(s3gen16);
    out.s3gen_tokenizer_ms = elapsed_ms(start);
    components::align_prompt_tokens(tokens, mel.frames);  // the mel is never cut

    codecs::s3gen::S3GenConditioning& gen = out.s3gen;
    // Must follow align_prompt_tokens, which still needs the codes. The move empties only the
    // vector; the count beside it remains valid for the next line.
    gen.prompt_tokens = std::move(tokens.codes);
    gen.prompt_token_count = tokens.count;
    gen.prompt_features = components::transpose_to_frame_major(mel.values, mel.mels, mel.frames);
    gen.prompt_feature_frames = mel.frames;
    gen.prompt_feature_channels = mel.mels;
    gen.speaker_embedding = std::move(speaker.values);
    gen.speaker_embedding_dim = speaker.size;
    out.s3gen_total_ms = elapsed_ms(total_start);
    debug::timing_log_scalar("chatterbox.voice_clone.prepare.gen.total_ms", out.s3gen_total_ms);
    debug::timing_log_scalar("chatterbox.voice_clone.prepare.gen.prompt_mel_ms", out.prompt_mel_ms);
    debug::timing_log_scalar("chatterbox.voice_clone.prepare.gen.speaker_ms", out.speaker_ms);
    debug::timing_log_scalar("chatterbox.voice_clone.prepare.gen.tokenizer_ms", out.s3gen_tokenizer_ms);

    start = Clock::now();
    // Hears the whole ref16; the cut t3_16 serves only the prompt tokens.
    std::vector<float> embedding = voice_encoder_.embed_utterance_from_audio(ref16);
    out.voice_encoder_ms = elapsed_ms(start);
    debug::timing_log_scalar("chatterbox.voice_clone.prepare.voice_encoder_ms", out.voice_encoder_ms);

    ChatterboxT3Conditionals& t3 = out.t3;
    // With a prompt length below 1 the prompt tokens and their timing keep their defaults, and the
    // rest of the T3 set is still filled.
    if (config_.t3_speech_cond_prompt_len >= 1) {
        start = Clock::now();
        S3TokenCodes prompt = tokenizer_.tokenize(t3_16, config_.t3_speech_cond_prompt_len);
        out.t3_tokenizer_ms = elapsed_ms(start);
        // Keeps the smaller of limit and count, so the vector and the stored count agree: a limit
        // of 150 with 120 tokens keeps 120, with 160 tokens it keeps 150.
        const std::int64_t kept = std::min(config_.t3_speech_cond_prompt_len, prompt.count);
        prompt.codes.resize(static_cast<std::size_t>(kept));
        t3.prompt_speech_tokens = std::move(prompt.codes);
        t3.prompt_speech_token_count = kept;
    }
    // The size has to be read before the move on the next line, after which the vector no longer
    // holds the values.
    t3.speaker_embedding_size = static_cast<std::int64_t>(embedding.size());
    t3.speaker_embedding = std::move(embedding);
    t3.emotion_adv = {exaggeration};
    t3.emotion_adv_size = 1;

    debug::timing_log_scalar("chatterbox.voice_clone.prepare.tokenizer_ms", out.t3_tokenizer_ms);
    return out;
}

}  // namespace engine::models::chatterbox

namespace engine::models::chatterbox::components {

// Zero asks for a random seed; any other value is returned as it is, which keeps a run repeatable.
// Two 32-bit draws form the result, the first as the high half: draws of 1 and 2 give 0x100000002.
// The std::random_device constructor throws if it cannot open its source.
std::uint64_t choose_seed(std::uint64_t seed) {
    if (seed != 0) return seed;
    std::random_device device("/dev/urandom");
    const std::uint64_t first = device();
    const std::uint64_t second = device();
    return (first << 32) | (second & 0xffffffffu);
}

}  // namespace engine::models::chatterbox::components
