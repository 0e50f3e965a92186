/*
 * Runs the MarbleNet network with ggml, from audio or ready features to class scores and speech
 * segments. Constructing the runtime uploads the weights once; every inference then asks
 * ensure_graph for a graph of the right frame count and calls run on it. The graph refers to the
 * uploaded tensors and shares ownership of them, so it is cheap in weights but tied to one input
 * length. Features arrive frame by frame, are turned to the channel-first order of the
 * convolutions, and the scores are turned back to one row per frame. The staging buffers belong to
 * the graph, so two runs must not overlap.
 */
#include "engine/models/vad/marblenet/marblenet_vad_runtime.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/tensor_transfer.h"
#include "engine/models/vad/marblenet/marblenet_vad_timing.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conv/fast_conv1d_module.h"
#include "engine/modules/elementwise/arithmetic_modules.h"

namespace engine::models::marblenet_vad {
namespace {

using core::TensorShape;
using core::TensorValue;

constexpr std::uint64_t kWeightContextBytes = 134217728;  // 128 MiB
// The graph context is opened with no_alloc, so this holds tensor descriptions and the graph
// itself, not tensor data; the data goes into a separate back-end buffer.
constexpr std::size_t kGraphContextBytes = 134217728;
// Upper limit on the graph's nodes, fixed when the graph is created. A network with more or longer
// blocks needs more nodes and must still fit.
constexpr std::size_t kGraphNodes = 4096;
// Added to the variance before the square root when folding. It is not read from the checkpoint,
// so weights trained with another epsilon would be scaled slightly differently from their
// training.
constexpr float kBatchNormEpsilon = 0.001f;

std::vector<float> read_f32_tensor_values(const assets::TensorSource& source, const std::string& name,
                                          const std::vector<std::int64_t>& dims) {
    assets::TensorDataF32 tensor = source.require_f32_tensor(name);
    // The rank is compared first because the loop below indexes the tensor's dimensions by the
    // expected count.
    if (static_cast<std::size_t>(tensor.shape.rank) != dims.size()) {
        throw std::runtime_error("MarbleNet tensor rank mismatch: " + name);
    }
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (tensor.shape.dims[i] != dims[i]) throw std::runtime_error("MarbleNet tensor shape mismatch: " + name);
    }
    // A member of a local is not moved implicitly on return; without std::move the whole weight
    // array would be copied.
    return std::move(tensor.values);
}

// Output channels first, then the inputs each of them sees, then the taps. A depthwise convolution
// of 64 channels and 11 taps gives {64, 64 / 64, 11} = {64, 1, 11}; a pointwise one from 64 to 128
// gives {128, 64, 1}.
TensorShape logical_conv_shape(const Conv1dWeights& conv) {
    return TensorShape::from_dims({conv.out_channels, conv.in_channels / conv.groups, conv.kernel_size});
}

// has_bias follows the tensor handed in, not the flag in conv. A folded convolution thus reports a
// bias even when the checkpoint stored none. Filling both weight members lets conv1d choose the
// module later without another upload.
BackendConv1dWeights backend_layout(const Conv1dWeights& conv, const TensorValue& weight,
                                    const std::optional<TensorValue>& bias) {
    BackendConv1dWeights out{.in_channels = conv.in_channels,
                             .out_channels = conv.out_channels,
                             .kernel_size = conv.kernel_size,
                             .stride = conv.stride,
                             .dilation = conv.dilation,
                             .padding = conv.padding,
                             .groups = conv.groups,
                             .has_bias = bias.has_value(),
                             .conv_weights = {weight, bias},
                             .depthwise_weights = {weight, bias}};
    return out;
}

// The convolution as stored, with its bias when it has one.
BackendConv1dWeights load_backend_conv(core::BackendWeightStore& store, const assets::TensorSource& source,
                                       const Conv1dWeights& conv, assets::TensorStorageType storage) {
    const TensorValue weight =
        store.load_tensor_as_shape(source, conv.weight_name, storage, conv.weight_shape, logical_conv_shape(conv));
    std::optional<TensorValue> bias;
    // Both the flag and a name are needed; otherwise the convolution is built without a bias. The
    // bias stays in f32 whatever storage type the weights use.
    if (conv.has_bias && conv.bias_name) bias = store.load_f32_tensor(source, *conv.bias_name, {conv.out_channels});
    return backend_layout(conv, weight, bias);
}

// conv(x) then batch norm, as one convolution: per output channel c, with
// s = gamma / sqrt(var + eps), w' = w s and b' = b s + (beta - mean s).
BackendConvBn make_backend_conv_bn(core::BackendWeightStore& store, const assets::TensorSource& source,
                                   const Conv1dWeights& conv, const BatchNorm1dWeights& bn,
                                   assets::TensorStorageType storage) {
    if (bn.channels != conv.out_channels) {
        throw std::runtime_error("MarbleNet batch norm channel count does not match conv output");
    }
    std::vector<float> weight = read_f32_tensor_values(source, conv.weight_name, conv.weight_shape);
    // The test for fewer than one channel must stand first: it keeps the remainder from dividing
    // by zero.
    if (conv.out_channels < 1 || weight.size() % static_cast<std::size_t>(conv.out_channels) != 0) {
        throw std::runtime_error("MarbleNet conv weight size is not divisible by output channels");
    }
    const auto channels = static_cast<std::size_t>(conv.out_channels);
    // A convolution without a bias starts from zeros, since folding produces an offset (beta -
    // mean s) that needs somewhere to go.
    std::vector<float> bias = conv.has_bias && conv.bias_name
                                  ? read_f32_tensor_values(source, *conv.bias_name, {conv.out_channels})
                                  : std::vector<float>(channels, 0.0f);
    const std::size_t per_channel = weight.size() / channels;
    for (std::size_t c = 0; c < channels; ++c) {
        // Worked example: gamma 1 and var 0.249 give s = 1 / sqrt(0.25) = 2. With w = 3, b = 1,
        // mean 0.5 and beta 0.1, w' = 6 and b' = 2 + (0.1 - 1) = 1.1. For x = 1 the two steps give
        // (4 - 0.5) * 2 + 0.1 = 7.1, and the folded one 6 + 1.1 = 7.1.
        const float scale = bn.weight[c] / std::sqrt(bn.running_var[c] + kBatchNormEpsilon);
        // The output channel is the outermost dimension, so its weights are contiguous: 128
        // outputs of 64 inputs and one tap make 8192 values, 64 to a row, and channel 2 starts at
        // 128.
        float* row = weight.data() + c * per_channel;
        for (std::size_t i = 0; i < per_channel; ++i) row[i] *= scale;
        bias[c] = std::fma(bias[c], scale, std::fma(-bn.running_mean[c], scale, bn.bias[c]));
    }
    // Scaling is done on f32 values and the conversion to the storage type comes last, so the
    // factor is applied at full precision.
    const TensorValue folded_weight = store.make_from_f32(logical_conv_shape(conv), storage, std::move(weight));
    const TensorValue folded_bias =
        store.make_f32(TensorShape::from_dims({conv.out_channels}), std::move(bias));
    return backend_layout(conv, folded_weight, folded_bias);
}

// Mirrors the block structure of the host weights, folding each normalisation on the way. The
// returned object owns the store together with the tensor handles taken from it, so whoever keeps
// the handles keeps their memory.
std::shared_ptr<const MarbleNetBackendWeights> upload_weights(const MarbleNetWeights& weights,
                                                              core::ExecutionContext& context,
                                                              assets::TensorStorageType storage) {
    auto uploaded = std::make_shared<MarbleNetBackendWeights>();
    uploaded->store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                                 "marblenet_vad.weights", kWeightContextBytes);
    if (!weights.source) throw std::runtime_error("MarbleNet weights require a tensor source");
    core::BackendWeightStore& store = *uploaded->store;
    const assets::TensorSource& source = *weights.source;
    for (const JasperBlockWeights& block : weights.blocks) {
        BackendJasperBlockWeights& out = uploaded->blocks.emplace_back();
        out.separable = block.separable;
        out.residual = block.residual;
        for (const SeparableConvBn& layer : block.separable_layers) {
            // The depthwise half has no normalisation directly after it, so it is loaded as
            // stored; the repeat's normalisation follows the pointwise half and is folded there.
            out.separable_layers.push_back({load_backend_conv(store, source, layer.depthwise, storage),
                                            make_backend_conv_bn(store, source, layer.pointwise, layer.bn, storage)});
        }
        for (const ConvBn& layer : block.layers) {
            out.layers.push_back(make_backend_conv_bn(store, source, layer.conv, layer.bn, storage));
        }
        if (block.residual) {
            out.residual_layer =
                make_backend_conv_bn(store, source, block.residual_layer.conv, block.residual_layer.bn, storage);
        }
    }
    uploaded->decoder = load_backend_conv(store, source, weights.decoder, storage);
    // Comes after the last tensor has been added to the store and before the source lets go of its
    // storage; swapping either order would leave tensors out or take their bytes away too early.
    store.upload();
    // The bytes are in the back-end buffer now; later readers map the file again.
    source.release_storage();
    return uploaded;
}

