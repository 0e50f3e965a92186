#pragma once

// Everything a loaded RNNoise checkpoint holds, shared read-only by the model handles and the
// streaming sessions made from it. Only the sequence-graph cache changes after loading; it and
// every graph computation on the shared back end are serialised by `mutex`.

#include <filesystem>
#include <memory>
#include <mutex>

#include "engine/models/enhancement/rnnoise/rnnoise_config.h"
#include "engine/models/enhancement/rnnoise/rnnoise_layers.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/ggml_handles.h"

namespace engine::audio {

class RnnoiseSequenceGraph;

// Members are destroyed bottom up: the cached graph first, then the share of the weight
// store, then the back end, then the path.
struct RnnoiseWeights {
    RnnoiseWeights();
    ~RnnoiseWeights();
    RnnoiseWeights(const RnnoiseWeights&) = delete;
    RnnoiseWeights& operator=(const RnnoiseWeights&) = delete;

    RnnoiseConfig config;
    std::filesystem::path source_path;
    core::BackendPtr backend;
    core::BackendType backend_type = core::BackendType::cpu;
    std::shared_ptr<core::BackendWeightStore> store;
    ConvGraphWeights conv1;
    ConvGraphWeights conv2;
    GruGraphWeights gru1;
    GruGraphWeights gru2;
    GruGraphWeights gru3;
    DenseGraphWeights dense_out;
    DenseGraphWeights vad_dense;
    mutable std::unique_ptr<RnnoiseSequenceGraph> sequence_graph;
    mutable std::mutex mutex;
};

}  // namespace engine::audio
