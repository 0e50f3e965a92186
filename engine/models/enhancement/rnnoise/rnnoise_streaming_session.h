#pragma once

// Frame-by-frame RNNoise: one frame graph and one DSP state per session, the convolution
// memories shifted on the host between frames. A session belongs to one thread at a time;
// sessions of one model share only its uploaded weights (computations serialised per model).

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/models/enhancement/rnnoise/rnnoise_dsp.h"
#include "engine/models/enhancement/rnnoise/rnnoise_graphs.h"
#include "engine/models/enhancement/rnnoise/rnnoise_weights.h"

namespace engine::audio {

struct RnnoiseFrameOutput {
    std::vector<float> gains;  // 32
    float vad = 0.0f;
};

// Moves v[n .. 2n) to v[0 .. n) and appends the n new values. Throws "RNNoise tensor size
// mismatch: conv memory" unless v holds exactly 2n values.
void shift_append(std::vector<float>& v, const float* values, std::int64_t n);

class RnnoiseStreamingSession {
public:
    struct State {
        explicit State(const RnnoiseWeights& weights);

        std::vector<float> conv1_memory;  // 130
        std::vector<float> conv2_memory;  // 256
        std::vector<float> gru1_state;    // 384 each
        std::vector<float> gru2_state;
        std::vector<float> gru3_state;
        std::vector<float> conv1_output;  // 128, scratch
        std::vector<float> conv2_output;  // 384, scratch
        std::unique_ptr<RnnoiseFrameGraph> frame_graph;
        RnnoiseAudioDspState dsp;
        RnnoiseAnalyzedAudioFrame record;  // scratch of process_audio_frame
        RnnoiseFrameOutput result;         // scratch of process_audio_frame
    };

    // Throws "RNNoise streaming session requires weights" and the graph's errors.
    explicit RnnoiseStreamingSession(std::shared_ptr<const RnnoiseWeights> weights);
    RnnoiseStreamingSession(RnnoiseStreamingSession&& other) noexcept;
    RnnoiseStreamingSession& operator=(RnnoiseStreamingSession&& other) noexcept;
    ~RnnoiseStreamingSession();

    // 65 features in; advances the network state only. Throws "RNNoise streaming session is
    // not initialized", "RNNoise frame feature size mismatch", "RNNoise frame graph is not initialized".
    RnnoiseFrameOutput process_frame(const float* features, std::int64_t count);
    // 480 samples in, 480 samples out (two frames late); returns the frame's voice probability.
    // Throws "RNNoise audio frame session is not initialized", "RNNoise audio frame size mismatch".
    float process_audio_frame(const float* input, float* output, std::int64_t count);
    // Memories, GRU states and the DSP state back to zero; weights and graph kept.
    void reset();

private:
    void process_frame_into(const float* features, std::int64_t count, RnnoiseFrameOutput& result);

    std::shared_ptr<const RnnoiseWeights> weights_;
    std::unique_ptr<State> state_;
};

}  // namespace engine::audio
