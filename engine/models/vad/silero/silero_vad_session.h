#pragma once

// A Silero session: the task vad, offline (segments of a whole signal per run) or streaming
// (512-sample chunks in, voice-activity events out, segments at the end). Detection options
// come from the session's option map, and in offline runs also from the request's; the weight
// type comes from "silero_vad.weight_type". Used by one thread at a time.

#include <memory>
#include <string>

#include "engine/assets/tensor_storage_type.h"
#include "engine/models/vad/silero/silero_vad_config.h"
#include "engine/models/vad/silero/silero_vad_runtime.h"
#include "engine/models/vad/silero/silero_vad_weights.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_task_session.h"

namespace engine::models::silero_vad {

class SileroVADSession : public runtime::RuntimeSessionBase,
                         public runtime::IOfflineVoiceTaskSession,
                         public runtime::IStreamingVoiceTaskSession {
public:
    // Uploads the weights. Throws "Silero VAD only supports VoiceTaskKind::Vad", the weight-type
    // message, and option errors (invalid requests).
    SileroVADSession(const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
                     std::shared_ptr<const SileroWeights> weights);

    std::string family() const override { return "silero_vad"; }
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    // The described audio's rate when above 0, else 16000; only 16000 is accepted.
    void prepare(const runtime::SessionPreparationRequest& request) override;
    runtime::TaskResult run(const runtime::TaskRequest& request) override;
    // Clears the recurrent state and the whole stream.
    void reset() override;
    runtime::StreamEvent process_audio_chunk(const runtime::AudioChunk& chunk) override;
    // The stream's segments so far; the stream is left as it is.
    runtime::TaskResult finalize() override;

    const SileroVADConfig& config() const { return config_; }
    assets::TensorStorageType weight_type() const { return weight_type_; }
    const SileroRuntime& silero_runtime() const { return runtime_; }

private:
    runtime::TaskSpec spec_;
    SileroVADConfig config_;
    assets::TensorStorageType weight_type_;
    SileroRuntime runtime_;
};

}  // namespace engine::models::silero_vad
