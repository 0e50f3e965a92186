#pragma once

// Wraps a model loader so that every offline run first records what reached the engine in
// "<model file>.request.json": the text and its language, the request options, the cached
// voice id, the reference audio (rate, channels, frames and its first samples) and the
// session's thread count. The server hands the engine only C strings and floats, so this is
// where a test sees what a client's JSON turned into. Each run also appends its text as one
// line to "<model file>.request.runs", the list of every run in order.
//
// While a file "<model file>.hold" exists, a load waits after leaving "<model file>.loading",
// and a run (its record written) after leaving "<model file>.running": a test changes files
// under the server at that point, then removes the hold.

#include <memory>

#include "engine/runtime/model_loader.h"

namespace tts_server_testing {

std::shared_ptr<engine::runtime::IVoiceModelLoader> recording(std::shared_ptr<engine::runtime::IVoiceModelLoader> inner);

}  // namespace tts_server_testing
