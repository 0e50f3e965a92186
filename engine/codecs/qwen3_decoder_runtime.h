#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/codecs/qwen3_decoder_config.h"
#include "engine/codecs/qwen3_decoder_graph.h"
#include "engine/codecs/qwen3_decoder_stream_state.h"
#include "engine/codecs/qwen3_decoder_weights.h"
#include "engine/codecs/qwen3_speech_codes.h"
#include "engine/core/constant_tensor_cache.h"
#include "engine/core/execution_context.h"
#include "engine/core/graph_workspace.h"
#include "engine/runtime/audio_buffer.h"

// Turns Qwen3 speech codes into mono 24000 Hz audio, 1920 samples per frame: whole blocks, or
// streaming chunks either decoded afresh with left context (windowed) or through a persistent
// causal state (stateful, chosen at construction). Graphs are built per frame count, cached and
// rebuilt only when the frame count, back end or thread count changes; the whole-decode graphs
// of successive lengths share one activation buffer, grown to the longest run so far (at most
// one graph of 325 frames), so that a new length touches no fresh memory. The streaming graphs
// (the stateful ones of each chunk length, or the windowed first and context graphs) share
// another: a graph whose buffer another one used since is placed again before it runs. Not thread-safe: the
// const operations update the caches. Every failure is a std::runtime_error.

namespace engine::codecs {

class Qwen3SpeechTokenizerDecoderRuntime {
public:
    static constexpr std::int64_t kWholeDecodeChunkFrames = 300;
    static constexpr std::int64_t kMaxLeftContextFrames = 25;
    static constexpr std::int64_t kSamplesPerFrame = 1920;
    static constexpr std::int32_t kSampleRate = 24000;
    // A streaming chunk sizes a decoder graph (the windowed one holds the chunk and 25 frames of
    // context), so no chunk may ask for more new frames than a whole decode puts into one graph.
    static constexpr std::int64_t kMaxStreamChunkFrames = kWholeDecodeChunkFrames;

    // Refuses an empty source and a configuration that does not produce 1920 samples per frame
    // ("Qwen3 speech decoder requires 1920 samples per frame, configuration gives: <n>") and one
    // the graph cannot be built for ("Qwen3 speech decoder configuration is not supported: ...").
    Qwen3SpeechTokenizerDecoderRuntime(std::shared_ptr<const assets::TensorSource> source,
                                       const Qwen3AudioTokenizerDecoderConfig& config, core::ExecutionContext& context,
                                       unsigned long graph_arena_bytes, unsigned long constant_context_bytes,
                                       assets::TensorStorageType projection_storage,
                                       assets::TensorStorageType conv_storage, bool use_flash_attention,
                                       bool stateful_stream);
    ~Qwen3SpeechTokenizerDecoderRuntime();
    Qwen3SpeechTokenizerDecoderRuntime(const Qwen3SpeechTokenizerDecoderRuntime&) = delete;
    Qwen3SpeechTokenizerDecoderRuntime& operator=(const Qwen3SpeechTokenizerDecoderRuntime&) = delete;

    // frames * 1920 samples, in graph runs of at most 300 new frames with 25 frames of context.
    runtime::AudioBuffer decode(const Qwen3SpeechCodes& codes) const;
    // `codes` holds left_context frames decoded before, then at most chunk_frames new ones; the
    // samples of the new frames.
    runtime::AudioBuffer decode_stream_chunk(const Qwen3SpeechCodes& codes, std::int64_t left_context,
                                             std::int64_t chunk_frames) const;
    void reset_stream() const;

    // Graphs built since construction; for benchmarks and tests of the reuse rule.
    std::int64_t graphs_built() const { return graphs_built_; }
    std::int64_t stream_position() const { return stream_state_ ? stream_state_->position() : 0; }

private:
    using GraphPtr = std::unique_ptr<Qwen3SpeechTokenizerDecoderGraph>;

    bool reusable(const GraphPtr& graph, std::int64_t frames) const;
    GraphPtr build_graph(std::int64_t frames, Qwen3SpeechDecoderStreamState* state,
                         ggml_gallocr_t shared_allocator = nullptr) const;
    void check_codes(const Qwen3SpeechCodes& codes, const char* message) const;
    ggml_gallocr_t stream_allocator() const;
    // Builds a streaming graph in the shared buffer, or places a kept one there again if needed.
    GraphPtr build_stream_graph(std::int64_t frames, Qwen3SpeechDecoderStreamState* state) const;
    void place_stream_graph(Qwen3SpeechTokenizerDecoderGraph& graph) const;

    core::ExecutionContext* context_;
    std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> weights_;
    unsigned long graph_arena_bytes_;
    bool flash_attention_;
    std::unique_ptr<Qwen3SpeechDecoderStreamState> stream_state_;
    std::unique_ptr<core::ConstantTensorCache> constants_;
    mutable std::int64_t stream_chunk_frames_ = 0;
    // Declared before the graphs placed in its buffer, so that it is released after them.
    mutable core::GallocrPtr stream_allocator_;
    mutable ggml_backend_t stream_allocator_backend_ = nullptr;
    mutable const Qwen3SpeechTokenizerDecoderGraph* stream_placed_ = nullptr;
    mutable std::map<std::int64_t, GraphPtr> stateful_graphs_;
    // Declared before the graph placed in its buffer, so that it is released after it.
    mutable core::GallocrPtr whole_allocator_;
    mutable ggml_backend_t whole_allocator_backend_ = nullptr;
    mutable GraphPtr whole_graph_;
    mutable GraphPtr windowed_context_graph_;
    mutable GraphPtr windowed_first_graph_;
    mutable std::int64_t graphs_built_ = 0;
};

}  // namespace engine::codecs
