/*
 * Turns a text and a reference voice into a waveform. The text is encoded to ids, T3 generates
 * speech tokens from them and the voice conditionals, the tokens are filtered, and S3Gen makes a
 * mel and then samples, whose start is silenced and faded in. The public synthesis calls differ
 * only in what the caller has already prepared; they all end in synthesize_voice_clone_impl. T3
 * and S3Gen keep runtime graphs between calls, which are released stage by stage when memory
 * saving is on.
 */
#include "engine/models/chatterbox/tts_component.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"
#include "engine/models/chatterbox/chatterbox_text_normalization.h"

namespace engine::models::chatterbox {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Decides whether memory snapshots are taken, so that a run without trace or timing logging
// doesn't pay for them. A null context counts as no.
bool memory_figures_wanted(const core::ExecutionContext* context) {
    return context != nullptr && (debug::trace_log_enabled() || debug::timing_log_enabled());
}

// The tokenizer is checked before T3 is built, so a missing one is reported first.
std::shared_ptr<const T3InferenceWeights> weights_with_tokenizer(
    std::shared_ptr<const T3InferenceWeights> weights,
    const std::shared_ptr<const ChatterboxEnglishTokenizerModel>& tokenizer) {
    if (!tokenizer) throw std::runtime_error("ChatterboxTtsComponent requires text tokenizer");
    return weights;
}

// Reads finished figures only, so it has to be called after every stage has stored its time. When
// S3Gen was skipped, its rows are logged with their initial values.
void log_voice_clone_timings(const ChatterboxVoiceCloneOutputs& out) {
    if (!debug::timing_log_enabled()) return;
    const std::pair<const char*, double> rows[] = {
        {"chatterbox.voice_clone.t3.total_ms", out.t3_total_ms},
        {"chatterbox.voice_clone.t3.prefix_cache.build_ms", out.t3_prefix_cache_build_ms},
        {"chatterbox.voice_clone.t3.decoder_cache.clone_ms", out.t3_decoder_cache_clone_ms},
        {"chatterbox.voice_clone.t3.prefill_runner_ms", out.t3_prefill_runner_ms},
        {"chatterbox.voice_clone.t3.decode_runner_ms", out.t3_decode_runner_ms},
        {"chatterbox.voice_clone.t3.logits_ms", out.t3_logits_ms},
        {"chatterbox.voice_clone.t3.sampling_ms", out.t3_sampling_ms},
        {"chatterbox.voice_clone.t3.next_embed_ms", out.t3_next_embed_ms},
        {"chatterbox.voice_clone.s3gen.total_ms", out.s3gen_total_ms},
        {"chatterbox.voice_clone.s3gen.token2mel.total_ms", out.token2mel_ms},
        {"chatterbox.voice_clone.s3gen.token2mel.embed_ms", out.s3gen_timing.embed_ms},
        {"chatterbox.voice_clone.s3gen.token2mel.encoder_ms", out.s3gen_timing.encoder_ms},
        {"chatterbox.voice_clone.s3gen.token2mel.mu_ms", out.s3gen_timing.mu_ms},
        {"chatterbox.voice_clone.s3gen.token2mel.cfm.total_ms", out.s3gen_timing.cfm_total_ms},
        {"chatterbox.voice_clone.s3gen.token2mel.cfm.host_update_ms", out.s3gen_timing.host_update_ms},
        // S3Gen runs the conditioned and unconditioned halves as one batch-2 graph: the whole decoder time is reported
        // under the conditioned key.
        {"chatterbox.voice_clone.s3gen.token2mel.cfm.decoder.conditioned.graph."
         "total_ms",
         out.s3gen_timing.decoder.compute_ms},
        {"chatterbox.voice_clone.s3gen.token2mel.cfm.decoder.unconditioned.graph."
         "total_ms",
         0.0},
        {"chatterbox.voice_clone.s3gen.vocoder_ms", out.vocoder_ms},
    };
    for (const auto& [key, value] : rows) debug::timing_log_scalar(key, value);
}

}  // namespace

