/*
 * Scores fixed 512-sample chunks of 16 kHz audio with a recurrent network, giving one speech
 * probability per chunk and batch item. Weights are uploaded once, at construction; a graph for
 * one batch size is built on demand and reused. Between chunks the hidden state, cell state and
 * last 64 samples live in host vectors, are written into the graph before a computation and are
 * refreshed after it. Chunks of a stream must therefore arrive in time order, with a reset between
 * unrelated streams.
 */
#include "engine/models/vad/silero/silero_vad_runtime.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/core/tensor_transfer.h"
#include "engine/models/vad/silero/silero_vad_timing.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/padding_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/recurrent/lstm_modules.h"

namespace engine::models::silero_vad {
namespace {

using core::TensorShape;
using core::TensorValue;

// Used both for the weight store and for the graph's ggml context. The graph context is created
// with no_alloc, so there it bounds tensor and graph descriptors, not tensor data.
constexpr std::uint64_t kContextBytes = 16ull * 1024 * 1024;
constexpr std::int64_t kInputSamples = kSileroContextSamples + kSileroChunkSamples;  // 576
// A 256-sample window has 256 / 2 + 1 = 129 frequency bins.
constexpr std::int64_t kBins = 129;
constexpr std::size_t kGraphNodes = 4096;

TensorShape shape(std::initializer_list<std::int64_t> dims) { return TensorShape::from_dims(dims); }

void require_sample_rate(std::int32_t sample_rate) {
    if (sample_rate != kSileroSampleRate) {
        throw std::runtime_error("Silero VAD 16k model only supports sample_rate=16000");
    }
}

// Loads every parameter with its expected shape. Only the weight matrices and kernels follow the
// requested storage type; biases go through the F32 loader whatever that type is.
std::shared_ptr<SileroBackendWeights> upload_weights(const SileroWeights& weights, core::ExecutionContext& context,
                                                     assets::TensorStorageType storage) {
    const assets::TensorSource& source = *weights.source;
    auto uploaded = std::make_shared<SileroBackendWeights>();
    uploaded->store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                                 "silero_vad.weights", kContextBytes);
    core::BackendWeightStore& store = *uploaded->store;
    // The 258 rows are 129 real filters followed by 129 imaginary ones, the order in which
    // build_network slices them.
    uploaded->stft_basis = store.load_tensor(source, "stft_conv.weight", storage, {258, 1, 256});
    uploaded->conv1_weight = store.load_tensor(source, "conv1.weight", storage, {128, 129, 3});
    uploaded->conv1_bias = store.load_f32_tensor(source, "conv1.bias", {128});
    uploaded->conv2_weight = store.load_tensor(source, "conv2.weight", storage, {64, 128, 3});
    uploaded->conv2_bias = store.load_f32_tensor(source, "conv2.bias", {64});
    uploaded->conv3_weight = store.load_tensor(source, "conv3.weight", storage, {64, 64, 3});
    uploaded->conv3_bias = store.load_f32_tensor(source, "conv3.bias", {64});
    uploaded->conv4_weight = store.load_tensor(source, "conv4.weight", storage, {128, 64, 3});
    uploaded->conv4_bias = store.load_f32_tensor(source, "conv4.bias", {128});
    // The 512 rows hold four gates of 128 hidden units each.
    uploaded->lstm_weight_ih = store.load_tensor(source, "lstm_cell.weight_ih", storage, {512, 128});
    uploaded->lstm_weight_hh = store.load_tensor(source, "lstm_cell.weight_hh", storage, {512, 128});
    uploaded->lstm_bias_ih = store.load_f32_tensor(source, "lstm_cell.bias_ih", {512});
    uploaded->lstm_bias_hh = store.load_f32_tensor(source, "lstm_cell.bias_hh", {512});
    uploaded->final_weight = store.load_tensor(source, "final_conv.weight", storage, {1, 128, 1});
    uploaded->final_bias = store.load_f32_tensor(source, "final_conv.bias", {1});
    // Storage is released only after the upload has finished, since the store fills its tensors
    // from this source.
    store.upload();
    // The source is thread-safe: another session's upload from the same file maps it again.
    source.release_storage();
    return uploaded;
}

// Kernel 3 with padding 1 keeps the length at stride 1 and halves an even length at stride 2.
TensorValue conv_relu(core::ModuleBuildContext& build, const TensorValue& x, std::int64_t in, std::int64_t out,
                      std::int32_t stride, const TensorValue& weight, const TensorValue& bias) {
    const modules::Conv1dModule conv({.in_channels = in, .out_channels = out, .kernel_size = 3, .stride = stride,
                                      .padding = 1, .dilation = 1, .use_bias = true});
    return modules::ReluModule().build(build, conv.build(build, x, {weight, bias}));
}

// The network of one chunk per item; fills the graph's named values.
void build_network(core::ModuleBuildContext& build, const SileroBackendWeights& w, SileroRuntime::ChunkGraph& g) {
    const std::int64_t batch = g.batch;
    // Reflection extends 576 samples to 640, so the transform yields (640 - 256) / 128 + 1 = 4
    // frames.
    const TensorValue padded = modules::ReflectPad1dModule({.pad_left = 0, .pad_right = 64}).build(build, g.input);
    const modules::Conv1dModule stft({.in_channels = 1, .out_channels = 2 * kBins, .kernel_size = 256, .stride = 128,
                                      .padding = 0, .dilation = 1, .use_bias = false});
    const TensorValue spectrum = stft.build(build, padded, {w.stft_basis, std::nullopt});
    // The spectrum's channels split into real and imaginary halves, and the square root of their
    // summed squares is the magnitude the encoder takes.
    const TensorValue real = modules::SliceModule({.axis = 1, .start = 0, .length = kBins}).build(build, spectrum);
    const TensorValue imag = modules::SliceModule({.axis = 1, .start = kBins, .length = kBins}).build(build, spectrum);
    const modules::MulModule mul;
    const TensorValue power = modules::AddModule().build(build, mul.build(build, real, real), mul.build(build, imag, imag));
    g.magnitude = modules::SqrtModule().build(build, power);

    // The frame count shrinks from 4 to 4, 2, 1 and 1 across the four convolutions, so exactly one
    // frame is left for the recurrent cell. Changing the chunk length or a stride would break
    // this, because the slice below keeps frame 0 only.
    g.conv1_out = conv_relu(build, g.magnitude, kBins, 128, 1, w.conv1_weight, w.conv1_bias);
    g.conv2_out = conv_relu(build, g.conv1_out, 128, 64, 2, w.conv2_weight, w.conv2_bias);
    g.conv3_out = conv_relu(build, g.conv2_out, 64, 64, 2, w.conv3_weight, w.conv3_bias);
    const TensorValue encoded = conv_relu(build, g.conv3_out, 64, 128, 1, w.conv4_weight, w.conv4_bias);
    const TensorValue frame0 = modules::SliceModule({.axis = 2, .start = 0, .length = 1}).build(build, encoded);
    g.lstm_input = core::reshape_tensor(build, core::ensure_backend_addressable_layout(build, frame0),
                                        shape({batch, kSileroStateSize}));

    const modules::LSTMCellModule cell({.input_size = kSileroStateSize, .hidden_size = kSileroStateSize});
    const modules::LSTMCellResult state = cell.build(build, g.lstm_input, g.hidden_in, g.cell_in,
                                                     {w.lstm_weight_ih, w.lstm_weight_hh, w.lstm_bias_ih, w.lstm_bias_hh});
    g.hidden_out = state.hidden;
    g.cell_out = state.cell;

    // The activation feeds the decoder only; the state carried to the next chunk is the hidden
    // output before it.
    const TensorValue activated = modules::ReluModule().build(build, g.hidden_out);
    const TensorValue column = core::reshape_tensor(build, activated, shape({batch, kSileroStateSize, 1}));
    const modules::Conv1dModule decoder({.in_channels = kSileroStateSize, .out_channels = 1, .kernel_size = 1,
                                         .stride = 1, .padding = 0, .dilation = 1, .use_bias = true});
    const TensorValue logit = decoder.build(build, column, {w.final_weight, w.final_bias});
    g.probability = core::reshape_tensor(build, modules::SigmoidModule().build(build, logit), shape({batch, 1}));
}

}  // namespace

