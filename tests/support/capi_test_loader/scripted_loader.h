#pragma once

// A model family driven by a small JSON "model file", for tests of the C interface and of the
// programs built on it. No weights: the file says what the model claims (family, languages,
// tasks, options, capability flags), what a run produces (audio of a given length and rate,
// or a whole scripted result), how long it takes, which call fails and how, and whether the
// request's inputs are echoed back into the result so a test can see what reached the engine.
//
// Model file members (all optional but "family"):
//   "family"            the loader claims the file when this equals its own family
//   "description"       the model's description
//   "languages"         list of language names
//   "tasks"             task token -> list of run modes; default {"tts": ["offline", "streaming"]}
//   "speaker_reference", "style_condition", "timestamps"   capability flags
//   "request_options", "session_options", "load_options"
//                       lists of option names or {name, type, description, required, default,
//                       min, max} objects; session and load names get "<family>." in front
//   "sample_rate", "channels", "frames"    generated audio (default 24000 Hz, mono, 480 frames;
//                       frames 0 produces no audio)
//   "chunk_frames"      frames per streamed audio event (default: all in one)
//   "speech_threshold"  streamed input chunks whose mean magnitude reaches it are speech (0.5)
//   "delay_ms"          sleep in every run, stream start and chunk
//   "hold_file"         after the sleep, wait while this file exists (a name beside the model
//                       file, or an absolute path); the sleep and the wait both stop with
//                       engine::core::CancelledError once the caller's cancel check asks
//   "raise"             stage -> error: stages "inspect", "load", "create_session", "prepare",
//                       "run", "stream_policy", "stream_start", "stream_push", "stream_next",
//                       "stream_finish", "stream_reset"; errors "bad_alloc", "invalid_argument",
//                       "invalid_request", "runtime_error", "non_std"
//   "swap_session_kinds"  make offline sessions for streaming and streaming ones for offline, as
//                       a model whose sessions lack the interface of their run mode
//   "echo"              copy the request into the result (see echo_request in the source)
//   "result"            a scripted result: "audio", "named_audio", "transcript", "segments",
//                       "speaker_turns", "words", "artifact", "artifacts" (see the source)
//
// Sessions: offline sessions for every offered task; streaming sessions of tts, clon and vdes
// synthesise through the streaming synthesis base (events are queued for pulling when nobody
// installed a sink); other streaming sessions take audio chunks and report voice activity.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/runtime/model_loader.h"
#include "engine/runtime/model_registry.h"

namespace capi_testing {

inline constexpr const char* k_scripted_family = "scripted";

// The object thrown for the error "non_std": no std::exception.
struct ScriptedNonStdError {
    int code = 7;
};

// Throws the named error ("bad_alloc", ...) with the text "scripted <error> at <stage>".
[[noreturn]] void raise_scripted(std::string_view error, std::string_view stage);

// family_error, when not empty, is raised by the loader's family() (stage "family"), so a
// registry built over it fails.
std::shared_ptr<engine::runtime::IVoiceModelLoader> make_scripted_loader(std::string family = k_scripted_family,
                                                                         std::string family_error = "");

// Offers the loaders to every registry vocalith_registry_create makes while it lives.
class ScopedAdditionalLoaders {
public:
    explicit ScopedAdditionalLoaders(engine::runtime::LoaderList loaders);
    ~ScopedAdditionalLoaders();
    ScopedAdditionalLoaders(const ScopedAdditionalLoaders&) = delete;
    ScopedAdditionalLoaders& operator=(const ScopedAdditionalLoaders&) = delete;
};

// Writes text to directory/name and returns the path.
std::filesystem::path write_model_file(const std::filesystem::path& directory, const std::string& name,
                                       const std::string& json_text);

}  // namespace capi_testing
