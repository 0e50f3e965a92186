#pragma once

// GTCRN: a small speech denoiser for 16 kHz mono audio. One network graph, built for a single
// 512-point STFT frame, predicts a complex ratio mask for the frame's 257 bins; all temporal
// context lives in caches carried from one frame to the next, so the same graph serves whole
// files and live streams.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/models/enhancement/mono_audio.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv2d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/batch_norm_eval_modules.h"
#include "engine/modules/normalization/layer_norm_modules.h"


namespace engine::audio {

class GTCRNFrameGraph;

// The STFT frame exchanged with the network: bin k's real part at 2k, imaginary part at 2k + 1.
inline constexpr std::int64_t kGTCRNBins = 257;
inline constexpr std::size_t kGTCRNFrameFloats = 514;
inline constexpr std::int64_t kGTCRNSampleRate = 16000;
inline constexpr std::int64_t kGTCRNFftSize = 512;
inline constexpr std::int64_t kGTCRNHop = 256;
// Dilations of the six GT blocks in graph order (encoder 2-4, decoder 0-2); each block's conv
// cache holds 2 x dilation time steps of [16, 33].
inline constexpr std::array<std::int64_t, 6> kGTCRNCacheDilations = {1, 2, 5, 5, 2, 1};
inline constexpr std::int64_t kGTCRNWidth = 33;
inline constexpr std::int64_t kGTCRNChannels = 16;

struct Conv2dLayer {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_h = 0;
    std::int64_t kernel_w = 0;
    std::int32_t stride_h = 1;
    std::int32_t stride_w = 1;
    std::int32_t pad_h = 0;
    std::int32_t pad_w = 0;
    std::int32_t dilation_h = 1;
    std::int32_t dilation_w = 1;
    std::int32_t groups = 1;
    modules::Conv2dWeights weights;
};

// Batch norm with its running statistics already folded into scale and bias.
struct FoldedBatchNorm {
    modules::BatchNorm2dEvalWeights weights;
    std::int64_t channels = 0;
};

struct ConvBlockWeights {
    Conv2dLayer conv;
    FoldedBatchNorm bn;
    core::TensorValue act;  // PReLU slope [1]; empty in the last block
    bool is_last = false;   // ends in tanh instead of PReLU
};

// Gates in the order reset, update, new within the 3H rows.
struct GruWeights {
    modules::LinearWeights ih;
    modules::LinearWeights hh;
    std::int64_t input_size = 0;
    std::int64_t hidden_size = 0;
};

// rnn1 serves the first half of the features and of the state, rnn2 the second half.
struct GroupedGruWeights {
    GruWeights rnn1;
    GruWeights rnn2;
};

struct GTConvBlockWeights {
    Conv2dLayer point_conv1;
    FoldedBatchNorm point_bn1;
    core::TensorValue point_act;
    Conv2dLayer depth_conv;
    FoldedBatchNorm depth_bn;
    core::TensorValue depth_act;
    Conv2dLayer point_conv2;
    FoldedBatchNorm point_bn2;
    GruWeights att_gru;
    modules::LinearWeights att_fc;
    std::int64_t dilation = 1;
};

struct DPGRNNWeights {
    GroupedGruWeights intra_rnn;
    GroupedGruWeights intra_rnn_reverse;
    modules::LinearWeights intra_fc;
    modules::NormWeights intra_ln;
    GroupedGruWeights inter_rnn;
    modules::LinearWeights inter_fc;
    modules::NormWeights inter_ln;
};

// Built once by loading and read-only afterwards. Destroyed in reverse order: the store (and its
// weight buffer) goes before the back end is freed. The CPU back end keeps its worker threads
// between computes, so a frame's tiny compute does not start and join threads every time.
struct GTCRNModelState {
    std::string checkpoint_path;
    core::BackendPtr backend;
    core::BackendType backend_type = core::BackendType::cpu;
    std::shared_ptr<core::BackendWeightStore> weight_store;
    modules::LinearWeights erb_fc;
    modules::LinearWeights ierb_fc;
    std::array<ConvBlockWeights, 2> encoder_conv_blocks;
    std::array<GTConvBlockWeights, 3> encoder_gt_blocks;
    std::array<DPGRNNWeights, 2> dpgrnn_blocks;
    std::array<GTConvBlockWeights, 3> decoder_gt_blocks;
    std::array<ConvBlockWeights, 2> decoder_conv_blocks;
    // Sessions of one state share its back end; a CPU back end's plans share one work buffer
    // and other back ends need not be reentrant, so computes on the state take turns.
    mutable std::mutex compute_mutex;
};

class GTCRNStreamingSession;

class GTCRNModel {
public:
    GTCRNModel() = default;
    // Throws "GTCRN model requires state" for a null pointer.
    explicit GTCRNModel(std::shared_ptr<const GTCRNModelState> state);
    GTCRNModel(GTCRNModel&& other) noexcept = default;
    GTCRNModel& operator=(GTCRNModel&& other) noexcept = default;
    GTCRNModel(const GTCRNModel&) = delete;
    GTCRNModel& operator=(const GTCRNModel&) = delete;
    ~GTCRNModel() = default;

    // One CPU thread.
    static GTCRNModel load_from_safetensors(const std::filesystem::path& path);
    // Every call builds a new state on a new back end; tensors not named by the layout are ignored.
    static GTCRNModel load_from_safetensors(const std::filesystem::path& path, const core::BackendConfig& config);

    // 16 kHz in, 16 kHz out, exactly as many samples as the input, through a fresh session.
    MonoAudio denoise_mono_16k(const std::vector<float>& samples) const;
    // Throws "GTCRN model is not initialized" on an empty model.
    std::unique_ptr<GTCRNStreamingSession> create_streaming_session() const;

    std::shared_ptr<const GTCRNModelState> state;
};

class GTCRNStreamingSession {
public:
    struct State {
        std::array<std::vector<float>, 6> conv_caches;
        std::array<std::vector<float>, 6> tra_caches;
        std::array<std::vector<float>, 2> inter_caches;
        std::unique_ptr<GTCRNFrameGraph> frame_graph;

        explicit State(const GTCRNModelState& model_state);
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        // Every cache back to its size, all zeros.
        void reset();
    };

    // Throws "GTCRN streaming session requires model state" for a null pointer.
    explicit GTCRNStreamingSession(std::shared_ptr<const GTCRNModelState> model_state);
    GTCRNStreamingSession(GTCRNStreamingSession&& other) noexcept;
    GTCRNStreamingSession& operator=(GTCRNStreamingSession&& other) noexcept;
    GTCRNStreamingSession(const GTCRNStreamingSession&) = delete;
    GTCRNStreamingSession& operator=(const GTCRNStreamingSession&) = delete;
    ~GTCRNStreamingSession();

    // 514 floats in, 514 out; advances the caches. The caller vouches for both lengths. A null
    // pointer or a moved-from session throws "GTCRN streaming session is not initialized".
    void process_stft_frame(const float* input, float* output);
    // The same with the length checked: an input of anything but 514 values throws "GTCRN
    // streaming frame must hold 514 values, got N" before the caches are touched; the output is
    // sized to 514.
    void process_stft_frame(const std::vector<float>& input, std::vector<float>& output);
    // Zeroes the caches and keeps the graph.
    void reset();

    const State* session_state() const { return state.get(); }

    std::shared_ptr<const GTCRNModelState> model_state;
    std::unique_ptr<State> state;
};

}  // namespace engine::audio
