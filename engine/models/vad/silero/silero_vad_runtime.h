#pragma once

// The Silero network on 16 kHz mono audio, 512 samples at a time: weights uploaded once per
// runtime, one graph per batch size allocated once in one back-end buffer, and the recurrent
// state and the last 64 samples of every item carried from chunk to chunk, so a long signal
// is scored as one stream. The runtime also carries the streaming state that the segment
// decoding advances (silero_vad_segments.cpp). One runtime per session, used by one thread at
// a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_graph.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "engine/models/vad/silero/silero_vad_config.h"
#include "engine/models/vad/silero/silero_vad_weights.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/task_result.h"

namespace engine::models::silero_vad {

inline constexpr std::int32_t kSileroSampleRate = 16000;
inline constexpr std::int64_t kSileroChunkSamples = 512;
inline constexpr std::int64_t kSileroContextSamples = 64;
inline constexpr std::int64_t kSileroStateSize = 128;

// The uploaded network, in the order of the weights file's tensor table.
struct SileroBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    core::TensorValue stft_basis;
    core::TensorValue conv1_weight, conv1_bias;
    core::TensorValue conv2_weight, conv2_bias;
    core::TensorValue conv3_weight, conv3_bias;
    core::TensorValue conv4_weight, conv4_bias;
    core::TensorValue lstm_weight_ih, lstm_weight_hh, lstm_bias_ih, lstm_bias_hh;
    core::TensorValue final_weight, final_bias;
};

class SileroRuntime {
public:
    // The graph of one batch size; members are destroyed plan first, then buffer, then context.
    struct ChunkGraph {
        core::GgmlContextPtr context;
        core::BackendBufferPtr buffer;
        ggml_cgraph* graph = nullptr;
        std::int64_t batch = 0;
        core::TensorValue input;         // batch x 1 x 576
        core::TensorValue hidden_in;     // batch x 128
        core::TensorValue cell_in;       // batch x 128
        core::TensorValue magnitude;     // batch x 129 x 4
        core::TensorValue conv1_out;
        core::TensorValue conv2_out;
        core::TensorValue conv3_out;
        core::TensorValue lstm_input;    // batch x 128
        core::TensorValue hidden_out;    // batch x 128
        core::TensorValue cell_out;      // batch x 128
        core::TensorValue probability;   // batch x 1
        // Made once with the graph, so a chunk computes without allocating a work buffer.
        core::HostGraphPlan plan;
    };

    // Throws "Silero VAD runtime requires weights", "Silero VAD weights require a tensor
    // source", and the weight store's or source's errors for a missing or misshapen tensor.
    SileroRuntime(std::shared_ptr<const SileroWeights> weights, core::ExecutionContext& context,
                  assets::TensorStorageType storage);
    SileroRuntime(const SileroRuntime&) = delete;
    SileroRuntime& operator=(const SileroRuntime&) = delete;

    // ensure_state(1, sample_rate), then the batch-1 graph.
    void prepare(std::int32_t sample_rate);
    // Recurrent state and context zeroed for the batch, sample rate unset, streaming state cleared.
    void reset(std::int64_t batch);
    // As reset, but the streaming state is kept.
    void reset_states(std::int64_t batch);
    // Throws "Silero VAD 16k model only supports sample_rate=16000"; zeroes the state when the
    // batch changes or no validated state exists.
    void ensure_state(std::int64_t batch, std::int32_t sample_rate);
    // Throws "Silero VAD chunk graph requires a positive batch size"; builds only when the batch changes.
    void ensure_chunk_graph(std::int64_t batch);

    // One chunk per item, item after item (batch x 512 samples); returns batch probabilities.
    // Throws "Silero VAD chunk input size mismatch" and "Silero VAD graph compute failed".
    std::vector<float> infer_chunk(const std::vector<float>& chunks, std::int64_t batch, std::int32_t sample_rate);
    // Whole signals from a cleared state; item-major probabilities, ceil(samples / 512) per item,
    // the last chunk zero-padded. Throws "Silero VAD waveform size mismatch".
    std::vector<float> audio_forward(const std::vector<float>& waveform, std::int64_t batch, std::int64_t samples,
                                     std::int32_t sample_rate);

    // Segments of a whole signal from its window probabilities (uses no runtime state).
    std::vector<SileroSpeechTimestamp> decode_speech_timestamps(const std::vector<float>& probabilities,
                                                                std::int64_t audio_length, std::int32_t sample_rate,
                                                                const SileroVADConfig& config) const;
    runtime::TaskResult build_offline_result(const std::vector<float>& samples, std::int32_t sample_rate,
                                             const SileroVADConfig& config);
    runtime::TaskResult run_offline(const runtime::AudioBuffer& audio, const SileroVADConfig& config);
    // Advances the streaming state by the chunk starting at chunk_start.
    runtime::StreamEvent build_stream_event(float probability, const SileroVADConfig& config,
                                            std::int64_t chunk_start);
    runtime::StreamEvent process_chunk(const runtime::AudioChunk& chunk, const SileroVADConfig& config);
    runtime::TaskResult finalize_stream(const SileroVADConfig& config) const;

    std::int64_t batch_size() const { return batch_size_; }
    const std::vector<float>& hidden_state() const { return hidden_state_; }
    const std::vector<float>& cell_state() const { return cell_state_; }
    const std::vector<float>& context() const { return context_; }
    const ChunkGraph* chunk_graph() const { return chunk_graph_.get(); }
    std::int64_t next_expected_sample() const { return next_expected_sample_; }

private:
    // infer_chunk without the result vector: writes batch probabilities to `out`.
    void infer_chunk_into(const float* chunks, std::int64_t batch, std::int32_t sample_rate, float* out);
    void zero_states(std::int64_t batch);

    core::ExecutionContext& execution_context_;
    std::shared_ptr<const SileroWeights> weights_;
    std::shared_ptr<SileroBackendWeights> backend_weights_;
    std::unique_ptr<ChunkGraph> chunk_graph_;
    std::vector<float> hidden_state_;
    std::vector<float> cell_state_;
    std::vector<float> context_;
    std::int64_t batch_size_ = 1;
    std::int32_t sample_rate_ = 0;
    bool triggered_ = false;
    std::int64_t pending_silence_end_ = 0;
    std::int64_t next_expected_sample_ = 0;
    std::int64_t speech_start_ = 0;
    std::vector<SileroSpeechTimestamp> finished_segments_;
    // Network input of the current batch (batch x 576), kept so a chunk does not allocate.
    std::vector<float> input_scratch_;
};

}  // namespace engine::models::silero_vad
