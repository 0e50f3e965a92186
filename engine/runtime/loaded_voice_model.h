#pragma once

#include <memory>
#include <utility>

#include "engine/model_spec/model_metadata.h"
#include "engine/runtime/session_options.h"
#include "engine/runtime/task_request.h"
#include "engine/runtime/voice_task_session.h"

namespace engine::runtime {

// A model in memory. It must outlive the sessions it creates.
class ILoadedVoiceModel {
public:
    virtual ~ILoadedVoiceModel() = default;

    virtual const ModelMetadata& metadata() const = 0;
    virtual const CapabilitySet& capabilities() const = 0;
    virtual std::unique_ptr<IVoiceTaskSession> create_task_session(const TaskSpec& spec,
                                                                   const SessionOptions& options) const = 0;
};

// A family's loaded model that keeps its metadata, its capabilities and one shared payload (its
// assets or weights), which the sessions it creates hold on to, so they may outlive the model.
template <typename Payload>
class SharedPayloadLoadedModel : public ILoadedVoiceModel {
public:
    const ModelMetadata& metadata() const override { return metadata_; }
    const CapabilitySet& capabilities() const override { return capabilities_; }

protected:
    SharedPayloadLoadedModel(ModelMetadata metadata, CapabilitySet capabilities, std::shared_ptr<const Payload> payload)
        : metadata_(std::move(metadata)), capabilities_(std::move(capabilities)), payload_(std::move(payload)) {}

    const std::shared_ptr<const Payload>& payload() const { return payload_; }

private:
    ModelMetadata metadata_;
    CapabilitySet capabilities_;
    std::shared_ptr<const Payload> payload_;
};

}  // namespace engine::runtime