// A depthwise convolution when every channel is its own group, a dense one for one group.
TensorValue conv1d(core::ModuleBuildContext& build, const TensorValue& x, const BackendConv1dWeights& w) {
    // With 64 channels in, 64 out and 64 groups this is depthwise; 64 to 128 with one group is
    // dense; 64 to 64 with two groups matches neither and throws. The throw happens while a graph
    // is built, not at upload.
    if (w.groups == w.in_channels && w.groups == w.out_channels) {
        const modules::DepthwiseConv1dModule depthwise({.channels = w.groups,
                                                        .kernel_size = w.kernel_size,
                                                        .stride = static_cast<std::int32_t>(w.stride),
                                                        .padding = static_cast<std::int32_t>(w.padding),
                                                        .dilation = static_cast<std::int32_t>(w.dilation),
                                                        .use_bias = w.has_bias});
        return depthwise.build(build, x, w.depthwise_weights);
    }
    if (w.groups != 1) throw std::runtime_error("MarbleNet only supports regular or depthwise Conv1d groups");
    const modules::FastConv1dModule dense({.in_channels = w.in_channels,
                                           .out_channels = w.out_channels,
                                           .kernel_size = w.kernel_size,
                                           .stride = static_cast<std::int32_t>(w.stride),
                                           .padding = static_cast<std::int32_t>(w.padding),
                                           .dilation = static_cast<std::int32_t>(w.dilation),
                                           .use_bias = w.has_bias,
                                           .bf16_round = false,
                                           .per_tap_lowering = false},
                                          modules::FastConv1dKind::Im2colFast);
    return dense.build(build, x, w.conv_weights);
}

