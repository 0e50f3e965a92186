/*
 * Wraps one detector runtime as an offline session: the constructor picks the storage type from
 * the session options and builds the runtime on the base class's execution context, and each run
 * passes the request's audio and threshold to it. Callers must prepare first, because run checks
 * the mark that prepare leaves on the base class.
 */
#include "engine/models/vad/marblenet/marblenet_vad_session.h"

#include <stdexcept>
#include <utility>

#include "engine/models/vad/common/vad_weight_type.h"
#include "engine/models/vad/marblenet/marblenet_vad_timing.h"
#include "engine/runtime/option_parsers.h"

namespace engine::models::marblenet_vad {
namespace {

constexpr float kDefaultThreshold = 0.5f;

assets::TensorStorageType marblenet_weight_type_from_options(const runtime::SessionOptions& options) {
    return vad::vad_weight_type_from_options(options, "marblenet_vad.weight_type");
}

}  // namespace

// Members initialise in their declared order, so weight_type_ is resolved before runtime_ takes
// it; swapping those two declarations would hand the runtime an unset value.
MarbleNetVADSession::MarbleNetVADSession(const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
                                         std::shared_ptr<const MarbleNetWeights> weights)
    : RuntimeSessionBase(options),
      spec_(spec),
      weight_type_(marblenet_weight_type_from_options(options)),
      runtime_(std::move(weights), execution_context(), weight_type_) {
    if (spec_.task != runtime::VoiceTaskKind::vad) {
        throw std::runtime_error("MarbleNet VAD only supports VoiceTaskKind::Vad");
    }
    if (spec_.mode != runtime::RunMode::offline) throw std::runtime_error("MarbleNet VAD only supports offline mode");
}

void MarbleNetVADSession::prepare(const runtime::SessionPreparationRequest& request) {
    if (!request.has_audio) throw std::runtime_error("MarbleNet VAD prepare() requires an audio contract");
    mark_prepared();
}

runtime::TaskResult MarbleNetVADSession::run(const runtime::TaskRequest& request) {
    require_prepared("MarbleNet VAD run()");
    if (!request.audio) throw std::runtime_error("MarbleNet VAD run() requires audio_input");
    const float threshold = runtime::parse_float_option(request.options, {"marblenet_vad.threshold", "threshold"})
                                .value_or(kDefaultThreshold);
    // The clock starts after the checks and option parsing, so the logged time covers detection
    // alone, including the graph build of a first run.
    const auto start = MarbleNetClock::now();
    runtime::TaskResult result;
    result.segments = runtime_.detect_speech(*request.audio, threshold);
    log_elapsed_ms("session.wall_ms", start);
    return result;
}

}  // namespace engine::models::marblenet_vad
