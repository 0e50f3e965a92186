#pragma once

// A MarbleNet session: the task vad, offline only (segments of a whole signal per run). The
// weight type comes from the session option "marblenet_vad.weight_type"; the threshold comes
// from each request's options only ("marblenet_vad.threshold" or "threshold", 0.5 when
// absent), so a threshold among the session options has no effect. Used by one thread at a time.

#include <memory>
#include <string>

#include "engine/assets/tensor_storage_type.h"
#include "engine/models/vad/marblenet/marblenet_vad_runtime.h"
#include "engine/models/vad/marblenet/marblenet_vad_weights.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_task_session.h"

namespace engine::models::marblenet_vad {

class MarbleNetVADSession : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    // Uploads the weights first, then throws "MarbleNet VAD only supports VoiceTaskKind::Vad" or
    // "MarbleNet VAD only supports offline mode"; also the weight-type message and the
    // runtime's errors.
    MarbleNetVADSession(const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
                        std::shared_ptr<const MarbleNetWeights> weights);

    std::string family() const override { return "marblenet_vad"; }
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    // Throws "MarbleNet VAD prepare() requires an audio contract" unless the request describes
    // audio; the graph is built on the first run.
    void prepare(const runtime::SessionPreparationRequest& request) override;
    // Throws "session prepare() must be called before MarbleNet VAD run()", "MarbleNet VAD
    // run() requires audio_input" and the threshold option's invalid-request errors.
    runtime::TaskResult run(const runtime::TaskRequest& request) override;

    assets::TensorStorageType weight_type() const { return weight_type_; }
    const MarbleNetRuntime& marblenet_runtime() const { return runtime_; }

private:
    runtime::TaskSpec spec_;
    assets::TensorStorageType weight_type_;
    MarbleNetRuntime runtime_;
};

}  // namespace engine::models::marblenet_vad