// Chains the repeats, adds the residual branch if there is one, and ends in a ReLU. Normalisation
// does not appear as a step because it already sits in the convolution weights.
TensorValue build_block(core::ModuleBuildContext& build, const TensorValue& input,
                        const BackendJasperBlockWeights& block) {
    const modules::ReluModule relu;
    TensorValue x = input;
    const std::size_t repeats = block.separable ? block.separable_layers.size() : block.layers.size();
    for (std::size_t j = 0; j < repeats; ++j) {
        if (block.separable) {
            x = conv1d(build, x, block.separable_layers[j].depthwise);
            x = conv1d(build, x, block.separable_layers[j].pointwise);
        } else {
            x = conv1d(build, x, block.layers[j]);
        }
        // The last repeat skips its ReLU here, because the residual has to be added before the
        // activation. Two repeats give conv, ReLU, conv, add, ReLU. A separable repeat has no
        // activation between its two halves.
        if (j + 1 < repeats) x = relu.build(build, x);
    }
    // The residual convolution reads the block's original input, not x, which by now holds the
    // output of the repeats.
    if (block.residual) x = modules::ResidualAddModule().build(build, x, conv1d(build, input, block.residual_layer));
    return relu.build(build, x);
}

// A setting of zero or less counts as one thread. The graph stores this value and ensure_graph
// compares against it, so both must go through here; comparing a raw 0 with a stored 1 would
// rebuild the graph on every call.
std::int32_t configured_threads(const core::ExecutionContext& context) {
    return std::max<std::int32_t>(1, context.config().threads);
}

}  // namespace