// Both pointers are checked before the upload dereferences them. The runtime starts with silent
// state for a single item.
SileroRuntime::SileroRuntime(std::shared_ptr<const SileroWeights> weights, core::ExecutionContext& context,
                             assets::TensorStorageType storage)
    : execution_context_(context), weights_(std::move(weights)) {
    if (!weights_) throw std::runtime_error("Silero VAD runtime requires weights");
    if (!weights_->source) throw std::runtime_error("Silero VAD weights require a tensor source");
    backend_weights_ = upload_weights(*weights_, execution_context_, storage);
    zero_states(1);
}

// Sizes and clears the three per-item buffers together, which keeps batch_size_ in step with their
// lengths. Items lie one after another, so item i's context starts at i * 64.
void SileroRuntime::zero_states(std::int64_t batch) {
    const auto items = static_cast<std::size_t>(batch);
    hidden_state_.assign(items * kSileroStateSize, 0.0f);
    cell_state_.assign(items * kSileroStateSize, 0.0f);
    context_.assign(items * kSileroContextSamples, 0.0f);
    batch_size_ = batch;
}

// Builds the single-item graph ahead of time so that the first chunk does not pay for it. This is
// not a reset: state already held for one item at this rate is kept.
void SileroRuntime::prepare(std::int32_t sample_rate) {
    const auto start = SileroClock::now();
    ensure_state(1, sample_rate);
    ensure_chunk_graph(1);
    log_elapsed_ms("silero_vad.prepare.total_ms", start);
}

