#pragma once

// The RNNoise network on the back end. Per frame: two causal kernel-3 convolutions (as linear
// layers over the current and two previous frames), three GRUs and two sigmoid heads over the
// concatenated second convolution output and GRU states. The sequence graph unrolls up to
// `capacity` frames into one graph; the frame graph computes one frame and leaves the memory
// shifting to its caller. Every tensor of a graph gets its own memory in one back-end buffer,
// so a graph is built once and run many times. A graph is used by one thread at a time.

#include <cstdint>
#include <vector>

#include "engine/models/enhancement/rnnoise/rnnoise_config.h"
#include "engine/models/enhancement/rnnoise/rnnoise_weights.h"
#include "engine/core/backend_graph.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

namespace engine::audio {

// Recurrent state of the sequence graph, zero at construction.
struct RnnoiseSequenceState {
    explicit RnnoiseSequenceState(const RnnoiseConfig& config);

    std::vector<float> conv1_memory;  // 2 x 65, oldest first
    std::vector<float> conv2_memory;  // 2 x 128, oldest first
    std::vector<float> gru1_state;    // 384
    std::vector<float> gru2_state;
    std::vector<float> gru3_state;
};

struct RnnoiseSequenceRunOutput {
    std::vector<float> gains;  // count x 32, frame-major
    std::vector<float> vad;    // count
};

// The recurrent inputs both graphs take: the two convolution memories, the three GRU states,
// and a constant vector of ones (for 1 - z).
struct RnnoiseStateTensors {
    core::TensorValue conv1_memory;  // [130]
    core::TensorValue conv2_memory;  // [256]
    core::TensorValue gru1_state;    // [384]
    core::TensorValue gru2_state;
    core::TensorValue gru3_state;
    core::TensorValue ones;
};

class RnnoiseSequenceGraph {
public:
    // Throws "RNNoise sequence graph capacity must be positive", "RNNoise sequence graph
    // capacity exceeds the graph budget: <capacity>" when the unrolled graph would not fit its
    // node or descriptor budget, "failed to create RNNoise sequence graph context" and
    // "failed to allocate RNNoise sequence graph buffer".
    RnnoiseSequenceGraph(const RnnoiseWeights& weights, std::int64_t capacity);
    RnnoiseSequenceGraph(const RnnoiseSequenceGraph&) = delete;
    RnnoiseSequenceGraph& operator=(const RnnoiseSequenceGraph&) = delete;

    std::int64_t capacity() const { return capacity_; }

    // count rows of 65 features; rows count .. capacity-1 run as zeros, so the state returned
    // is the one after all capacity steps. Throws "RNNoise sequence graph input shape
    // mismatch" and "RNNoise sequence GGML graph compute failed" (state untouched then).
    RnnoiseSequenceRunOutput run(const float* features, std::int64_t count, RnnoiseSequenceState& state) const;

private:
    const RnnoiseWeights& weights_;
    std::int64_t capacity_ = 0;
    core::GgmlContextPtr context_;
    core::TensorValue features_;
    RnnoiseStateTensors inputs_;
    core::TensorValue gains_;
    core::TensorValue vad_;
    core::TensorValue conv1_memory_out_;
    core::TensorValue conv2_memory_out_;
    core::TensorValue gru1_state_out_;
    core::TensorValue gru2_state_out_;
    core::TensorValue gru3_state_out_;
    ggml_cgraph* graph_ = nullptr;
    core::BackendBufferPtr buffer_;
    core::HostGraphPlan plan_;
    mutable std::vector<float> input_scratch_;
};

class RnnoiseFrameGraph {
public:
    // Throws "failed to create RNNoise graph context" and "failed to allocate RNNoise graph buffer".
    explicit RnnoiseFrameGraph(const RnnoiseWeights& weights);
    RnnoiseFrameGraph(const RnnoiseFrameGraph&) = delete;
    RnnoiseFrameGraph& operator=(const RnnoiseFrameGraph&) = delete;

    // One frame from the given memories and states; the outputs are resized to their tensors
    // (an output may be the same vector as an input state). Throws "RNNoise GGML graph compute failed".
    void run(const float* features, const std::vector<float>& conv1_memory, const std::vector<float>& conv2_memory,
             const std::vector<float>& gru1_state, const std::vector<float>& gru2_state,
             const std::vector<float>& gru3_state, std::vector<float>& conv1_output,
             std::vector<float>& conv2_output, std::vector<float>& gru1_out, std::vector<float>& gru2_out,
             std::vector<float>& gru3_out, std::vector<float>& gains, float& vad) const;

    // h' = (1 - z) n + z h with the gates of the reset, update, new row blocks.
    static core::TensorValue gru(core::ModuleBuildContext& context, const core::TensorValue& input,
                                 const core::TensorValue& state, const core::TensorValue& ones,
                                 const GruGraphWeights& weights);

private:
    const RnnoiseWeights& weights_;
    core::GgmlContextPtr context_;
    core::TensorValue features_;
    RnnoiseStateTensors inputs_;
    core::TensorValue conv1_output_;
    core::TensorValue conv2_output_;
    core::TensorValue gru1_out_;
    core::TensorValue gru2_out_;
    core::TensorValue gru3_out_;
    core::TensorValue gains_;
    core::TensorValue vad_;
    ggml_cgraph* graph_ = nullptr;
    core::BackendBufferPtr buffer_;
    core::HostGraphPlan plan_;
};

}  // namespace engine::audio
