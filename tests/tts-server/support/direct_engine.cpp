/*
 * Builds a registry, a model and a session through the C interface in the constructor, then runs
 * one fresh request per synthesize call on that session. Each handle goes into its owning member
 * as soon as it exists, so an early return releases what was made. The members are destroyed in
 * reverse order of declaration: session, then model, then registry. Failures are not thrown: they
 * leave a text in error_, and a null session_ marks an engine that did not load.
 */
#include "tests/tts-server/support/direct_engine.h"

#include <chrono>

#include "tts-server/src/engine/engine.h"
#include "tts-server/src/os/usable_processors.h"

namespace tts_server_testing {
namespace {

// A null text becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string engine_text() {
    const char* text = vocalith_last_error();
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

DirectEngine::DirectEngine(const std::string& family, const std::string& path) {
    vocalith_registry* registry = nullptr;
    if (vocalith_registry_create(nullptr, &registry) != VOCALITH_OK) {
        error_ = engine_text();
        return;
    }
    registry_.reset(registry);
    // The clock starts after the registry exists, so its creation is not counted; on a failed load
    // load_seconds_ stays 0.
    const auto start = std::chrono::steady_clock::now();
    const vocalith_load_settings load_settings{family.c_str(), nullptr, nullptr, nullptr};
    vocalith_model* model = nullptr;
    if (vocalith_model_load(registry, path.c_str(), &load_settings, nullptr, &model) != VOCALITH_OK) {
        error_ = engine_text();
        return;
    }
    model_.reset(model);
    const vocalith_session_settings session_settings{"best", 0,
                                                     qmtts::session_threads(qmtts::usable_processors())};
    vocalith_session* session = nullptr;
    if (vocalith_session_create(model, "tts", "offline", &session_settings, nullptr, &session) != VOCALITH_OK) {
        error_ = engine_text();
        // A model without a session is dropped, so options() gives an empty list just as after a
        // failed load.
        model_.reset();
        return;
    }
    session_.reset(session);
    load_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> DirectEngine::options() const {
    std::vector<std::string> names;
    if (!model_) return names;
    const std::size_t count = vocalith_model_option_count(model_.get(), VOCALITH_OPTION_SCOPE_REQUEST);
    for (std::size_t index = 0; index < count; ++index) {
        const char* name = nullptr;
        // An index the engine refuses, or one without a name, is skipped, so the list can be
        // shorter than the count.
        if (vocalith_model_option(model_.get(), VOCALITH_OPTION_SCOPE_REQUEST, index, &name, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr) == VOCALITH_OK &&
            name != nullptr) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::optional<DirectAudio> DirectEngine::synthesize(const std::string& text, const std::string& language,
                                                    const std::map<std::string, std::string>& options,
                                                    const DirectReference* reference) {
    if (!session_) return std::nullopt;
    const std::unique_ptr<vocalith_request, decltype(&vocalith_request_free)> request(vocalith_request_create(),
                                                                                     &vocalith_request_free);
    // The && chain stops at the first refusal: no later setter is called, and the error text read
    // below is not overwritten by one.
    bool filled = request && vocalith_request_set_text(request.get(), text.c_str(), nullptr) == VOCALITH_OK &&
                  vocalith_request_set_text_language(request.get(), language.c_str()) == VOCALITH_OK;
    // The channel check also guards the division into frames: 48000 samples in 2 channels are
    // 24000 frames.
    if (reference != nullptr && reference->channels > 0) {
        filled = filled && vocalith_request_set_voice_audio(
                               request.get(), reference->samples.data(),
                               reference->samples.size() / static_cast<std::size_t>(reference->channels),
                               reference->sample_rate, reference->channels) == VOCALITH_OK;
    }
    for (const auto& [name, value] : options) {
        filled = filled && vocalith_request_set_option(request.get(), name.c_str(), value.c_str()) == VOCALITH_OK;
    }
    vocalith_result* raw = nullptr;
    // A request that was not filled never reaches the session.
    status_ = filled ? vocalith_session_run(session_.get(), request.get(), &raw) : VOCALITH_RUNTIME_ERROR;
    if (status_ != VOCALITH_OK) {
        error_ = engine_text();
        return std::nullopt;
    }
    // The samples pointer belongs to this result, so the audio is copied out before the function
    // returns and frees it.
    const std::unique_ptr<vocalith_result, decltype(&vocalith_result_free)> result(raw, &vocalith_result_free);
    const float* samples = nullptr;
    DirectAudio audio;
    // The run itself succeeded here, so status_ stays VOCALITH_OK and the empty return is what
    // tells the caller.
    if (vocalith_result_audio(result.get(), &samples, &audio.frames, &audio.sample_rate, &audio.channels) !=
            VOCALITH_OK ||
        samples == nullptr || audio.channels < 1) {
        error_ = "the model produced no audio";
        return std::nullopt;
    }
    audio.samples.assign(samples, samples + audio.frames * static_cast<std::size_t>(audio.channels));
    return audio;
}

}  // namespace tts_server_testing
