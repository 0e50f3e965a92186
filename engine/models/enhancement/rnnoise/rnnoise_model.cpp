/*
 * Runs the RNNoise network over whole waveforms or ready-made feature sequences and loads its
 * weights from a checkpoint. A waveform is padded to full frames, and each chunk is analysed into
 * features, passed through the sequence graph for gains and voice probabilities, then synthesised.
 * Both paths hold the weights' mutex from the choice of graph to the last chunk, because another
 * call could replace the cached graph. DSP and recurrent state are locals of each call, so
 * consecutive calls don't continue one another; streaming sessions carry state instead.
 */
#include "engine/models/enhancement/rnnoise/rnnoise_model.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/enhancement/rnnoise/rnnoise_graphs.h"
#include "engine/core/backend.h"

namespace engine::audio {
namespace {

constexpr std::uint64_t kStoreContextBytes = 16ull * 1024 * 1024;

// The cached sequence graph, replaced when it holds fewer frames than the run needs (never
// shrunk). The caller holds the weights' mutex.
const RnnoiseSequenceGraph& select_sequence_graph(const RnnoiseWeights& weights, std::int64_t frames) {
    // Longer runs are cut into chunks, so 1000 frames need a capacity of only 64. After a 10-frame
    // run, a 30-frame run rebuilds the graph for 30, and a later 10-frame run reuses that one.
    const std::int64_t needed = std::min(frames, kRnnoiseMaxChunkFrames);
    if (!weights.sequence_graph || weights.sequence_graph->capacity() < needed) {
        // Dropping the old graph first means the two never exist at once, and if the constructor
        // throws the cache is left null, so the next call builds again.
        weights.sequence_graph.reset();
        weights.sequence_graph = std::make_unique<RnnoiseSequenceGraph>(weights, needed);
    }
    // The reference stays good only while the caller keeps the mutex, since a later call may
    // replace the graph.
    return *weights.sequence_graph;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// RnnoiseSequenceGraph, and destroying the unique_ptr to it needs the complete type.
RnnoiseWeights::RnnoiseWeights() = default;
RnnoiseWeights::~RnnoiseWeights() = default;

const RnnoiseConfig& default_rnnoise_config() {
    // A function-local static is initialised once even under concurrent first calls, and the
    // returned reference stays valid after the call.
    static const RnnoiseConfig config;
    return config;
}

RnnoiseModel::RnnoiseModel(std::shared_ptr<const RnnoiseWeights> weights) : weights_(std::move(weights)) {
    if (!weights_) throw std::runtime_error("RNNoise model requires weights");
}

// The moved-from handle has a null weights_ and then behaves like a default-constructed model:
// config() gives the defaults and inference throws.
RnnoiseModel::RnnoiseModel(RnnoiseModel&& other) noexcept = default;
RnnoiseModel& RnnoiseModel::operator=(RnnoiseModel&& other) noexcept = default;

RnnoiseModel RnnoiseModel::load_from_safetensors(const std::filesystem::path& path,
                                                 const core::BackendConfig& backend_config) {
    assets::TensorSourcePtr source = assets::open_tensor_source(path);
    auto weights = std::make_shared<RnnoiseWeights>();
    weights->source_path = path;
    weights->backend = core::init_backend(backend_config);
    weights->backend_type = core::backend_type(weights->backend.get());
    // A thread count of zero or less leaves the back end as init_backend set it up.
    if (backend_config.threads > 0) core::set_backend_threads(weights->backend.get(), backend_config.threads);
    weights->store = std::make_shared<core::BackendWeightStore>(weights->backend.get(), weights->backend_type,
                                                                "RNNoise", kStoreContextBytes);
    core::BackendWeightStore& store = *weights->store;
    // The numbers are output channels, input channels and kernel size. For conv1 the linear form
    // takes 3 x 65 = 195 inputs to 128 outputs, and conv2 takes 3 x 128 = 384 inputs to 384
    // outputs.
    weights->conv1 = make_rnnoise_conv_graph(store, load_conv1d(*source, "conv1", 128, 65, 3));
    weights->conv2 = make_rnnoise_conv_graph(store, load_conv1d(*source, "conv2", 384, 128, 3));
    weights->gru1 = load_gru_graph(store, *source, "gru1");
    weights->gru2 = load_gru_graph(store, *source, "gru2");
    weights->gru3 = load_gru_graph(store, *source, "gru3");
    weights->dense_out = load_dense_graph(store, *source, "dense_out", 32);
    weights->vad_dense = load_dense_graph(store, *source, "vad_dense", 1);
    store.upload();
    // The source may be closed only after upload(), because the GRU and dense tensors are
    // registered above but read from it during the upload.
    source.reset();
    return RnnoiseModel(std::move(weights));
}

RnnoiseModel RnnoiseModel::load_from_safetensors(const std::filesystem::path& path) {
    // One CPU thread: a frame's products are far too small to share between workers.
    core::BackendConfig config;
    config.threads = 1;
    return load_from_safetensors(path, config);
}

// An empty model still answers with the default configuration, which lets infer_features check
// shapes before it looks at the weights.
const RnnoiseConfig& RnnoiseModel::config() const { return weights_ ? weights_->config : default_rnnoise_config(); }

const std::filesystem::path& RnnoiseModel::source_path() const {
    static const std::filesystem::path empty;
    return weights_ ? weights_->source_path : empty;
}

RnnoiseWaveformOutput RnnoiseModel::process_mono_48k(const std::vector<float>& samples) const {
    if (samples.empty()) throw std::runtime_error("RNNoise waveform input is empty");
    if (!weights_) throw std::runtime_error("RNNoise model is not initialized");
    const RnnoiseWeights& weights = *weights_;
    const auto n = static_cast<std::int64_t>(samples.size());
    // Rounds up to whole frames: 1000 samples give (1000 + 479) / 480 = 3 frames, padded with
    // zeros to 1440, while exactly 480 samples give 1.
    const std::int64_t frames = (n + kRnnoiseFrameSize - 1) / kRnnoiseFrameSize;
    std::vector<float> padded(static_cast<std::size_t>(frames * kRnnoiseFrameSize), 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    RnnoiseWaveformOutput output;
    output.samples.assign(padded.size(), 0.0f);
    output.vad.reserve(static_cast<std::size_t>(frames));

    const std::lock_guard<std::mutex> lock(weights.mutex);
    const RnnoiseSequenceGraph& graph = select_sequence_graph(weights, frames);
    const std::int64_t capacity = graph.capacity();
    RnnoiseAudioDspState dsp;
    RnnoiseSequenceState state(weights.config);
    const std::int64_t feature_length = weights.config.input_features;
    const std::int64_t bands = weights.config.gain_bands;
    std::vector<RnnoiseAnalyzedAudioFrame> records(static_cast<std::size_t>(capacity));
    std::vector<float> matrix(static_cast<std::size_t>(capacity * feature_length));
    // With 150 frames and a capacity of 64 the chunks hold 64, 64 and 22 frames. dsp and state
    // live outside the loop, so a chunk boundary does not restart the signal or the network.
    for (std::int64_t start = 0; start < frames; start += capacity) {
        const std::int64_t count = std::min(capacity, frames - start);
        // A short last chunk fills only its first count rows; clearing keeps the previous chunk's
        // features out of the rest.
        std::fill(matrix.begin(), matrix.end(), 0.0f);
        // Each record carries all its frame's synthesis needs, so the whole chunk is analysed first.
        for (std::int64_t i = 0; i < count; ++i) {
            RnnoiseAnalyzedAudioFrame& record = records[static_cast<std::size_t>(i)];
            analyze_rnnoise_audio_frame(dsp, padded.data() + (start + i) * kRnnoiseFrameSize, record);
            std::copy(record.features.begin(), record.features.end(), matrix.begin() + i * feature_length);
        }
        const RnnoiseSequenceRunOutput run = graph.run(matrix.data(), count, state);
        output.vad.insert(output.vad.end(), run.vad.begin(), run.vad.end());
        for (std::int64_t i = 0; i < count; ++i) {
            // Gains are frame-major, so row i starts at i * bands, and the output goes to the same
            // frame position the input came from.
            synthesize_rnnoise_audio_frame(dsp, records[static_cast<std::size_t>(i)], run.gains.data() + i * bands,
                                           output.samples.data() + (start + i) * kRnnoiseFrameSize);
        }
    }
    // Cuts the padding off again, 1440 back to 1000 samples in the example above; vad keeps one
    // value for each padded frame, here 3.
    output.samples.resize(samples.size());
    return output;
}

RnnoiseSequenceOutput RnnoiseModel::infer_features(const std::vector<float>& features, std::int64_t frames,
                                                   std::int64_t feature_length) const {
    // frames is checked first, so zero or negative counts never reach the size product or the
    // graph choice. An empty model given a well-formed shape passes here and fails at the next
    // check.
    if (frames < 1 || feature_length != config().input_features ||
        static_cast<std::int64_t>(features.size()) != frames * feature_length) {
        throw std::runtime_error("RNNoise feature sequence shape mismatch");
    }
    if (!weights_) throw std::runtime_error("RNNoise model is not initialized");
    const RnnoiseWeights& weights = *weights_;
    const std::lock_guard<std::mutex> lock(weights.mutex);
    const RnnoiseSequenceGraph& graph = select_sequence_graph(weights, frames);
    RnnoiseSequenceState state(weights.config);
    RnnoiseSequenceOutput output;
    output.frames = frames;
    output.gain_bands = weights.config.gain_bands;
    output.gains.reserve(static_cast<std::size_t>(frames * output.gain_bands));
    output.vad.reserve(static_cast<std::size_t>(frames));
    // Chunks are read straight from the caller's array. For 100 frames of 65 features at capacity
    // 64, the second chunk starts at float 64 * 65 = 4160 and holds 36 frames.
    for (std::int64_t start = 0; start < frames; start += graph.capacity()) {
        const std::int64_t count = std::min(graph.capacity(), frames - start);
        const RnnoiseSequenceRunOutput run = graph.run(features.data() + start * feature_length, count, state);
        output.gains.insert(output.gains.end(), run.gains.begin(), run.gains.end());
        output.vad.insert(output.vad.end(), run.vad.begin(), run.vad.end());
    }
    return output;
}

// The session takes its own share of the weights, so it may outlive this model handle.
RnnoiseStreamingSession RnnoiseModel::create_streaming_session() const {
    if (!weights_) throw std::runtime_error("RNNoise model is not initialized");
    return RnnoiseStreamingSession(weights_);
}

}  // namespace engine::audio
