#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codecs/qwen3_decoder_stream_state.h"
#include "engine/codecs/qwen3_decoder_weights.h"
#include "engine/core/constant_tensor_cache.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/graph_workspace.h"

// One compiled graph of the Qwen3 speech decoder for a fixed number of code frames: quantizer
// lookup, pre-convolution, sliding-window transformer, ConvNeXt upsampling and the SnakeBeta
// waveform decoder, ending in one mono signal clamped to [-1, 1]. With a stream state the graph
// carries the causal history of its convolutions and attention across runs. Its activations go
// into a buffer of its own, or into the one of a given allocator that outlives it (kept by a
// caller that replaces one graph by another, so the memory is touched once, not per graph).
// Every failure is a std::runtime_error; a failed construction releases what it created.

namespace engine::codecs {

namespace qwen3 {

// One node of the decoder's waveform side, a chain from the first decoder convolution to the
// output convolution in which each node reads the one before it (and a residual unit's last
// convolution the unit's input): its output frames per code frame, and the input frames its
// output frame u reads, from u / stride - reach (integer division) up to those of u.
struct WaveformStep {
    std::int64_t frames_per_code = 1;
    std::int64_t stride = 1;
    std::int64_t reach = 0;
};

// The output frames [lo, hi) each step must compute, in the steps' order, so that the last
// step's frames of code frames [first, end) come out as a whole run computes them: every step's
// frames of code frames before `end`, from what the steps after it read.
std::vector<std::int32_t> waveform_step_limits(const std::vector<WaveformStep>& steps, std::int64_t first,
                                               std::int64_t end);

}  // namespace qwen3

class Qwen3SpeechTokenizerDecoderGraph {
public:
    Qwen3SpeechTokenizerDecoderGraph(std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> weights,
                                     std::int64_t frames, core::ExecutionContext& context,
                                     core::ConstantTensorCache& constants, unsigned long graph_arena_bytes,
                                     bool use_flash_attention, Qwen3SpeechDecoderStreamState* stream_state,
                                     ggml_gallocr_t shared_allocator = nullptr);
    ~Qwen3SpeechTokenizerDecoderGraph();
    Qwen3SpeechTokenizerDecoderGraph(const Qwen3SpeechTokenizerDecoderGraph&) = delete;
    Qwen3SpeechTokenizerDecoderGraph& operator=(const Qwen3SpeechTokenizerDecoderGraph&) = delete;

    // `count` frame-major codes, at most frames() frames (missing frames decode code 0); the
    // whole output, output_samples() values. A stateful graph takes exactly frames() frames.
    std::vector<float> run(const std::int32_t* values, std::size_t count);
    // The samples of frames [first, count / codebooks) alone, for a caller that drops the rest:
    // on the CPU the waveform side computes only what those samples need (the frames before
    // `first` still feed the transformer and the convolutions' history), with the bits of run.
    // Requires first below the frame count.
    std::vector<float> run_frames(const std::int32_t* values, std::size_t count, std::int64_t first);
    // Places the graph's activations in `allocator`'s buffer again (growing it if needed), for a
    // graph built with that shared allocator whose buffer others used since; inputs are uploaded
    // by run.
    void place(ggml_gallocr_t allocator);

    std::int64_t frames() const { return frames_; }
    std::int64_t output_samples() const { return output_samples_; }
    const Qwen3SpeechTokenizerDecoderWeights* weights() const { return weights_.get(); }
    ggml_backend_t backend() const { return backend_; }
    std::int32_t threads() const { return threads_; }
    bool stateful() const { return stream_ != nullptr; }
    double last_upload_ms() const { return upload_ms_; }
    double last_compute_ms() const { return compute_ms_; }
    double last_read_ms() const { return read_ms_; }
    // The compiled graph, for profiling tools that time its nodes one by one.
    ggml_cgraph* graph() const { return graph_; }
    // Whether run_frames computes only what its samples need (the CPU back end, F32 convolutions,
    // no stream state); otherwise it computes everything and drops the rest.
    bool limits_frames() const { return limits_ != nullptr; }

private:
    void fill_mask();
    // Uploads and computes; the samples of frames [first, frames run) are computed, and with
    // `whole` every sample. Returns the frames run.
    std::size_t compute(const std::int32_t* values, std::size_t count, std::int64_t first, bool whole);

    std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> weights_;
    Qwen3SpeechDecoderStreamState* stream_state_ = nullptr;
    std::unique_ptr<DecoderStreamGraphState> stream_;
    std::int64_t frames_ = 0;
    std::int64_t output_samples_ = 0;
    std::int64_t key_frames_ = 0;
    ggml_backend_t backend_ = nullptr;
    std::int32_t threads_ = 1;
    core::GraphArena context_;
    ggml_tensor* codes_ = nullptr;
    ggml_tensor* positions_ = nullptr;
    ggml_tensor* mask_ = nullptr;
    ggml_tensor* output_ = nullptr;
    // The waveform side's frame limits, two per step, and the steps they serve.
    ggml_tensor* limits_ = nullptr;
    std::vector<qwen3::WaveformStep> steps_;
    std::vector<std::int32_t> host_limits_;
    std::vector<std::int32_t> host_positions_;
    std::vector<float> host_mask_;
    std::vector<ggml_fp16_t> host_mask_f16_;
    std::vector<std::int32_t> host_codes_;
    ggml_cgraph* graph_ = nullptr;
    core::GallocrPtr own_allocator_;
    // The tensors a shared allocator places (activations and inputs, views of them); cleared
    // before the graph is placed again, since an allocator only places tensors without data.
    std::vector<ggml_tensor*> placed_tensors_;
    bool flash_attention_ = false;
    double upload_ms_ = 0.0;
    double compute_ms_ = 0.0;
    double read_ms_ = 0.0;
};

namespace qwen3 {

// The additive mask (0 visible, -1e9 hidden) of `frames` queries; keys are the current frames
// alone without a stream, else the window's cached frames then the current ones, from stream
// position `position`. Row-major [frames, key frames].
std::vector<float> decoder_attention_mask(std::int64_t frames, std::int64_t window, bool streaming,
                                          std::int64_t position);

// Nodes the graph may hold: 16 L H + 512 R + 4096, refused when it does not fit ggml's count.
std::size_t decoder_graph_node_budget(std::int64_t layers, std::int64_t heads, std::int64_t decoder_blocks);

}  // namespace qwen3

}  // namespace engine::codecs