// The search for the end starts after the start token, so an end token in front of it is ignored.
// For example {4, start, 10, -1, 11, end, 12} gives {10, 11}: 4 and 12 lie outside the markers,
// and -1 becomes 4294967295 as unsigned and fails the range test.
std::vector<std::int32_t> filter_chatterbox_speech_tokens(const std::vector<std::int32_t>& speech_tokens) {
    auto begin = std::find(speech_tokens.begin(), speech_tokens.end(), kChatterboxStartOfSpeech);
    // When the start token is the last element, begin + 1 is the end of the list and the result is
    // empty. A second start token further on is dropped by the range test, which only passes ids
    // below it.
    begin = begin == speech_tokens.end() ? speech_tokens.begin() : begin + 1;
    const auto end = std::find(begin, speech_tokens.end(), kChatterboxEndOfSpeech);
    std::vector<std::int32_t> out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (auto it = begin; it != end; ++it) {
        // Unsigned, so negative ids go as well.
        if (static_cast<std::uint32_t>(*it) < static_cast<std::uint32_t>(kChatterboxStartOfSpeech)) {
            out.push_back(*it);
        }
    }
    return out;
}

void apply_chatterbox_multilingual_length_cap(ChatterboxVoiceCloneOutputs& outputs) {
    // Counts the filtered tokens, so s3_tokens has to be filled first. The minimum of 2 keeps the
    // limit at 960 samples or more; 5 tokens give 4 x 960 = 3840.
    const std::int64_t tokens = std::max<std::int64_t>(static_cast<std::int64_t>(outputs.s3_tokens.size()), 2);
    const std::int64_t limit = (tokens - 1) * kChatterboxSamplesPerSpeechToken;
    if (static_cast<std::int64_t>(outputs.waveform.size()) > limit) {
        // The sample count is changed together with the waveform so that the two agree. The mel is
        // not cut, so mel_frames may describe more audio than the waveform holds.
        outputs.waveform.resize(static_cast<std::size_t>(limit));
        outputs.num_samples = limit;
    }
}

void apply_s3_trim_fade(std::vector<float>& samples, std::int64_t sample_rate) {
    // Below 50 the block length sample_rate / 50 would be zero.
    if (sample_rate < 50 || samples.empty()) return;
    const std::int64_t b = sample_rate / 50;
    // At 24000 Hz b is 480 and n is 960: samples 0 to 479 become zero and 480 to 959 are faded. A
    // waveform of 600 samples stops part way up the fade, and one of 300 is silenced entirely.
    const std::int64_t n = std::min<std::int64_t>(2 * b, static_cast<std::int64_t>(samples.size()));
    std::fill_n(samples.begin(), std::min(n, b), 0.0f);
    // Dividing by b - 1 makes the gain reach exactly 1 on the last faded sample: with b = 480 it
    // is 0 at i = 480 and 1 at i = 959. The minimum of 2 avoids a division by zero for rates from
    // 50 to 99, where b is 1.
    const double f = static_cast<double>(std::max<std::int64_t>(b, 2) - 1);
    for (std::int64_t i = b; i < n; ++i) {
        const double gain = (std::cos((1.0 - static_cast<double>(i - b) / f) * std::numbers::pi) + 1.0) / 2.0;
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(static_cast<double>(samples[static_cast<std::size_t>(i)]) * gain);
    }
}

// Bundles the three encoders into the conditionals component and delegates, so the tokenizer check
// and the member setup exist in one constructor only.
ChatterboxTTSComponent::ChatterboxTTSComponent(std::shared_ptr<const T3InferenceWeights> t3_weights,
                                               std::shared_ptr<const ChatterboxEnglishTokenizerModel> tokenizer,
                                               VoiceEncoderComponent voice_encoder, S3TokenizerComponent s3_tokenizer,
                                               components::CAMPPlusEncoderComponent campplus,
                                               codecs::s3gen::S3GenRuntime s3gen,
                                               ChatterboxPromptPrepConfig prompt_prep_config,
                                               const core::ExecutionContext& context, bool mem_saver)
    : ChatterboxTTSComponent(std::move(t3_weights), std::move(tokenizer),
                             ChatterboxTtsLanguageFreeParts{
                                 ChatterboxConditionalsComponent(std::move(voice_encoder), std::move(s3_tokenizer),
                                                                 std::move(campplus), prompt_prep_config),
                                 std::move(s3gen)},
                             context, mem_saver) {}

