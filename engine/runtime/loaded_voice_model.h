#pragma once

#include <memory>

#include "engine/runtime/model_metadata.h"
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

}  // namespace engine::runtime
