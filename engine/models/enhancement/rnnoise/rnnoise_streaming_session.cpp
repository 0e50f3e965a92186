/*
 * Advances the network and the audio DSP one frame at a time, keeping between calls what the next
 * frame depends on. An audio frame is analysed into features, the frame graph turns these into
 * gains and a voice probability, and synthesis applies the gains using the same DSP state. After
 * each graph run the host shifts the convolution memories, so frames must arrive in order. A
 * moved-from session has null pointers, which the entry points reject by throwing.
 */
#include "engine/models/enhancement/rnnoise/rnnoise_streaming_session.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace engine::audio {
namespace {

std::vector<float> zeros(std::int64_t count) { return std::vector<float>(static_cast<std::size_t>(count), 0.0f); }

void zero(std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); }

}  // namespace

void shift_append(std::vector<float>& v, const float* values, std::int64_t n) {
    if (n < 0 || v.size() != static_cast<std::size_t>(2 * n)) {
        throw std::runtime_error(std::string("RNNoise tensor size mismatch: ") + "conv memory");
    }
    // With the size fixed at 2n the halves don't overlap. For n = 65 the newer frame in v[65 ..
    // 130) becomes the older one and the new features take its place.
    std::copy(v.begin() + n, v.end(), v.begin());
    std::copy(values, values + n, v.begin() + n);
}

// A kernel of 3 needs the two preceding frames, hence the factor 2 in both memories; zeros stand
// for the frames before the start. frame_graph stays null here and is set by the session's
// constructor.
RnnoiseStreamingSession::State::State(const RnnoiseWeights& weights)
    : conv1_memory(zeros(2 * weights.config.input_features)),
      conv2_memory(zeros(2 * weights.config.conv1_channels)),
      gru1_state(zeros(weights.config.gru_size)),
      gru2_state(zeros(weights.config.gru_size)),
      gru3_state(zeros(weights.config.gru_size)),
      conv1_output(zeros(weights.config.conv1_channels)),
      conv2_output(zeros(weights.config.conv2_channels)) {
    result.gains = zeros(weights.config.gain_bands);
}

RnnoiseStreamingSession::RnnoiseStreamingSession(std::shared_ptr<const RnnoiseWeights> weights)
    : weights_(std::move(weights)) {
    if (!weights_) throw std::runtime_error("RNNoise streaming session requires weights");
    auto state = std::make_unique<State>(*weights_);
    state->frame_graph = std::make_unique<RnnoiseFrameGraph>(*weights_);
    // Stored only once the graph exists, so a constructed session has both.
    state_ = std::move(state);
}

RnnoiseStreamingSession::RnnoiseStreamingSession(RnnoiseStreamingSession&& other) noexcept = default;
RnnoiseStreamingSession& RnnoiseStreamingSession::operator=(RnnoiseStreamingSession&& other) noexcept = default;
RnnoiseStreamingSession::~RnnoiseStreamingSession() = default;

RnnoiseFrameOutput RnnoiseStreamingSession::process_frame(const float* features, std::int64_t count) {
    RnnoiseFrameOutput result;
    process_frame_into(features, count, result);
    return result;
}

void RnnoiseStreamingSession::process_frame_into(const float* features, std::int64_t count,
                                                 RnnoiseFrameOutput& result) {
    if (features == nullptr || !weights_ || !state_) {
        throw std::runtime_error("RNNoise streaming session is not initialized");
    }
    const RnnoiseConfig& config = weights_->config;
    if (count != config.input_features) throw std::runtime_error("RNNoise frame feature size mismatch");
    State& s = *state_;
    if (!s.frame_graph) throw std::runtime_error("RNNoise frame graph is not initialized");
    result.gains.assign(static_cast<std::size_t>(config.gain_bands), 0.0f);
    // The GRU states are passed as both input and output, so the new states replace the old in
    // place.
    s.frame_graph->run(features, s.conv1_memory, s.conv2_memory, s.gru1_state, s.gru2_state, s.gru3_state,
                       s.conv1_output, s.conv2_output, s.gru1_state, s.gru2_state, s.gru3_state, result.gains,
                       result.vad);
    // The shifts must follow the run, which needs the memories of the two earlier frames without
    // the current one. The second memory takes conv1's output for this frame, not the features. If
    // the run throws, neither shift happens.
    shift_append(s.conv1_memory, features, config.input_features);
    shift_append(s.conv2_memory, s.conv1_output.data(), config.conv1_channels);
}

float RnnoiseStreamingSession::process_audio_frame(const float* input, float* output, std::int64_t count) {
    if (input == nullptr || output == nullptr || !weights_ || !state_) {
        throw std::runtime_error("RNNoise audio frame session is not initialized");
    }
    if (count != kRnnoiseFrameSize) throw std::runtime_error("RNNoise audio frame size mismatch");
    State& s = *state_;
    // Order matters: the network needs the features in the record, and synthesis needs both that
    // record and the gains.
    analyze_rnnoise_audio_frame(s.dsp, input, s.record);
    process_frame_into(s.record.features.data(), kRnnoiseFeatures, s.result);
    synthesize_rnnoise_audio_frame(s.dsp, s.record, s.result.gains.data(), output);
    return s.result.vad;
}

void RnnoiseStreamingSession::reset() {
    if (!state_) throw std::runtime_error("RNNoise streaming session is not initialized");
    State& s = *state_;
    // The convolution outputs, record and result are left alone, being scratch that the next frame
    // overwrites.
    for (auto* v : {&s.conv1_memory, &s.conv2_memory, &s.gru1_state, &s.gru2_state, &s.gru3_state}) zero(*v);
    s.dsp.clear();
}

}  // namespace engine::audio
