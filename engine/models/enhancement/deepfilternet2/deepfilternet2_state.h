#pragma once

// What a loaded DeepFilterNet2 checkpoint holds: every tensor by name (the checkpoint's and the
// ones derived at load), the back end and weight store they live on, and the cached network
// graph. Shared read-only by the model handles; the graph cache and every run on the shared
// back end are serialised by `mutex`.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"

namespace engine::audio {

class DeepFilterNet2ForwardGraph;

struct NamedWeight {
    std::vector<std::int64_t> shape;  // checkpoint order, outermost first
    std::vector<float> values;        // released after upload except for "mask.erb_inv_fb"
    core::TensorValue tensor;
};

using DeepFilterNet2WeightMap = std::unordered_map<std::string, NamedWeight>;

struct DeepFilterNet2Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;  // row-major in shape
};

// The network's four outputs.
struct DeepFilterNet2Outputs {
    DeepFilterNet2Tensor erb_mask;  // [1, 1, T, 32]: gain per frame and ERB band
    DeepFilterNet2Tensor df_coefs;  // [1, T, 96, 10]: taps 0..4 of each bin, real then imaginary
    DeepFilterNet2Tensor lsnr;      // [1, T, 1]: local SNR estimate in (-15, 35)
    DeepFilterNet2Tensor df_alpha;  // [1, T, 1]: weight of the deep-filtered spectrum
};

// Members are destroyed bottom up: the graph first, then the weights, the store, the back end.
struct DeepFilterNet2ModelState {
    DeepFilterNet2ModelState();
    ~DeepFilterNet2ModelState();
    DeepFilterNet2ModelState(const DeepFilterNet2ModelState&) = delete;
    DeepFilterNet2ModelState& operator=(const DeepFilterNet2ModelState&) = delete;

    core::BackendPtr backend;
    core::BackendType backend_type = core::BackendType::cpu;
    std::shared_ptr<core::BackendWeightStore> weight_store;
    DeepFilterNet2WeightMap weights;
    mutable std::unique_ptr<DeepFilterNet2ForwardGraph> forward_graph;
    mutable std::mutex mutex;
};

}  // namespace engine::audio
