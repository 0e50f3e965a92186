/*
 * Reads a generic task request into the typed request this model works with, checking values on
 * the way and reporting bad ones as the caller's error. Generation options are read the same way
 * for every model type, while the voice fields filled in depend on the type in the model config.
 * Stream settings have their own reader because they concern delivery and not synthesis. The
 * checker at the end runs the same readers and drops their results, so that bad options are found
 * before work starts and under the same rules.
 */
#include "engine/models/qwen3_tts/qwen3_tts_request.h"

#include <stdexcept>

#include "engine/codecs/qwen3_decoder_runtime.h"
#include "engine/models/qwen3_tts/qwen3_tts_loader.h"
#include "engine/options/invalid_request_error.h"
#include "engine/runtime/declared_option_check.h"
#include "engine/runtime/option_parsers.h"
#include "engine/runtime/task_request.h"
#include "engine/text/text_chunking.h"

namespace engine::models::qwen3_tts {
namespace {

using runtime::OptionMap;

// Overrides the value with the request's option when set; true when it was.
template <typename T>
bool override_with(std::optional<T> given, T& value) {
    // An absent option leaves the value untouched, so the defaults of the options struct remain in
    // force.
    if (!given) {
        return false;
    }
    value = *given;
    return true;
}

bool read_bool(const OptionMap& options, std::string_view name, bool& value) {
    // The match carries the name under which the option was found as well as its text, and both go
    // to the parser.
    const std::optional<runtime::OptionMatch> match = runtime::find_option_match(options, {name});
    if (!match) {
        return false;
    }
    value = runtime::parse_bool_option(match->second, match->first);
    return true;
}

// Every check here is of a value the caller sent.
void require(bool condition, const char* message) {
    if (!condition) {
        throw runtime::InvalidRequestError(message);
    }
}

bool in_unit_interval(float value) {
    // NaN fails both comparisons and so counts as outside the interval.
    return value >= 0.0f && value <= 1.0f;
}

// The instruction of a voice-design or custom-voice request: the option, else the style tag.
std::string requested_instruction(const runtime::TaskRequest& request) {
    // "instruction" is looked up before "instruct". An empty result falls through to the style
    // tag, so a blank option cannot silence an instruction given with the voice.
    std::string instruction = runtime::find_option(request.options, {"instruction", "instruct"}).value_or("");
    if (instruction.empty() && request.voice && request.voice->style) {
        const OptionMap& tags = request.voice->style->tags;
        if (const auto tag = tags.find("instruct"); tag != tags.end()) {
            instruction = tag->second;
        }
    }
    return instruction;
}

std::string requested_speaker(const runtime::TaskRequest& request) {
    std::string speaker = runtime::find_option(request.options, {"voice_id", "speaker"}).value_or("");
    // The cached voice id is only a fallback: with voice_id "ryan" and a cached id "vivian" the
    // result is "ryan". With neither, the empty string is returned and the custom-voice builder
    // refuses it later.
    if (speaker.empty() && request.voice && request.voice->reference) {
        speaker = request.voice->reference->cached_voice_id.value_or("");
    }
    return speaker;
}

// The voice condition's reference audio, else the request's own audio.
const runtime::AudioBuffer* reference_audio(const runtime::TaskRequest& request) {
    // The pointer refers into the request, so it must not be kept after the request is gone. Null
    // means there is no audio in either place.
    if (request.voice && request.voice->reference && request.voice->reference->audio) {
        return &*request.voice->reference->audio;
    }
    return request.audio ? &*request.audio : nullptr;
}

}  // namespace

Qwen3TTSGenerationOptions qwen3_tts_generation_options_from_request(const runtime::TaskRequest& request,
                                                                    const Qwen3TTSConfig& config) {
    const OptionMap& options = request.options;
    Qwen3TTSGenerationOptions result;
    // The model's own limit applies unless the request gives one; only a given value is checked
    // for being at least 1.
    result.max_tokens = config.max_new_tokens;
    if (const std::optional<std::int32_t> max_tokens = runtime::parse_int_option(options, {"max_tokens"})) {
        require(*max_tokens >= 1, "Qwen3 TTS max_tokens must be positive");
        result.max_tokens = *max_tokens;
    }

    // Both sampling switches are read ahead of the checks below, since those decide whether a
    // temperature of 0 is acceptable.
    read_bool(options, "do_sample", result.do_sample);
    read_bool(options, "subtalker_do_sample", result.subtalker_do_sample);
    // The returned flags record which values came from the request, so the sign checks below judge
    // the caller's input and not the built-in defaults.
    const bool temperature_given =
        override_with(runtime::parse_finite_float_option(options, {"temperature"}), result.temperature);
    const bool top_k_given = override_with(runtime::parse_int_option(options, {"top_k"}), result.top_k);
    override_with(runtime::parse_finite_float_option(options, {"top_p"}), result.top_p);
    const bool penalty_given =
        override_with(runtime::parse_finite_float_option(options, {"repetition_penalty"}), result.repetition_penalty);
    const bool subtalker_temperature_given = override_with(
        runtime::parse_finite_float_option(options, {"subtalker_temperature"}), result.subtalker_temperature);
    const bool subtalker_top_k_given =
        override_with(runtime::parse_int_option(options, {"subtalker_top_k"}), result.subtalker_top_k);
    override_with(runtime::parse_finite_float_option(options, {"subtalker_top_p"}), result.subtalker_top_p);

    // Temperature 0 together with do_sample=false passes, because greedy decoding does not use it;
    // the same 0 with sampling on is refused.
    require(!(temperature_given && result.do_sample && result.temperature <= 0.0f),
            "Qwen3 TTS temperature must be positive when sampling");
    require(!(top_k_given && result.top_k < 0), "Qwen3 TTS top_k must be non-negative");
    // Tested even when not given, as the result always holds some value. Both ends are allowed, so
    // 0 and 1 pass and 1.01 does not.
    require(in_unit_interval(result.top_p), "Qwen3 TTS top_p must be in [0, 1]");
    require(!(penalty_given && result.repetition_penalty <= 0.0f), "Qwen3 TTS repetition_penalty must be positive");
    require(!(subtalker_temperature_given && result.subtalker_do_sample && result.subtalker_temperature <= 0.0f),
            "Qwen3 TTS subtalker_temperature must be positive when sampling");
    require(!(subtalker_top_k_given && result.subtalker_top_k < 0), "Qwen3 TTS subtalker_top_k must be non-negative");
    require(in_unit_interval(result.subtalker_top_p), "Qwen3 TTS subtalker_top_p must be in [0, 1]");

    // Zero is a valid seed and is kept, since the test is for presence and not for a nonzero
    // value. A random seed is drawn only when none was given, and storing it in the result lets
    // one request use the same seed throughout.
    const std::optional<std::uint32_t> seed = runtime::parse_u32_option(options, {"seed"});
    result.seed = seed ? *seed : runtime::random_u32_seed();
    return result;
}

Qwen3TTSRequest make_request(const runtime::TaskRequest& request, const Qwen3TTSConfig& config) {
    runtime::require_text_to_speak(request.text, "Qwen3 TTS requires text input");
    Qwen3TTSRequest result;
    result.text = request.text->text;
    // The language sent with the text replaces the default only when it is not empty; the option
    // read next overrides both.
    if (!request.text->language.empty()) {
        result.language = request.text->language;
    }
    // Read directly: an explicitly empty language is kept, unlike the option readers' rule.
    if (const auto language = request.options.find("language"); language != request.options.end()) {
        result.language = language->second;
    }
    result.options = qwen3_tts_generation_options_from_request(request, config);

    // At most one of the three voice fields is set, and the prompt builders rely on that to notice
    // a request made for another model type.
    switch (config.tts_model_type) {
        case Qwen3TTSModelType::custom_voice:
            result.custom_voice = Qwen3CustomVoiceInput{requested_speaker(request), requested_instruction(request)};
            break;
        case Qwen3TTSModelType::voice_design:
            // Assigned even when empty, because the voice-design builder requires the field to be
            // present but accepts empty text.
            result.instruction = requested_instruction(request);
            break;
        case Qwen3TTSModelType::base:
            // A base-model request without reference audio is not refused here; voice_clone simply
            // stays unset. A missing transcript is likewise passed on as an empty string, to be
            // judged by the clone prompt builder, which knows whether ICL mode needs it.
            if (const runtime::AudioBuffer* audio = reference_audio(request)) {
                Qwen3VoiceCloneInput input;
                input.reference_audio = *audio;
                input.reference_text = runtime::find_option(request.options, {"reference_text"}).value_or("");
                read_bool(request.options, "x_vector_only_mode", input.x_vector_only_mode);
                result.voice_clone = std::move(input);
            }
            break;
    }
    return result;
}

Qwen3TTSStreamSettings qwen3_tts_stream_settings(const OptionMap& options) {
    Qwen3TTSStreamSettings settings;
    // The upper bound comes from the speech decoder's own constant, so the largest accepted event
    // follows the decoder if that changes.
    constexpr std::int64_t most = codecs::Qwen3SpeechTokenizerDecoderRuntime::kMaxStreamChunkFrames;
    settings.frames_per_event = runtime::parse_int_option(options, {"stream_frames_per_event"}).value_or(12);
    require(settings.frames_per_event >= 1, "Qwen3 TTS stream_frames_per_event must be positive");
    if (settings.frames_per_event > most) {
        throw runtime::InvalidRequestError("Qwen3 TTS stream_frames_per_event must be at most " + std::to_string(most));
    }
    const std::string policy = runtime::find_option(options, {"stream_chunk_policy"}).value_or("grow");
    // Names are compared exactly, so "Fixed" is refused. For "grow" nothing is assigned and the
    // policy the settings struct starts with stays in place.
    if (policy == "fixed") {
        settings.policy = runtime::StreamingAudioChunkPolicy::fixed;
    } else if (policy != "grow") {
        throw runtime::InvalidRequestError("stream_chunk_policy must be fixed or grow");
    }
    return settings;
}

void check_qwen3_tts_request_options(const runtime::TaskRequest& request, const Qwen3TTSConfig& config) {
    const OptionMap& options = request.options;
    // Called only for the exceptions it may throw. Without a seed option it also draws a random
    // one, which is discarded, so the seed used later is a different draw.
    qwen3_tts_generation_options_from_request(request, config);
    qwen3_tts_stream_settings(options);
    text::parse_text_chunk_size_override(options);
    // A throwaway target: reading the switch shows whether its text parses as a bool. This happens
    // for every model type, although only base models use the value.
    bool x_vector_only = false;
    read_bool(options, "x_vector_only_mode", x_vector_only);
    static constexpr runtime::DeclaredOptionAlias aliases[] = {{"text_chunk_size", "chunk_size"}};
    // Built on the first call and kept for the rest of the process, which works because the
    // declared options do not depend on the model. The comparison with it comes last, so a
    // malformed value is reported ahead of anything this check finds.
    static const std::vector<runtime::CliOptionInfo> declared = qwen3_tts_option_interface().request_options;
    runtime::check_declared_options(options, declared, aliases);
}

}  // namespace engine::models::qwen3_tts
