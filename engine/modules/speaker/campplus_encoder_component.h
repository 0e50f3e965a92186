#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/core/backend_config.h"
#include "engine/modules/speaker/campplus_encoder_weights.h"

namespace engine::modules {

struct CampplusEmbedding {
    std::vector<float> values;
    std::int64_t dim = 0;
};

class CampplusBackendRunner;

// Runs the CAM++ encoder on the back end that holds its weights. The graph is built once per
// frame count and cached (one at a time); a computation holds its own reference to the graph,
// so a rebuild or release by another thread never pulls it away mid-run.
class CampplusEncoderComponent {
public:
    struct State {
        std::mutex mutex;
        std::shared_ptr<CampplusBackendRunner> runner;
        const CampplusEncoderWeights* runner_weights = nullptr;
        std::int64_t runner_frames = 0;
        core::BackendConfig runner_backend{core::BackendType::cpu, 0, 1, ""};
        std::int64_t graph_builds = 0;  // successful builds over the state's life
    };

    // Throws "CAMPPlus component requires weights" for null weights.
    CampplusEncoderComponent(std::shared_ptr<const CampplusEncoderWeights> weights, core::BackendConfig backend);
    CampplusEncoderComponent(CampplusEncoderComponent&& other) noexcept;
    CampplusEncoderComponent& operator=(CampplusEncoderComponent&& other) noexcept;
    CampplusEncoderComponent(const CampplusEncoderComponent&) = delete;
    CampplusEncoderComponent& operator=(const CampplusEncoderComponent&) = delete;
    ~CampplusEncoderComponent();

    static CampplusEncoderComponent load_from_safetensors(const std::filesystem::path& path,
                                                          core::BackendConfig backend, CampplusEncoderConfig config);
    static CampplusEncoderComponent load_from_tensor_source(std::shared_ptr<const assets::TensorSource> source,
                                                            core::BackendConfig backend, CampplusEncoderConfig config);

    const core::BackendConfig& backend() const { return backend_config_; }
    const std::shared_ptr<const CampplusEncoderWeights>& weights() const { return weights_; }
    std::int64_t embedding_size() const { return weights_ ? weights_->config.embedding_size : 0; }
    std::int64_t loaded_tensor_count() const { return weights_ ? weights_->loaded_tensor_count : 0; }
    std::int64_t skipped_buffer_count() const { return weights_ ? weights_->skipped_buffer_count : 0; }
    std::int64_t parameter_count() const { return weights_ ? weights_->parameter_count : 0; }
    // Graphs built so far by this component's state; 0 without a state.
    std::int64_t runtime_graph_builds() const;

    // features: row-major [frames][bins] filterbank values.
    CampplusEmbedding embed_from_features(const std::vector<float>& features, std::int64_t frames,
                                          std::int64_t bins) const;
    void release_runtime_graph() const;

private:
    std::shared_ptr<const CampplusEncoderWeights> weights_;
    core::BackendConfig backend_config_;
    std::shared_ptr<State> state_;
};

}  // namespace engine::modules
