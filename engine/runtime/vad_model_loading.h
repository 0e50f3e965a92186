#pragma once

// Loading a voice-activity detector from a path without knowing its family. Only loaders that
// advertise offline "vad" are considered; a file is given to the loader whose own weight files
// include it, otherwise to Silero, otherwise to any other detector that recognises it. When
// nothing fits the message names the detector families that exist and Silero's own failure.
// The whole call runs under the request's specification override. The program's own loaders
// are used by the overload in default_loaders.h.

#include <memory>

#include "engine/runtime/loaded_voice_model.h"
#include "engine/runtime/model_loader.h"
#include "engine/runtime/model_registry.h"

namespace engine::runtime {

// Errors: "VAD family '<hint>' is not built into this binary (built VAD families: <list>)" for
// a hint no detector answers to; "no VAD model built into this binary can load <path> (built
// VAD families: <list>; loading it as Silero VAD failed: <reason>)" when nothing fits. The
// chosen loader's own failures pass through.
std::unique_ptr<ILoadedVoiceModel> load_vad_model(const ModelLoadRequest& request, const LoaderList& loaders);

}  // namespace engine::runtime