// Relies on t3_ being declared before tokenizer_ in the class, since members are initialised in
// declaration order. The check reads the tokenizer while t3_ is set up, and only then is the
// pointer moved away; with the two members swapped, the check would find a null pointer every
// time.
ChatterboxTTSComponent::ChatterboxTTSComponent(std::shared_ptr<const T3InferenceWeights> t3_weights,
                                               std::shared_ptr<const ChatterboxEnglishTokenizerModel> tokenizer,
                                               ChatterboxTtsLanguageFreeParts parts,
                                               const core::ExecutionContext& context, bool mem_saver)
    : t3_(weights_with_tokenizer(std::move(t3_weights), tokenizer), context),
      tokenizer_(std::move(tokenizer)),
      conditionals_(std::move(parts.conditionals)),
      s3gen_(std::move(parts.s3gen)),
      context_(&context),
      mem_saver_(mem_saver) {}

// The parts are moved out first, then the rest of the component is destroyed before returning. The
// caller can thus build the next component without this one still holding its share of the T3
// weights.
ChatterboxTtsLanguageFreeParts ChatterboxTTSComponent::take_language_free_parts(
    std::unique_ptr<ChatterboxTTSComponent> component) {
    if (!component) throw std::runtime_error("ChatterboxTtsComponent parts requested from no component");
    ChatterboxTtsLanguageFreeParts parts{std::move(component->conditionals_), std::move(component->s3gen_)};
    component.reset();
    return parts;
}

// Of the config only the exaggeration is used, and it becomes part of the result. Changing it
// later has no effect on synthesis from these conditionals; they have to be prepared again.
ChatterboxConditionalsOutputs ChatterboxTTSComponent::prepare_voice_clone_conditionals(
    const runtime::AudioBuffer& reference_audio, const ChatterboxVoiceCloneConfig& config) const {
    return conditionals_.prepare(reference_audio, config.exaggeration);
}

ChatterboxVoiceCloneOutputs ChatterboxTTSComponent::synthesize_voice_clone(
    const std::string& text, const runtime::AudioBuffer& reference_audio,
    const ChatterboxVoiceCloneConfig& config) const {
    // Encoding comes first so that a text that is too long fails before the reference audio is
    // processed.
    const ChatterboxEncodedText encoded = encode_text(text, config.language);
    const bool snapshots = memory_figures_wanted(context_);
    core::BackendMemoryInfo before;
    if (snapshots) before = context_->memory_snapshot();
    const Clock::time_point start = Clock::now();
    const ChatterboxConditionalsOutputs conditionals = conditionals_.prepare(reference_audio, config.exaggeration);
    const double prepare_ms = elapsed_ms(start);
    core::BackendMemoryInfo after;
    if (snapshots) after = context_->memory_snapshot();

    ChatterboxVoiceCloneOutputs out = synthesize_voice_clone_impl(encoded, conditionals, config);
    // Set after the synthesis because the implementation returns a fresh output that knows nothing
    // of the preparation.
    out.prepare_ms = prepare_ms;
    // Replaces the snapshot taken at the end of the synthesis with the one from after the
    // preparation, or the one from before it when the later one is not known.
    if (snapshots) out.memory = after.known ? after : before;
    debug::timing_log_scalar("chatterbox.voice_clone.prepare.total_ms", prepare_ms);
    return out;
}

ChatterboxVoiceCloneOutputs ChatterboxTTSComponent::synthesize_voice_clone_with_conditionals(
    const std::string& text, const ChatterboxConditionalsOutputs& conditionals_outputs,
    const ChatterboxVoiceCloneConfig& config) const {
    return synthesize_voice_clone_impl(encode_text(text, config.language), conditionals_outputs, config);
}