void SileroRuntime::reset_states(std::int64_t batch) {
    zero_states(batch);
    // A zero rate marks the state as fresh, so the next ensure_state takes its zeroing branch even
    // when the batch size is unchanged.
    sample_rate_ = 0;
}

// Clears the segment decoding's progress along with the network state, so a new stream starts
// again at sample 0. Uploaded weights and the built graph are kept.
void SileroRuntime::reset(std::int64_t batch) {
    reset_states(batch);
    triggered_ = false;
    pending_silence_end_ = 0;
    next_expected_sample_ = 0;
    speech_start_ = 0;
    finished_segments_.clear();
}

// Keeps the carried state while the batch size stays the same and starts from silence when it
// changes, as old items cannot be matched to new ones. The rate is checked first, so a refused
// rate leaves the state untouched.
void SileroRuntime::ensure_state(std::int64_t batch, std::int32_t sample_rate) {
    require_sample_rate(sample_rate);
    if (batch != batch_size_ || sample_rate_ != kSileroSampleRate || hidden_state_.empty()) {
        zero_states(batch);
    }
    sample_rate_ = kSileroSampleRate;
}

// Tensor shapes include the batch size, so a graph serves one size only. A single graph is kept,
// which means that alternating between two sizes rebuilds it at every switch.
void SileroRuntime::ensure_chunk_graph(std::int64_t batch) {
    if (batch < 1) throw std::runtime_error("Silero VAD chunk graph requires a positive batch size");
    if (chunk_graph_ && chunk_graph_->batch == batch) {
        log_flag("silero_vad.chunk.graph.reused", true);
        return;
    }
    const auto start = SileroClock::now();
    // Built aside: a failure frees the partial graph and leaves the previous one in place.
    auto graph = std::make_unique<ChunkGraph>();
    graph->batch = batch;
    ggml_init_params params{.mem_size = kContextBytes, .mem_buffer = nullptr, .no_alloc = true};
    graph->context.reset(ggml_init(params));
    if (!graph->context) throw std::runtime_error("Failed to initialize Silero VAD ggml context");

    // The generic lowerings whatever the back end; they keep F32 operands throughout.
    core::ModuleBuildContext build{.ggml = graph->context.get(), .label = "silero_vad",
                                   .backend_type = core::BackendType::cpu};
    graph->input = core::make_tensor(build, GGML_TYPE_F32, shape({batch, 1, kInputSamples}));
    graph->hidden_in = core::make_tensor(build, GGML_TYPE_F32, shape({batch, kSileroStateSize}));
    graph->cell_in = core::make_tensor(build, GGML_TYPE_F32, shape({batch, kSileroStateSize}));
    build_network(build, *backend_weights_, *graph);

    graph->graph = ggml_new_graph_custom(graph->context.get(), kGraphNodes, false);
    // Expanding from the probability is enough: it depends on the new hidden state, which an LSTM
    // computes from the new cell state, so both outputs are evaluated too.
    ggml_build_forward_expand(graph->graph, graph->probability.tensor);
    // Gives each tensor of the context its own memory instead of reusing buffers between nodes, so
    // the states can still be read after the computation.
    graph->buffer.reset(ggml_backend_alloc_ctx_tensors(graph->context.get(), execution_context_.backend()));
    if (!graph->buffer) throw std::runtime_error("Failed to allocate Silero VAD backend tensors");
    core::prepare_host_graph_plan(execution_context_, graph->graph, graph->plan);

    chunk_graph_ = std::move(graph);
    log_elapsed_ms("silero_vad.chunk.graph.build_ms", start);
    log_flag("silero_vad.chunk.graph.rebuilt", true);
}