MarbleNetRuntime::Graph::Graph(std::shared_ptr<const MarbleNetWeights> weights_in,
                               std::shared_ptr<const MarbleNetBackendWeights> backend_weights_in,
                               std::int64_t frame_count, core::ExecutionContext& context)
    : weights(std::move(weights_in)),
      backend_weights(std::move(backend_weights_in)),
      frames(frame_count),
      threads(configured_threads(context)) {
    const auto start = MarbleNetClock::now();
    if (frames < 1) throw std::runtime_error("invalid MarbleNet graph shape");
    backend = context.backend();
    if (backend == nullptr) throw std::runtime_error("MarbleNet execution backend is not initialized");
    ggml_init_params params{.mem_size = kGraphContextBytes, .mem_buffer = nullptr, .no_alloc = true};
    ggml.reset(ggml_init(params));
    if (!ggml) throw std::runtime_error("failed to initialize ggml context");
    core::ModuleBuildContext build{
        .ggml = ggml.get(), .label = "marblenet_vad", .backend_type = context.backend_type()};

    // ggml lists dimensions in the reverse order, so frames vary fastest in memory and each mel
    // band is one contiguous run. run fills its staging buffer to match.
    input = core::make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({1, weights->config.n_mels, frames}));
    TensorValue x = input;
    for (const BackendJasperBlockWeights& block : backend_weights->blocks) x = build_block(build, x, block);
    x = conv1d(build, x, backend_weights->decoder);
    // [1, classes, frames'] read frame by frame: one row of class scores per frame.
    const std::int64_t classes = x.shape.dims[1];
    const std::int64_t out_frames = x.shape.dims[2];
    // The transpose is only a view with swapped strides; ggml_cont writes it out contiguously so
    // the scores can be read back as plain rows.
    output = core::wrap_tensor(ggml_cont(ggml.get(), ggml_transpose(ggml.get(), x.tensor)),
                               TensorShape::from_dims({out_frames, classes}), GGML_TYPE_F32);
    ggml_set_output(output.tensor);

    cgraph = ggml_new_graph_custom(ggml.get(), kGraphNodes, false);
    ggml_build_forward_expand(cgraph, output.tensor);
    // Gives memory to the tensors that exist in the context at this moment, so it has to follow
    // the last one created. The weights live in the store's own memory and are only referred to.
    buffer.reset(ggml_backend_alloc_ctx_tensors(ggml.get(), backend));
    if (!buffer) throw std::runtime_error("failed to allocate graph");
    if (context.uses_host_graph_plan()) {
        const auto plan_start = MarbleNetClock::now();
        // The plan fixes its worker count when made.
        core::set_backend_threads(backend, threads);
        // A null plan is an error only in this branch. Without a host plan, plan.plan stays null
        // and run passes that null on to the compute call.
        plan.plan = core::create_backend_graph_plan_if_host(backend, cgraph);
        plan.backend = backend;
        if (plan.plan == nullptr) throw std::runtime_error("failed to create MarbleNet graph plan");
        plan_create_ms = elapsed_ms(plan_start);
    }
    // The clock started at the top of the constructor, so this time includes making the plan,
    // which is also logged by itself.
    log_elapsed_ms("marblenet.graph.build_ms", start);
    if (debug::timing_log_enabled()) debug::timing_log_scalar("marblenet.graph.plan_create_ms", plan_create_ms);
}

MarbleNetLogits MarbleNetRuntime::Graph::run(const std::vector<float>& features) {
    const std::int64_t n_mels = weights->config.n_mels;
    if (features.size() != static_cast<std::size_t>(frames * n_mels)) {
        throw std::runtime_error("feature tensor size mismatch");
    }
    input_staging.resize(features.size());
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* row = features.data() + t * n_mels;
        // Turns frame-major into band-major order. With 80 bands and 100 frames, band 2 of frame 3
        // is read at 3 * 80 + 2 = 242 and written at 2 * 100 + 3 = 203.
        for (std::int64_t m = 0; m < n_mels; ++m) input_staging[m * frames + t] = row[m];
    }
    core::write_tensor_f32(input, input_staging);

    const auto start = MarbleNetClock::now();
    // The back end belongs to the context, not to this graph, so its thread count is set again
    // before each compute.
    core::set_backend_threads(backend, threads);
    const ggml_status status = core::compute_backend_graph(backend, cgraph, plan.plan, "marblenet_vad");
    // Waits for the back end to finish, so the time logged below covers the whole computation and
    // the output is complete when it is read.
    ggml_backend_synchronize(backend);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("MarbleNet graph compute failed");
    log_elapsed_ms("marblenet.graph.compute_ms", start);

    core::read_tensor_f32_into(output.tensor, output_values);
    // ggml's first dimension varies fastest: ne[0] is the classes within a row and ne[1] the
    // number of rows. The values are copied out, so the result stays valid after the next run.
    return {output.tensor->ne[1], output.tensor->ne[0], output_values};
}

