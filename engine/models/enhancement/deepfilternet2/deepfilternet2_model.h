#pragma once

// The DeepFilterNet2 speech denoiser for mono 48 kHz audio: a movable handle over one shared,
// read-only loaded state. The network gives per frame 32 ERB band gains and a 5-tap complex
// deep filter for the lowest 96 bins; the host applies both and resynthesises the waveform.
// Runs on handles sharing one state are serialised by the state's mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_state.h"
#include "engine/models/enhancement/mono_audio.h"
#include "engine/core/backend_config.h"

namespace engine::audio {

inline constexpr const char* kDeepFilterNet2CheckpointName = "deepfilternet2.safetensors";

class DeepFilterNet2Model {
public:
    DeepFilterNet2Model() = default;
    // Throws "DeepFilterNet2 requires loaded named weights" unless the state holds a back end,
    // a weight store and weights.
    explicit DeepFilterNet2Model(std::shared_ptr<const DeepFilterNet2ModelState> state);
    DeepFilterNet2Model(DeepFilterNet2Model&& other) noexcept;
    DeepFilterNet2Model& operator=(DeepFilterNet2Model&& other) noexcept;
    DeepFilterNet2Model(const DeepFilterNet2Model&) = delete;
    DeepFilterNet2Model& operator=(const DeepFilterNet2Model&) = delete;
    ~DeepFilterNet2Model();

    // Reads directory / "deepfilternet2.safetensors" (one CPU thread by default). A failed load
    // leaves nothing behind.
    static DeepFilterNet2Model load_from_directory(const std::filesystem::path& directory);
    static DeepFilterNet2Model load_from_directory(const std::filesystem::path& directory,
                                                   const core::BackendConfig& config);

    const std::shared_ptr<const DeepFilterNet2ModelState>& state() const { return state_; }

    // Whole signal at 48 kHz, same length out. One pass up to 96000 samples, else overlapping
    // 48000-sample segments. Throws "DeepFilterNet2 model is not initialized", "DeepFilterNet2
    // waveform input is empty".
    MonoAudio run_mono_48k(const std::vector<float>& samples) const;
    // The network alone on feat_erb [1, 1, T, 32] and feat_spec [1, 2, T, 96].
    DeepFilterNet2Outputs run_features(const std::vector<float>& feat_erb, const std::vector<std::int64_t>& erb_shape,
                                       const std::vector<float>& feat_spec,
                                       const std::vector<std::int64_t>& spec_shape) const;

private:
    std::shared_ptr<const DeepFilterNet2ModelState> state_;
};

}  // namespace engine::audio
