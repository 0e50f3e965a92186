#pragma once

// The engine reached through its C interface inside this process, set up the way the speech
// server sets it up (one offline text-to-speech session on the "best" back end, as many threads
// as the server gives it): the reference for what the server relays, and the direct path the
// synthesis benchmark compares the server with.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capi/vocalith.h"

namespace tts_server_testing {

struct DirectAudio {
    std::vector<float> samples;  // interleaved
    std::size_t frames = 0;
    int sample_rate = 0;
    int channels = 0;
};

// A reference voice as the server hands it on after reading the request's WAV file.
struct DirectReference {
    std::vector<float> samples;  // interleaved
    int sample_rate = 0;
    int channels = 1;
};

class DirectEngine {
public:
    // Loads the file under the family and creates the session; on failure error() holds the
    // engine's text and nothing is loaded.
    DirectEngine(const std::string& family, const std::string& path);

    bool loaded() const { return session_ != nullptr; }
    const std::string& error() const { return error_; }
    // Of the last run; a request that could not be filled counts as a run that failed.
    vocalith_status status() const { return status_; }
    // Wall time of the model load and the session creation together.
    double load_seconds() const { return load_seconds_; }
    // The model's request option names, in the engine's order.
    std::vector<std::string> options() const;

    // One offline run; nothing (and error() set) when the engine refuses.
    std::optional<DirectAudio> synthesize(const std::string& text, const std::string& language,
                                          const std::map<std::string, std::string>& options,
                                          const DirectReference* reference = nullptr);

private:
    std::unique_ptr<vocalith_registry, decltype(&vocalith_registry_free)> registry_{nullptr, &vocalith_registry_free};
    std::unique_ptr<vocalith_model, decltype(&vocalith_model_free)> model_{nullptr, &vocalith_model_free};
    std::unique_ptr<vocalith_session, decltype(&vocalith_session_free)> session_{nullptr, &vocalith_session_free};
    std::string error_;
    vocalith_status status_ = VOCALITH_OK;
    double load_seconds_ = 0.0;
};

}  // namespace tts_server_testing
