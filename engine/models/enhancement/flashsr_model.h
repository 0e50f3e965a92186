#pragma once

// FlashSR: 16 kHz mono speech to 48 kHz with a small convolutional generator. The network runs
// either as a ggml graph on the model's back end or as plain loops on the calling thread; long
// inputs go through in overlapping 4 s segments that are cross-faded, and every result is
// normalised to a peak of 0.999.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/models/enhancement/mono_audio.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv1d_module.h"

namespace engine::audio {

class FlashSrGraph;
class FlashSrDsp;
struct FlashSrDspBuffers;

// Channels of the feature signal everywhere inside the network.
inline constexpr std::int64_t kFlashSrChannels = 32;
// Taps of the anti-aliasing lowpass filter.
inline constexpr std::int64_t kFlashSrFilterTaps = 12;

// The loaded weights; immutable once loaded and shared by a model's runners.
struct FlashSrWeights {
    struct Conv {
        std::int64_t out_channels = 0;
        std::int64_t in_channels = 0;
        std::int64_t kernel_size = 0;
        modules::Conv1dWeights weights;
    };
    // One Snake activation: alpha [32] and inv_beta [32].
    struct ActivationParams {
        core::TensorValue alpha;
        core::TensorValue inv_beta;
    };
    struct ResBlockWeights {
        std::array<Conv, 3> convs1;
        std::array<Conv, 3> convs2;
        std::array<ActivationParams, 6> activations;
    };

    // Declared first, so the store (which uses it) goes before it.
    core::BackendPtr backend;
    core::BackendType backend_type = core::BackendType::cpu;
    int threads = 1;
    std::shared_ptr<core::BackendWeightStore> store;
    Conv conv_pre;
    Conv conv_post;
    // Checkpoint block 2 (kernel 11), then block 0 (kernel 3).
    std::array<ResBlockWeights, 2> blocks;
    std::array<std::int64_t, 2> block_kernels{11, 3};
    ActivationParams activation_post;
    // Channel-diagonal [32, 32, 12] filters derived from the checkpoint's 12 taps f: f[k] for
    // downsampling, 2 f[11 - k] for upsampling.
    core::TensorValue downsample_weight;
    core::TensorValue upsample_weight;

    FlashSrWeights() = default;
    FlashSrWeights(const FlashSrWeights&) = delete;
    FlashSrWeights& operator=(const FlashSrWeights&) = delete;
    ~FlashSrWeights();
};

// True when the host realisation runs: always false off the CPU; on the CPU unless
// VOCALITH_FLASHSR_DSP begins with the digit 0 (read at every call).
bool flashsr_dsp_enabled(const FlashSrWeights& weights);

class FlashSrModel {
public:
    FlashSrModel();
    // Throws "FlashSR weights are missing" for an empty pointer.
    explicit FlashSrModel(std::shared_ptr<const FlashSrWeights> weights);
    FlashSrModel(FlashSrModel&& other) noexcept;
    FlashSrModel& operator=(FlashSrModel&& other) noexcept;
    FlashSrModel(const FlashSrModel&) = delete;
    FlashSrModel& operator=(const FlashSrModel&) = delete;
    ~FlashSrModel();

    // Opens directory/"flashsr.safetensors"; the default configuration is one CPU thread.
    static FlashSrModel load_from_directory(const std::filesystem::path& directory);
    static FlashSrModel load_from_directory(const std::filesystem::path& directory, const core::BackendConfig& config);
    static FlashSrModel load_from_tensor_source(std::shared_ptr<const assets::TensorSource> source,
                                                const core::BackendConfig& config);

    // 48 kHz output of 3 N samples at a peak of 0.999. Builds and replaces the cached runners,
    // so one model serves one thread at a time; a mutex keeps two callers from corrupting them.
    MonoAudio super_resolve_mono_16k(const std::vector<float>& samples) const;

    bool loaded() const { return weights_ != nullptr; }
    const std::shared_ptr<const FlashSrWeights>& weights() const { return weights_; }
    // Graphs built so far (one per change of input length on the graph realisation).
    std::int64_t graphs_built() const { return graphs_built_; }

private:
    std::vector<float> run_network(const std::vector<float>& samples, FlashSrDspBuffers& buffers) const;
    std::vector<float> run_segmented(const std::vector<float>& samples) const;
    void release_runners() noexcept;

    std::shared_ptr<const FlashSrWeights> weights_;
    mutable std::unique_ptr<FlashSrGraph> graph_;
    mutable std::unique_ptr<FlashSrDsp> dsp_;
    mutable std::int64_t graphs_built_ = 0;
    std::unique_ptr<std::mutex> runners_mutex_;
};

// Every sample times 0.999 / peak (the quotient in single precision); an empty or all-zero
// signal throws "FlashSR output normalization has zero peak".
std::vector<float> normalize_output(std::vector<float> samples);

// Input lengths of the segmented path: whole-signal runs up to kFlashSrWholeSamples, beyond
// that segments of kFlashSrSegmentSamples every kFlashSrSegmentHop.
inline constexpr std::int64_t kFlashSrWholeSamples = 128000;
inline constexpr std::int64_t kFlashSrSegmentSamples = 64000;
inline constexpr std::int64_t kFlashSrSegmentHop = 48000;

// The padded length L of the segmented path: the smallest L >= n with
// (L - 64000) mod 48000 = 0.
std::int64_t flashsr_padded_length(std::int64_t n);
// The cross-fade weight of output sample i of a segment; the first and last flags name the
// segment's place.
float flashsr_segment_weight(std::int64_t i, bool first, bool last);

}  // namespace engine::audio
