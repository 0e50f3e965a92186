/*
 * Checks the mode and prepared state of each call, settles the options, and passes the audio to
 * the runtime it owns, where inference and decoding happen. Options given at construction form the
 * base configuration, which an offline run can override for itself, while streaming uses the base
 * throughout. prepare must come before every other call. A stream is then a series of chunks
 * closed by finalize, with reset before the next one.
 */
#include "engine/models/vad/silero/silero_vad_session.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/debug/trace_log.h"
#include "engine/models/vad/common/vad_weight_type.h"
#include "engine/models/vad/silero/silero_vad_timing.h"
#include "engine/runtime/option_parsers.h"

namespace engine::models::silero_vad {
namespace {

// Absent or empty options leave the member as it is; no range is enforced.
SileroVADConfig silero_config_from_options(const runtime::OptionMap& options,
                                           const std::optional<SileroVADConfig>& base) {
    // Starts from the base, so an option missing from a request falls back to the session value,
    // and one missing from the session to the struct default.
    SileroVADConfig config = base.value_or(SileroVADConfig{});
    const auto read_float = [&](std::initializer_list<std::string_view> names, float& member) {
        if (const auto value = runtime::parse_float_option(options, names)) member = *value;
    };
    const auto read_int = [&](std::string_view name, std::int32_t& member) {
        if (const auto value = runtime::parse_int_option(options, {name})) member = *value;
    };
    read_float({"threshold"}, config.threshold);
    read_int("min_speech_duration_ms", config.min_speech_duration_ms);
    read_int("min_silence_duration_ms", config.min_silence_duration_ms);
    read_int("speech_pad_ms", config.speech_pad_ms);
    // Both spellings of the key are accepted for the same member.
    read_float({"max_speech_duration_sec", "max_speech_duration_s"}, config.max_speech_duration_s);
    read_float({"neg_threshold"}, config.neg_threshold);
    read_int("min_silence_at_max_speech_ms", config.min_silence_at_max_speech_ms);
    if (const auto match = runtime::find_option_match(options, {"use_max_poss_sil_at_max_speech"})) {
        config.use_max_poss_sil_at_max_speech = runtime::parse_bool_option(match->second, match->first);
    }
    return config;
}

assets::TensorStorageType silero_weight_type_from_options(const runtime::SessionOptions& options) {
    return vad::vad_weight_type_from_options(options, "silero_vad.weight_type");
}

// Logs the wall time of a session call when it ends.
class WallTimer {
public:
    // Being a destructor, this also logs when the call leaves by an exception.
    ~WallTimer() { log_elapsed_ms("session.wall_ms", start_); }

private:
    SileroClock::time_point start_ = SileroClock::now();
};

}  // namespace

// The runtime takes the base class's execution context and weight_type_, so both must be
// initialised before it. The task kind is checked only in the body, after the runtime has been
// built.
SileroVADSession::SileroVADSession(const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
                                   std::shared_ptr<const SileroWeights> weights)
    : RuntimeSessionBase(options),
      spec_(spec),
      config_(silero_config_from_options(options.options, std::nullopt)),
      weight_type_(silero_weight_type_from_options(options)),
      runtime_(std::move(weights), execution_context(), weight_type_) {
    if (spec_.task != runtime::VoiceTaskKind::vad) {
        throw std::runtime_error("Silero VAD only supports VoiceTaskKind::Vad");
    }
}

void SileroVADSession::prepare(const runtime::SessionPreparationRequest& request) {
    // Without audio details or a positive rate, the model's own 16000 is assumed. Another rate is
    // passed on and makes the runtime throw.
    const std::int32_t rate = request.has_audio && request.sample_rate > 0 ? request.sample_rate : kSileroSampleRate;
    runtime_.prepare(rate);
    // Reached only if the runtime prepared without throwing, so a failed attempt does not mark the
    // session ready.
    mark_prepared();
}

runtime::TaskResult SileroVADSession::run(const runtime::TaskRequest& request) {
    require_prepared("Silero VAD run()");
    if (spec_.mode != runtime::RunMode::offline) {
        throw std::runtime_error("Silero VAD offline run called on non-offline session");
    }
    if (!request.audio) throw std::runtime_error("Silero VAD offline run requires audio_input");
    // The merged copy lasts for this run only; config_ stays as constructed.
    const SileroVADConfig config = silero_config_from_options(request.options, config_);
    const WallTimer timer;
    return runtime_.run_offline(*request.audio, config);
}

void SileroVADSession::reset() {
    require_prepared("Silero VAD reset()");
    // Clears the network state together with the segments and expected position of the last
    // stream.
    runtime_.reset(1);
}

runtime::StreamEvent SileroVADSession::process_audio_chunk(const runtime::AudioChunk& chunk) {
    require_prepared("Silero VAD process_audio_chunk()");
    if (spec_.mode != runtime::RunMode::streaming) {
        throw std::runtime_error("Silero VAD process_audio_chunk called on non-streaming session");
    }
    const WallTimer timer;
    // Chunks carry no options, so thresholds cannot change in mid-stream.
    return runtime_.process_chunk(chunk, config_);
}

runtime::TaskResult SileroVADSession::finalize() {
    require_prepared("Silero VAD finalize()");
    if (spec_.mode != runtime::RunMode::streaming) {
        throw std::runtime_error("Silero VAD finalize called on non-streaming session");
    }
    // Leaves the stream state in place; without a reset, the next stream would keep the old
    // segments and have to continue at the old position.
    return runtime_.finalize_stream(config_);
}

}  // namespace engine::models::silero_vad