// config.language is not read on this path; the multilingual flag stored in the encoded text
// decides whether the length cap applies.
ChatterboxVoiceCloneOutputs ChatterboxTTSComponent::synthesize_voice_clone_with_conditionals(
    const ChatterboxEncodedText& text, const ChatterboxConditionalsOutputs& conditionals_outputs,
    const ChatterboxVoiceCloneConfig& config) const {
    return synthesize_voice_clone_impl(text, conditionals_outputs, config);
}

ChatterboxEncodedText ChatterboxTTSComponent::encode_text(const std::string& text, const std::string& language) const {
    ChatterboxEncodedText encoded;
    encoded.normalized_text = normalize_chatterbox_tts_text(text);
    // The normalised code decides both the flag and the encoder, so the ids and the later length
    // cap follow the same choice.
    const std::string code = normalize_chatterbox_language_code(language);
    encoded.multilingual = chatterbox_language_uses_multilingual_t3(code);
    const std::vector<std::int32_t> ids =
        encoded.multilingual ? encode_chatterbox_multilingual_text(*tokenizer_, encoded.normalized_text, code)
                             : encode_chatterbox_english_text(*tokenizer_, encoded.normalized_text);
    // The 2 stands for the start and stop ids added below: a text of 10 ids is checked as 12.
    require_t3_text_fits(*t3_.weights(), ids.size() + 2);
    encoded.text_tokens.reserve(ids.size() + 2);
    encoded.text_tokens.push_back(chatterbox_english_start_token_id(*tokenizer_));
    encoded.text_tokens.insert(encoded.text_tokens.end(), ids.begin(), ids.end());
    encoded.text_tokens.push_back(chatterbox_english_stop_token_id(*tokenizer_));
    return encoded;
}