std::vector<float> SileroRuntime::infer_chunk(const std::vector<float>& chunks, std::int64_t batch,
                                              std::int32_t sample_rate) {
    // A negative batch is tested before the cast, which would turn it into a huge unsigned size.
    // An empty batch passes here and is refused when the graph is requested.
    if (batch < 0 || chunks.size() != static_cast<std::size_t>(batch * kSileroChunkSamples)) {
        throw std::runtime_error("Silero VAD chunk input size mismatch");
    }
    std::vector<float> probabilities(static_cast<std::size_t>(batch));
    infer_chunk_into(chunks.data(), batch, sample_rate, probabilities.data());
    return probabilities;
}

// Does not check lengths: chunks must hold batch * 512 samples and out must have room for batch
// values. The state is settled first because the input rows are built from context_.
void SileroRuntime::infer_chunk_into(const float* chunks, std::int64_t batch, std::int32_t sample_rate, float* out) {
    const auto start = SileroClock::now();
    ensure_state(batch, sample_rate);
    log_elapsed_ms("silero_vad.chunk.state_ms", start);

    auto step = SileroClock::now();
    input_scratch_.resize(static_cast<std::size_t>(batch * kInputSamples));
    for (std::int64_t i = 0; i < batch; ++i) {
        // Each row is the item's 64 remembered samples followed by its 512 new ones, so the
        // network sees across the chunk boundary.
        float* row = input_scratch_.data() + i * kInputSamples;
        std::copy_n(context_.data() + i * kSileroContextSamples, kSileroContextSamples, row);
        std::copy_n(chunks + i * kSileroChunkSamples, kSileroChunkSamples, row + kSileroContextSamples);
    }
    log_elapsed_ms("silero_vad.chunk.input_prepare_ms", step);

    ensure_chunk_graph(batch);
    // The reference is taken after ensure_chunk_graph, which may replace the graph object.
    ChunkGraph& graph = *chunk_graph_;
    step = SileroClock::now();
    core::write_tensor_f32(graph.input, input_scratch_);
    core::write_tensor_f32(graph.hidden_in, hidden_state_);
    core::write_tensor_f32(graph.cell_in, cell_state_);
    log_elapsed_ms("silero_vad.chunk.input_upload_ms", step);

    step = SileroClock::now();
    // A failed computation leaves last chunk's values in the outputs; they must not be returned.
    if (core::compute_graph(execution_context_, graph.graph, graph.plan, "silero_vad") != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("Silero VAD graph compute failed");
    }
    log_elapsed_ms("silero_vad.chunk.graph.compute_ms", step);

    step = SileroClock::now();
    ggml_backend_tensor_get(graph.probability.tensor, out, 0, static_cast<std::size_t>(batch) * sizeof(float));
    // State is read back only after a successful computation, so a failed one leaves the hidden
    // state, cell state and context as they were before it ran.
    core::read_tensor_f32_into(graph.hidden_out.tensor, hidden_state_);
    core::read_tensor_f32_into(graph.cell_out.tensor, cell_state_);
    log_elapsed_ms("silero_vad.chunk.output_read_ms", step);

    step = SileroClock::now();
    // Samples 448 to 511 of each chunk become the next chunk's context. This has to follow the
    // assembly of the input rows, which still needed the previous context.
    for (std::int64_t i = 0; i < batch; ++i) {
        std::copy_n(chunks + i * kSileroChunkSamples + (kSileroChunkSamples - kSileroContextSamples),
                    kSileroContextSamples, context_.data() + i * kSileroContextSamples);
    }
    log_elapsed_ms("silero_vad.chunk.context_update_ms", step);
    log_elapsed_ms("silero_vad.chunk.total_ms", start);
}