MarbleNetRuntime::MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights, core::ExecutionContext& context,
                                   assets::TensorStorageType storage)
    : weights_(std::move(weights)), context_(&context) {
    // Must precede the upload, which dereferences the weights.
    if (!weights_) throw std::runtime_error("MarbleNet runtime requires weights");
    backend_weights_ = upload_weights(*weights_, context, storage);
}

std::vector<float> MarbleNetRuntime::extract_audio_features(const runtime::AudioBuffer& audio) const {
    return extract_runtime_audio_features(*weights_, audio);
}

MarbleNetRuntime::Graph& MarbleNetRuntime::ensure_graph(std::int64_t frames) {
    if (frames < 1) throw std::runtime_error("frames must be positive");
    if (context_ == nullptr) throw std::runtime_error("MarbleNet execution context is not initialized");
    // The uploaded weights need no comparison, as they are set once in the constructor. Audio that
    // yields the same frame count again reuses the graph; a change of back end or thread count in
    // the context forces a new one even at the same length.
    if (graph_ && graph_->weights == weights_ && graph_->frames == frames && graph_->backend == context_->backend() &&
        graph_->threads == configured_threads(*context_)) {
        return *graph_;
    }
    // Built aside, so a failed build leaves the previous graph in place.
    auto graph = std::make_unique<Graph>(weights_, backend_weights_, frames, *context_);
    // Destroys the previous graph, so references from earlier calls end here. Until this line both
    // graphs hold their buffers, and a change of length briefly needs memory for two.
    graph_ = std::move(graph);
    return *graph_;
}

MarbleNetLogits MarbleNetRuntime::infer_features(const std::vector<float>& features, std::int64_t frames) {
    // The sign is tested first because a negative product would turn into a huge unsigned number.
    // Zero frames with empty features pass this test and are refused by ensure_graph with "frames
    // must be positive".
    if (frames < 0 || features.size() != static_cast<std::size_t>(frames * weights_->config.n_mels)) {
        throw std::runtime_error("feature tensor size mismatch");
    }
    return ensure_graph(frames).run(features);
}

MarbleNetLogits MarbleNetRuntime::infer_audio(const runtime::AudioBuffer& audio) {
    return infer_runtime_audio(*this, *weights_, audio);
}

std::vector<runtime::SpeechSegment> MarbleNetRuntime::detect_speech(const runtime::AudioBuffer& audio,
                                                                    float threshold) {
    const MarbleNetLogits logits = infer_runtime_audio(*this, *weights_, audio);
    // Segment times are in samples of the caller's audio, so the input's own rate and its length
    // per channel are passed on, not those of the resampled signal.
    return speech_segments_from_logits(logits, weights_->config, threshold, audio.sample_rate,
                                       static_cast<std::int64_t>(audio.frame_count()));
}

MarbleNetLogits infer_runtime_audio(MarbleNetRuntime& runtime, const MarbleNetWeights& weights,
                                    const runtime::AudioBuffer& audio) {
    const std::vector<float> features = extract_runtime_audio_features(weights, audio);
    const std::int64_t n_mels = weights.config.n_mels;
    const auto frames = static_cast<std::int64_t>(features.size()) / n_mels;
    // The division rounds down, so multiplying back exposes a partial frame: 8050 values at 80
    // bands give 100 frames, and 8000 differs from 8050.
    if (features.size() != static_cast<std::size_t>(n_mels * frames)) {
        throw std::runtime_error("feature tensor size mismatch");
    }
    return runtime.ensure_graph(frames).run(features);
}

}  // namespace engine::models::marblenet_vad
