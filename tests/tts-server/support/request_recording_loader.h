#pragma once

// Wraps a model loader so that every offline run first records what reached the engine in
// "<model file>.request.json": the text and its language, the request options, the cached
// voice id, the reference audio (rate, channels, frames and its first samples) and the
// session's thread count. The server hands the engine only C strings and floats, so this is
// where a test sees what a client's JSON turned into. Each run also appends its text as one
// line to "<model file>.request.runs", the list of every run in order, and, once it goes on
// after a hold, writes "<model file>.request.files": for each option whose value names a
// regular file, the first 16 bytes read through that name, in hexadecimal.
//
// While a file "<model file>.hold" exists, a load waits before reading the model after
// leaving "<model file>.loading" and again after reading it, leaving "<model file>.read", and
// a run (its record written) waits after leaving "<model file>.running": a test changes files
// under the server at that point, then removes the hold. "<model file>.<stage>.hold" holds
// that stage alone. With QUILLMARSH_TTS_TEST_HOLD_DIR set, these files are "<that folder>/<model
// file name>.…" instead, and the model's own folder is left alone.

#include <memory>

#include "engine/runtime/model_loader.h"

namespace tts_server_testing {

std::shared_ptr<engine::runtime::IVoiceModelLoader> recording(std::shared_ptr<engine::runtime::IVoiceModelLoader> inner);

}  // namespace tts_server_testing
