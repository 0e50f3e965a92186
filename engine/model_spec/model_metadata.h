#pragma once

#include "engine/model_spec/task_kind.h"

#include <string>
#include <vector>

// What a model is and offers. Header-only records at the bottom of the runtime: the model
// specification reader fills them, loaders and the C interface read them.

namespace engine::runtime {

// A task and the run modes it is offered in.
struct TaskCapability {
    VoiceTaskKind task = VoiceTaskKind::vad;
    std::vector<RunMode> modes;
};

struct CapabilitySet {
    std::vector<TaskCapability> tasks;
    std::vector<std::string> languages;
    bool supports_speaker_reference = false;
    bool supports_style_condition = false;
    bool supports_timestamps = false;
};

// variant names the model variant; metadata read from a specification carries its display
// name there. The file lists are the names of the files a model is expected to have.
struct ModelMetadata {
    std::string family;
    std::string variant;
    std::string description;
    std::vector<std::string> resource_files;
    std::vector<std::string> weight_files;
};

}  // namespace engine::runtime
