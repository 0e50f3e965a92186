#pragma once

// ZipEnhancer: a spectral speech denoiser for mono 16 kHz audio. A convolutional encoder, four
// time-frequency Zipformer encoders and two decoders turn the compressed magnitude and the
// phase of the noisy spectrum into a clean compressed magnitude and phase. The handle is a
// movable share of one read-only loaded state; the state caches one network graph per frame
// count and replaces it without a lock, so a model is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/models/enhancement/mono_audio.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_value.h"

namespace engine::audio {

inline constexpr const char* kZipEnhancerCheckpointName = "zipenhancer.safetensors";
inline constexpr std::int32_t kZipEnhancerSampleRate = 16000;

class ZipEnhancerForwardGraph;

// One checkpoint tensor.
struct Param {
    std::vector<std::int64_t> shape;  // as stored, outermost first
    std::vector<float> values;        // host copy, kept only for the tensors graph building reads
    core::TensorValue tensor;         // uploaded F32; a tensor without dims is [1]
};

using ZipEnhancerParams = std::unordered_map<std::string, Param>;

// Members are destroyed bottom up: the graph (which borrows the back end and the weights)
// first, then the parameters, the store and the back end.
struct ZipEnhancerModelState {
    ZipEnhancerModelState();
    ~ZipEnhancerModelState();
    ZipEnhancerModelState(const ZipEnhancerModelState&) = delete;
    ZipEnhancerModelState& operator=(const ZipEnhancerModelState&) = delete;

    core::BackendPtr backend;
    core::BackendType backend_type = core::BackendType::cpu;
    std::shared_ptr<core::BackendWeightStore> weights;
    ZipEnhancerParams params;
    mutable std::unique_ptr<ZipEnhancerForwardGraph> forward_graph;
};

class ZipEnhancerModel {
public:
    ZipEnhancerModel() = default;
    explicit ZipEnhancerModel(std::shared_ptr<const ZipEnhancerModelState> state);
    ZipEnhancerModel(ZipEnhancerModel&& other) noexcept;
    ZipEnhancerModel& operator=(ZipEnhancerModel&& other) noexcept;
    ZipEnhancerModel(const ZipEnhancerModel&) = delete;
    ZipEnhancerModel& operator=(const ZipEnhancerModel&) = delete;
    ~ZipEnhancerModel();

    // Reads directory / "zipenhancer.safetensors" onto a CPU back end with one thread.
    static ZipEnhancerModel load_from_directory(const std::filesystem::path& directory);
    // Every tensor must be F32 of rank 4 or less; none is required at load: a missing one is
    // reported when the network graph is first built. A failed load leaves nothing behind.
    static ZipEnhancerModel load_from_directory(const std::filesystem::path& directory,
                                                const core::BackendConfig& config);

    // Mono 16 kHz at any level in, 16 kHz out. Throws "ZipEnhancerModel is not loaded" and
    // "ZipEnhancer input waveform is empty"; the length of the result follows the routing of
    // the denoising pipeline.
    MonoAudio denoise_mono_16k(const std::vector<float>& samples) const;

    std::shared_ptr<const ZipEnhancerModelState> state;
};

// "missing ZipEnhancer tensor: " + name when absent.
const Param& require_param(const ZipEnhancerParams& params, const std::string& name);
// "ZipEnhancer tensor shape mismatch: " + label unless the stored dims equal `dims` exactly.
void require_shape(const Param& param, const std::vector<std::int64_t>& dims, const std::string& label);
// No dims give [1]; more than four throw "ZipEnhancer tensor rank exceeds GGML wrapper rank".
core::TensorShape tensor_shape_from_vector(const std::vector<std::int64_t>& dims);

}  // namespace engine::audio