// Common end of all synthesis calls. Each stage stores its results and times in `out` before the
// next one starts, and the voice conditionals are only read, so one set can serve many texts.
ChatterboxVoiceCloneOutputs ChatterboxTTSComponent::synthesize_voice_clone_impl(
    const ChatterboxEncodedText& text, const ChatterboxConditionalsOutputs& conditionals_outputs,
    const ChatterboxVoiceCloneConfig& config) const {
    ChatterboxVoiceCloneOutputs out;
    out.normalized_text = text.normalized_text;
    out.text_tokens = text.text_tokens;
    const bool multilingual = text.multilingual;

    // These times belong to the preparation and are copied, so several texts spoken from the same
    // conditionals repeat them; adding them up over texts would count the work more than once.
    out.prepare_prompt_mel_ms = conditionals_outputs.prompt_mel_ms;
    out.prepare_speaker_ms = conditionals_outputs.speaker_ms;
    out.prepare_s3gen_tokenizer_ms = conditionals_outputs.s3gen_tokenizer_ms;
    out.prepare_s3gen_total_ms = conditionals_outputs.s3gen_total_ms;
    out.prepare_voice_encoder_ms = conditionals_outputs.voice_encoder_ms;
    out.prepare_t3_tokenizer_ms = conditionals_outputs.t3_tokenizer_ms;

    T3GenerateRequest request;
    request.speaker_embedding = conditionals_outputs.t3.speaker_embedding;
    request.prompt_speech_tokens = conditionals_outputs.t3.prompt_speech_tokens;
    request.emotion_adv = conditionals_outputs.t3.emotion_adv;
    request.text_tokens = out.text_tokens;
    request.max_new_tokens = config.max_tokens;
    request.do_sample = config.do_sample;
    request.stop_on_eos = config.stop_on_eos;
    request.temperature = config.temperature;
    request.top_p = config.top_p;
    request.min_p = config.min_p;
    request.repetition_penalty = config.repetition_penalty;
    request.guidance_scale = config.guidance_scale;
    request.seed = config.seed;
    Clock::time_point start = Clock::now();
    T3GenerateResult generated = t3_.generate_speech_tokens(request);
    out.t3_total_ms = elapsed_ms(start);
    // The unfiltered tokens stay in the output, and the filtered list below is a separate copy for
    // S3Gen.
    out.speech_tokens = std::move(generated.speech_tokens);
    out.t3_prefix_cache_build_ms = generated.prefix_cache_build_ms;
    out.t3_decoder_cache_clone_ms = generated.decoder_cache_clone_ms;
    out.t3_prefill_runner_ms = generated.prefill_runner_ms;
    out.t3_decode_runner_ms = generated.decode_runner_ms;
    out.t3_logits_ms = generated.logits_ms;
    out.t3_sampling_ms = generated.sampling_ms;
    out.t3_next_embed_ms = generated.next_embed_ms;

    out.s3_tokens = filter_chatterbox_speech_tokens(out.speech_tokens);
    // The tokens are already out of T3 here, so its graphs can go before S3Gen needs memory of its
    // own. Without memory saving, a host graph plan still gives up the runtime cache.
    if (mem_saver_) {
        t3_.release_runtime_graphs();
    } else if (context_->uses_host_graph_plan()) {
        t3_.release_runtime_cache();
    }

    // T3 stopped before any speech token (its first draw was the stop token): nothing to speak,
    // and S3Gen has no frame to make. The chunk adds no samples.
    if (out.s3_tokens.empty()) {
        if (memory_figures_wanted(context_)) out.memory = context_->memory_snapshot();
        log_voice_clone_timings(out);
        return out;
    }

    const codecs::s3gen::S3GenConditioning& conditioning = conditionals_outputs.s3gen;
    const Clock::time_point s3gen_start = Clock::now();
    codecs::s3gen::S3GenMel mel =
        s3gen_.token_to_mel(conditioning, out.s3_tokens, static_cast<std::int64_t>(out.s3_tokens.size()), 10,
                            config.flow_guidance_scale, true, {}, config.seed, &out.s3gen_timing);
    out.token2mel_ms = elapsed_ms(s3gen_start);
    // The mel is finished, so the flow graphs are released before the vocoder runs rather than
    // after it.
    if (mem_saver_) s3gen_.release_flow_graphs();

    start = Clock::now();
    // The vocoder's noise continues the seeded stream after the C x (prompt + generated) draws of the flow.
    const std::uint64_t noise_offset =
        static_cast<std::uint64_t>(mel.channels * (mel.frames + conditioning.prompt_feature_frames));
    modules::HiftVocoderOutput wave = s3gen_.decode_waveform(mel.mel, mel.frames, config.seed, noise_offset);
    out.vocoder_ms = elapsed_ms(start);
    out.s3gen_timing.token2mel_total_ms = out.token2mel_ms;
    out.s3gen_timing.vocoder_ms = out.vocoder_ms;
    // Measured from the start of the mel stage, so it covers both S3Gen stages and the release of
    // the flow graphs between them, but not the release of the vocoder graphs below.
    out.s3gen_total_ms = elapsed_ms(s3gen_start);
    if (mem_saver_) s3gen_.release_vocoder_graphs();

    out.waveform = std::move(wave.samples);
    out.num_samples = wave.sample_count;
    // The mel can only be moved out now, because the vocoder has read it above.
    out.mel = std::move(mel.mel);
    out.mel_channels = mel.channels;
    out.mel_frames = mel.frames;
    // The silence and fade cover 2 x 480 = 960 samples at this rate, and the cap below never
    // leaves fewer than 960, so it cannot cut into the fade. The cap has to follow the assignment
    // of num_samples, which would otherwise undo its correction.
    apply_s3_trim_fade(out.waveform, 24000);
    if (multilingual) apply_chatterbox_multilingual_length_cap(out);

    // Taken after the releases above, so with memory saving on it shows what is still held between
    // texts, not the peak during synthesis.
    if (memory_figures_wanted(context_)) out.memory = context_->memory_snapshot();
    log_voice_clone_timings(out);
    return out;
}

}  // namespace engine::models::chatterbox
