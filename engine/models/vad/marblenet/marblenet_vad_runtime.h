#pragma once

// The MarbleNet network on a session's back end: log-mel features computed on the host, the
// weights uploaded once per runtime with every batch normalisation folded into the convolution
// before it (depthwise convolutions are uploaded as they are), and one kept graph, rebuilt
// only when the frame count, back end or thread count changes. Per-frame class scores become
// speech probabilities and maximal runs at or above the threshold become segments. One
// runtime per session, used by one thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_graph.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "engine/models/vad/marblenet/marblenet_vad_weights.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/conv/depthwise_conv1d_module.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/task_result.h"

namespace engine::models::marblenet_vad {

// One convolution as uploaded; both weight members hold the same two tensors.
struct BackendConv1dWeights {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    std::int64_t padding = 0;
    std::int64_t groups = 1;
    bool has_bias = false;
    modules::Conv1dWeights conv_weights;
    modules::DepthwiseConv1dWeights depthwise_weights;
};

// A convolution with its batch normalisation folded in; always has a bias.
using BackendConvBn = BackendConv1dWeights;

struct BackendSeparableConvBn {
    BackendConv1dWeights depthwise;  // not folded
    BackendConvBn pointwise;         // folded with the repeat's batch normalisation
};

struct BackendJasperBlockWeights {
    bool separable = false;
    std::vector<BackendSeparableConvBn> separable_layers;
    std::vector<BackendConvBn> layers;
    bool residual = false;
    BackendConvBn residual_layer;
};

struct MarbleNetBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    std::vector<BackendJasperBlockWeights> blocks;
    BackendConv1dWeights decoder;
};

// Row-major frames x classes.
struct MarbleNetLogits {
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::vector<float> values;
};

// Mono mixdown and linear resampling to the model rate, a centred zero-padded STFT magnitude,
// the checkpoint's mel filterbank on the power, ln(x + 2^-24), frame-major, then frames of
// ln(2^-24), the value of a silent frame, up to a multiple of pad_to. Throws "waveform is empty", "unexpected window size in checkpoint",
// "unexpected mel filterbank size in checkpoint" and the audio layer's errors.
std::vector<float> extract_runtime_audio_features(const MarbleNetWeights& weights, const runtime::AudioBuffer& audio);

// Segments of the logits' maximal runs of frames whose probability is at least the threshold
// (sigmoid of class 0 for one class, class 1 against class 0 for more), in samples of the
// input rate, within an input of input_samples samples per channel: frames that start at or
// after its end take no part and every end is clamped to it. Throws "MarbleNet VAD output must
// have at least one class" and, for a model rate below 1, "audio sample rates must be positive".
std::vector<runtime::SpeechSegment> speech_segments_from_logits(const MarbleNetLogits& logits,
                                                                const MarbleNetConfig& config, float threshold,
                                                                std::int32_t input_sample_rate,
                                                                std::int64_t input_samples);

class MarbleNetRuntime {
public:
    // The network for one input frame count; destroyed plan first, then buffer, then context.
    class Graph {
    public:
        // Throws "invalid MarbleNet graph shape", "MarbleNet execution backend is not
        // initialized", "failed to initialize ggml context", "failed to allocate graph",
        // "failed to create MarbleNet graph plan", "MarbleNet only supports regular or
        // depthwise Conv1d groups" and the modules' shape errors.
        Graph(std::shared_ptr<const MarbleNetWeights> weights,
              std::shared_ptr<const MarbleNetBackendWeights> backend_weights, std::int64_t frames,
              core::ExecutionContext& context);
        Graph(const Graph&) = delete;
        Graph& operator=(const Graph&) = delete;

        // Frame-major features of `frames` x n_mels values. Throws "feature tensor size
        // mismatch" and "MarbleNet graph compute failed".
        MarbleNetLogits run(const std::vector<float>& features);

        std::shared_ptr<const MarbleNetWeights> weights;
        std::shared_ptr<const MarbleNetBackendWeights> backend_weights;
        std::int64_t frames = 0;
        core::GgmlContextPtr ggml;
        core::TensorValue input;   // [1, n_mels, frames]
        core::TensorValue output;  // [frames', classes]
        ggml_cgraph* cgraph = nullptr;
        ggml_backend_t backend = nullptr;
        std::int32_t threads = 1;
        core::BackendBufferPtr buffer;
        core::HostGraphPlan plan;
        double plan_create_ms = 0.0;
        std::vector<float> input_staging;
        std::vector<float> output_values;
    };

    // Uploads the weights. Throws "MarbleNet runtime requires weights", "MarbleNet weights
    // require a tensor source", "MarbleNet batch norm channel count does not match conv output",
    // "MarbleNet conv weight size is not divisible by output channels", the tensor errors
    // "MarbleNet tensor rank mismatch: <name>" / "MarbleNet tensor shape mismatch: <name>" and
    // the store's errors. The context must outlive the runtime.
    MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights, core::ExecutionContext& context,
                     assets::TensorStorageType storage);
    MarbleNetRuntime(const MarbleNetRuntime&) = delete;
    MarbleNetRuntime& operator=(const MarbleNetRuntime&) = delete;

    std::vector<float> extract_audio_features(const runtime::AudioBuffer& audio) const;
    // Throws "feature tensor size mismatch" unless features hold frames x n_mels values.
    MarbleNetLogits infer_features(const std::vector<float>& features, std::int64_t frames);
    MarbleNetLogits infer_audio(const runtime::AudioBuffer& audio);
    std::vector<runtime::SpeechSegment> detect_speech(const runtime::AudioBuffer& audio, float threshold);
    // The kept graph when it fits, else a new one replacing it (a failed build keeps the old
    // one). Throws "frames must be positive", "MarbleNet execution context is not initialized".
    Graph& ensure_graph(std::int64_t frames);

    const std::shared_ptr<const MarbleNetWeights>& weights() const { return weights_; }
    const std::shared_ptr<const MarbleNetBackendWeights>& backend_weights() const { return backend_weights_; }
    const Graph* graph() const { return graph_.get(); }

private:
    std::shared_ptr<const MarbleNetWeights> weights_;
    std::shared_ptr<const MarbleNetBackendWeights> backend_weights_;
    core::ExecutionContext* context_ = nullptr;
    std::unique_ptr<Graph> graph_;
};

// Features of the audio, then the runtime's graph for their frame count.
MarbleNetLogits infer_runtime_audio(MarbleNetRuntime& runtime, const MarbleNetWeights& weights,
                                    const runtime::AudioBuffer& audio);

}  // namespace engine::models::marblenet_vad