// Scores whole waveforms, stored one item after another, from silent state; any stream state held
// before the call is lost. The result has one row of chunk_count probabilities per item, and is
// empty when samples is 0.
std::vector<float> SileroRuntime::audio_forward(const std::vector<float>& waveform, std::int64_t batch,
                                                std::int64_t samples, std::int32_t sample_rate) {
    require_sample_rate(sample_rate);
    if (batch < 0 || samples < 0 || waveform.size() != static_cast<std::size_t>(batch * samples)) {
        throw std::runtime_error("Silero VAD waveform size mismatch");
    }
    zero_states(batch);
    // With batch size and rate both set here, ensure_state finds nothing to change in the loop
    // below and the state carries from chunk to chunk.
    sample_rate_ = kSileroSampleRate;

    // Rounds up so that a partial last chunk is scored too: 1000 samples make 2 chunks, padded to
    // 1024 with 24 zeros.
    const std::int64_t chunk_count = (samples + kSileroChunkSamples - 1) / kSileroChunkSamples;
    std::vector<float> probabilities(static_cast<std::size_t>(batch * chunk_count));
    if (chunk_count == 0) return probabilities;
    const std::int64_t padded = chunk_count * kSileroChunkSamples;
    std::vector<float> items(static_cast<std::size_t>(batch * padded), 0.0f);
    for (std::int64_t i = 0; i < batch; ++i) {
        std::copy_n(waveform.data() + i * samples, samples, items.data() + i * padded);
    }
    std::vector<float> chunk(static_cast<std::size_t>(batch * kSileroChunkSamples));
    std::vector<float> scores(static_cast<std::size_t>(batch));
    // Time is the outer loop because each chunk needs the state left by the one before it; the
    // items of a batch advance together.
    for (std::int64_t k = 0; k < chunk_count; ++k) {
        for (std::int64_t i = 0; i < batch; ++i) {
            std::copy_n(items.data() + i * padded + k * kSileroChunkSamples, kSileroChunkSamples,
                        chunk.data() + i * kSileroChunkSamples);
        }
        infer_chunk_into(chunk.data(), batch, sample_rate, scores.data());
        // Scores arrive per chunk but are stored per item: with 2 chunks, item 1's first score
        // goes to index 1 * 2 + 0 = 2.
        for (std::int64_t i = 0; i < batch; ++i) probabilities[static_cast<std::size_t>(i * chunk_count + k)] = scores[i];
    }
    return probabilities;
}

}  // namespace engine::models::silero_vad
