#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/core/backend_config.h"
#include "engine/core/graph_workspace.h"
#include "engine/modules/vocoder/hift_vocoder_weights.h"
#include "engine/sampling/torch_cuda_sampling_policy.h"

namespace engine::modules {

struct HiftVocoderOutput {
    std::vector<float> samples;
    std::int64_t channels = 1;
    std::int64_t sample_count = 0;
    std::int64_t sample_rate = 0;
};

// Wall time of each stage of the last `run`, in milliseconds; a graph build
// counts in its stage.
struct HiftStageTimes {
    double f0 = 0.0;
    double source = 0.0;
    double stft = 0.0;
    double generator = 0.0;
    double istft = 0.0;
    // Of the F0 and generator stages: building graphs for a new frame count, and placing them
    // in their activation buffers (which grow only past the longest run so far).
    double build = 0.0;
    double allocate = 0.0;
};

// The vocoder's inference: F0 graph, harmonic source, source STFT, generator
// graph and host inverse STFT. One mutex serialises every use; both graphs are
// cached per mel frame count, and each kind keeps one activation buffer across
// frame counts, grown to the longest run so far (the memory that run alone
// needs, about 0.2 MiB per mel frame at 512 channels: 97 MiB for 10 s) until
// `release_caches_locked` frees it.
class HiftRunner {
public:
    HiftRunner(const HiftVocoderWeights* weights, core::BackendConfig backend);
    ~HiftRunner();
    HiftRunner(const HiftRunner&) = delete;
    HiftRunner& operator=(const HiftRunner&) = delete;

    HiftVocoderOutput run(const std::vector<float>& mel, std::int64_t frames, std::uint64_t seed, std::uint64_t offset,
                          const std::vector<float>* noise);
    // The caller holds mutex().
    std::vector<float> predict_f0_locked(const std::vector<float>& mel, std::int64_t frames);
    // The caller holds mutex().
    void release_caches_locked();
    std::mutex& mutex() const { return mutex_; }

    // For callers that watch the caches: whether each graph is currently built,
    // and how many times each was built over the runner's life.
    bool has_f0_graph() const { return f0_runner_ != nullptr; }
    bool has_generator_graph() const { return backend_runner_ != nullptr; }
    std::int64_t f0_graph_builds() const { return f0_graph_builds_; }
    std::int64_t generator_graph_builds() const { return generator_graph_builds_; }
    // Bytes of both activation buffers (read under mutex() or while no call runs).
    std::size_t activation_bytes() const;
    // Read under mutex() or while no call runs.
    const HiftStageTimes& last_stage_times() const { return stage_times_; }
    // The generator graph of the last run with its inputs in place (null before the first), for
    // a profile that runs its nodes one at a time; read while no call runs.
    ggml_cgraph* generator_graph() const;

    struct F0Runner;
    struct BackendRunner;

private:
    const HiftVocoderWeights* weights_;
    core::BackendConfig backend_;
    std::optional<sampling::TorchCudaSamplingPolicy> sampling_policy_;
    mutable std::mutex mutex_;
    // Declared before the graphs placed in them.
    core::GallocrPtr f0_allocator_;
    core::GallocrPtr generator_allocator_;
    std::unique_ptr<F0Runner> f0_runner_;
    std::unique_ptr<BackendRunner> backend_runner_;
    std::int64_t f0_graph_builds_ = 0;
    std::int64_t generator_graph_builds_ = 0;
    HiftStageTimes stage_times_;
};

class HiftVocoderComponent {
public:
    struct State {
        std::unique_ptr<HiftRunner> runner;
    };

    HiftVocoderComponent(std::shared_ptr<const HiftVocoderWeights> weights, core::BackendConfig backend);

    static HiftVocoderComponent load_from_tensor_source(std::shared_ptr<const assets::TensorSource> source,
                                                        core::BackendConfig backend, HiftVocoderConfig config);
    static HiftVocoderComponent load_from_safetensors(const std::string& path, core::BackendConfig backend,
                                                      HiftVocoderConfig config);

    const core::BackendConfig& backend() const { return backend_; }
    const std::shared_ptr<const HiftVocoderWeights>& weights() const { return weights_; }
    std::int64_t sample_rate() const { return weights_ ? weights_->config.sample_rate : 0; }
    std::int64_t num_mels() const { return weights_ ? weights_->config.num_mels : 0; }
    std::int64_t loaded_tensor_count() const { return weights_ ? weights_->loaded_tensor_count : 0; }
    std::int64_t parameter_count() const { return weights_ ? weights_->parameter_count : 0; }

    HiftVocoderOutput synthesize(const std::vector<float>& mel, std::int64_t frames, std::uint64_t seed,
                                 std::uint64_t offset, const std::vector<float>* noise = nullptr) const;
    std::vector<float> predict_f0(const std::vector<float>& mel, std::int64_t frames) const;
    void release_runtime_cache() const;
    // The runner behind the state; null when the component has none.
    const HiftRunner* runner() const { return state_ ? state_->runner.get() : nullptr; }

private:
    HiftRunner& require_runner() const;

    std::shared_ptr<const HiftVocoderWeights> weights_;
    core::BackendConfig backend_;
    std::shared_ptr<State> state_;
};

}  // namespace engine::modules
