/*
 * Records the whole network once as a ggml graph for one frame count, gives it memory, and then
 * serves runs by copying two feature tensors in, computing, and copying four results out. The
 * encoder yields one embedding per frame that both decoders share, while its earlier convolution
 * results reach the decoders directly as skip connections. Building only describes nodes; numbers
 * exist after a run. The constructor has to finish building and marking outputs before it
 * allocates, and a run relies on the tensor handles stored there. Because runs write into the
 * graph's own tensors, two runs on one graph must not overlap.
 */
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_graph.h"

#include <stdexcept>
#include <utility>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_layers.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_transfer.h"
#include "engine/core/tensor_value.h"
#include "ggml-backend.h"

namespace engine::audio {
namespace {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// Room for tensor descriptors and the graph itself, not for tensor data. The recurrent layers are
// unrolled per frame, so the need grows with the frame count.
constexpr std::size_t kGraphContextBytes = 128ull * 1024 * 1024;
constexpr std::int64_t kErbBands = 32;
// The encoder halves this once, to 48 bins, before flattening; the deep-filter skip path keeps the
// full 96.
constexpr std::int64_t kDfBins = 96;
// Used doubled in the code below: a bin carries 2 · 5 = 10 coefficients, which is also the channel
// count of df_convp.
constexpr std::int64_t kDfOrder = 5;

TensorValue input_tensor(ModuleBuildContext& context, std::initializer_list<std::int64_t> dims) {
    TensorValue value = core::make_tensor(context, GGML_TYPE_F32, TensorShape::from_dims(dims));
    // The input flag makes the allocator place this tensor up front, apart from the other inputs,
    // so that both can be filled before the compute starts.
    ggml_set_input(value.tensor);
    return value;
}

// For e3, [1, 64, T, 8] becomes [1, T, 512], and channel c of bin f lands at f · 64 + c. The
// transpose is a view with permuted strides, so it has to be made contiguous before the reshape.
TensorValue flatten_channels_last(ModuleBuildContext& context, const TensorValue& x) {
    // [1, C, T, F] -> [1, T, F·C], channel fastest.
    const TensorValue moved = graph_transpose(context, x, {0, 2, 3, 1});
    return core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, moved),
                                TensorShape::from_dims({1, x.shape.dims[2], x.shape.dims[3] * x.shape.dims[1]}));
}

// The result is labelled with the shape of `a`, so `b` must match it or broadcast into it.
// ggml_add also needs `b` laid out acceptably, which is why callers pass transposed values through
// the layout helper first.
TensorValue add(ModuleBuildContext& context, const TensorValue& a, const TensorValue& b) {
    return TensorValue{ggml_add(context.ggml, a.tensor, b.tensor), a.shape, GGML_TYPE_F32};
}

// Shapes for T frames: erb_mask [1, 1, T, 32], df_coefs [1, T, 96, 10], lsnr and df_alpha one
// value per frame.
struct NetworkOutputs {
    TensorValue erb_mask;
    TensorValue df_coefs;
    TensorValue lsnr;
    TensorValue df_alpha;
};

NetworkOutputs build_network(ModuleBuildContext& c, const DeepFilterNet2WeightMap& w, const TensorValue& feat_erb,
                             const TensorValue& feat_spec) {
    const std::int64_t frames = feat_erb.shape.dims[2];
    // Encoder.
    const TensorValue e0 = graph_conv2d_norm_act(c, feat_erb, w, "enc.erb_conv0", 64, 3, 3, 1, false);
    // Bins shrink from 32 to 16 here and to 8 in the next step, since (32 + 2 - 3) / 2 + 1 = 16.
    // The frame count stays T throughout the encoder, which the skip additions and the
    // concatenation depend on.
    const TensorValue e1 = graph_conv2d_norm_act(c, e0, w, "enc.erb_conv1", 64, 1, 3, 2, false);
    const TensorValue e2 = graph_conv2d_norm_act(c, e1, w, "enc.erb_conv2", 64, 1, 3, 2, false);
    const TensorValue e3 = graph_conv2d_norm_act(c, e2, w, "enc.erb_conv3", 64, 1, 3, 1, false);
    const TensorValue c0 = graph_conv2d_norm_act(c, feat_spec, w, "enc.df_conv0", 64, 3, 3, 1, false);
    const TensorValue c1 = graph_conv2d_norm_act(c, c0, w, "enc.df_conv1", 64, 1, 3, 2, false);
    // c1 has 48 bins of 64 channels, so the grouped layer receives 3072 values per frame.
    const TensorValue cemb = graph_grouped_linear(c, flatten_channels_last(c, c1), w, "enc.df_fc_emb.0.weight", true);
    const TensorValue erb_flat = flatten_channels_last(c, e3);
    // ggml dimension 0 is the last logical axis, so this puts the two feature vectors of the same
    // frame side by side: 512 values from the ERB branch, then those of the spectrum branch.
    const TensorValue emb0{ggml_concat(c.ggml, erb_flat.tensor, cemb.tensor, 0),
                           TensorShape::from_dims({1, frames, erb_flat.shape.last_dim() + cemb.shape.last_dim()}),
                           GGML_TYPE_F32};
    // With no output layer named, the embedding has the width of the GRU state, 256.
    const TensorValue emb = graph_squeezed_gru(c, emb0, w, "enc.emb_gru", 1, false, "");
    NetworkOutputs out;
    // 50 · sigmoid - 15 confines the value to between -15 and 35.
    out.lsnr = graph_linear_sigmoid(c, emb, w, "enc.lsnr_fc", 50.0f, -15.0f);

    // ERB decoder.
    const TensorValue d0 = graph_squeezed_gru(c, emb, w, "erb_dec.emb_gru", 2, true, "erb_dec.emb_gru.linear_out.0.weight");
    const std::int64_t f3 = e3.shape.dims[3];
    const std::int64_t width = d0.shape.last_dim();
    // The decoder output is unfolded over the 8 bins of e3, so a width of 512 gives 64 channels. A
    // width that does not divide evenly would make the reshape below impossible.
    if (width % f3 != 0) throw std::runtime_error("DeepFilterNet2 graph embedding reshape mismatch");
    const TensorValue d0_4 = core::reshape_tensor(c, core::ensure_backend_addressable_layout(c, d0),
                                                  TensorShape::from_dims({1, frames, f3, width / f3}));
    // Undoes the channel-fastest order of flatten_channels_last: [1, T, F, C] becomes [1, C, T,
    // F], ready to be added to a convolution result.
    const TensorValue d1 = graph_transpose(c, d0_4, {0, 3, 1, 2});
    const TensorValue d2 = add(c, graph_conv2d_norm_act(c, e3, w, "erb_dec.conv3p", 64, 1, 1, 1, false),
                               core::ensure_backend_addressable_layout(c, d1));
    const TensorValue d3 = graph_conv2d_norm_act(c, d2, w, "erb_dec.convt3", 64, 1, 3, 1, false);
    const TensorValue d4 = add(c, graph_conv2d_norm_act(c, e2, w, "erb_dec.conv2p", 64, 1, 1, 1, false), d3);
    // Upsamples 8 bins to 16 with a three-tap kernel, matching e1; the next transposed convolution
    // goes from 16 to 32 to match e0. The additions depend on these sizes lining up.
    const TensorValue d5 = graph_conv_transpose2d_norm_act(c, d4, w, "erb_dec.convt2");
    const TensorValue d6 = add(c, graph_conv2d_norm_act(c, e1, w, "erb_dec.conv1p", 64, 1, 1, 1, false), d5);
    const TensorValue d7 = graph_conv_transpose2d_norm_act(c, d6, w, "erb_dec.convt1");
    const TensorValue d8 = add(c, graph_conv2d_norm_act(c, e0, w, "erb_dec.conv0p", 64, 1, 1, 1, false), d7);
    // One output channel and a sigmoid in place of the ReLU, so mask values lie between 0 and 1.
    out.erb_mask = graph_conv2d_norm_act(c, d8, w, "erb_dec.conv0_out", 1, 1, 3, 1, true);

    // Deep-filter decoder.
    const TensorValue f0 = graph_squeezed_gru(c, emb, w, "df_dec.df_gru", 2, true, "");
    out.df_alpha = graph_linear_sigmoid(c, f0, w, "df_dec.df_fc_a", 1.0f, 0.0f);
    // ReLU is off because tanh follows and the coefficients may be negative.
    const TensorValue f1_linear = graph_grouped_linear(c, f0, w, "df_dec.df_out.0.weight", false);
    const TensorValue f1{ggml_tanh(c.ggml, f1_linear.tensor), f1_linear.shape, GGML_TYPE_F32};
    // The kernel spans 5 frames and a single bin, so all 96 bins of c0 survive. 64 input and 10
    // output channels share a divisor of 2, hence two groups.
    const TensorValue f2 = graph_conv2d_norm_act(c, c0, w, "df_dec.df_convp", 2 * kDfOrder, 5, 1, 1, false);
    const TensorValue f3v = flatten_channels_last(c, f2);
    // Both paths must give 96 · 10 = 960 values per frame in the same channel-fastest order,
    // otherwise the sum would mix coefficients of different bins.
    if (!(f1.shape == f3v.shape) || f1.shape.last_dim() != kDfBins * 2 * kDfOrder) {
        throw std::runtime_error("DeepFilterNet2 graph deep filter shape mismatch");
    }
    out.df_coefs = core::reshape_tensor(c, add(c, f1, f3v), TensorShape::from_dims({1, frames, kDfBins, 2 * kDfOrder}));
    return out;
}

}  // namespace

// The values are copied in the order given and the batch stays 1. A shape of [1, 1, 100, 32] needs
// exactly 3200 values; a zero dimension goes with an empty vector.
Tensor4 tensor4_from_values(const std::vector<float>& values, const std::vector<std::int64_t>& shape, const std::string& name) {
    if (shape.size() != 4 || shape[0] != 1) throw std::runtime_error("DeepFilterNet2 " + name + " shape must be [1,C,T,F]");
    Tensor4 tensor;
    tensor.channels = shape[1];
    tensor.frames = shape[2];
    tensor.bins = shape[3];
    // Negative entries or a product past the range can never equal a real count.
    const bool positive = tensor.channels >= 0 && tensor.frames >= 0 && tensor.bins >= 0;
    // The product is taken in floating point because three large 64-bit sizes could overflow an
    // integer multiplication.
    const auto count = static_cast<long double>(tensor.channels) * static_cast<long double>(tensor.frames) *
                       static_cast<long double>(tensor.bins);
    if (!positive || count != static_cast<long double>(values.size())) {
        throw std::runtime_error("DeepFilterNet2 " + name + " value count mismatch");
    }
    tensor.data = values;
    return tensor;
}

DeepFilterNet2ForwardGraph::DeepFilterNet2ForwardGraph(const DeepFilterNet2WeightMap& weights, ggml_backend_t backend,
                                                       core::BackendType backend_type, std::int64_t frames)
    : backend_(backend), frames_(frames) {
    // The last field turns off data allocation: the context holds descriptors, and the graph
    // allocator supplies the storage further down.
    ggml_init_params params{kGraphContextBytes, nullptr, true};
    context_.reset(ggml_init(params));
    if (!context_) throw std::runtime_error("failed to initialize DeepFilterNet2 forward graph context");
    ModuleBuildContext build;
    build.ggml = context_.get();
    build.label = "deepfilternet2.forward";
    build.backend_type = backend_type;
    const TensorValue feat_erb = input_tensor(build, {1, 1, frames, kErbBands});
    const TensorValue feat_spec = input_tensor(build, {1, 2, frames, kDfBins});
    feat_erb_input_ = feat_erb.tensor;
    feat_spec_input_ = feat_spec.tensor;
    const NetworkOutputs out = build_network(build, weights, feat_erb, feat_spec);
    // This order is a contract with run(), which reads the outputs back by index.
    const std::array<const TensorValue*, 4> ordered{&out.erb_mask, &out.df_coefs, &out.lsnr, &out.df_alpha};
    graph_ = ggml_new_graph_custom(context_.get(), kDeepFilterNet2GraphNodes, false);
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        // Outputs must be addressable from offset 0 for the read-back.
        const TensorValue value = core::ensure_backend_addressable_layout(build, *ordered[i]);
        outputs_[i] = value.tensor;
        output_shapes_[i] = value.shape;
        // Keeps the allocator from reusing this memory for later nodes, so it must be set before
        // allocation. Otherwise a result could be overwritten before it is read.
        ggml_set_output(outputs_[i]);
    }
    for (ggml_tensor* output : outputs_) ggml_build_forward_expand(graph_, output);
    allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    if (allocator_ == nullptr || !ggml_gallocr_reserve(allocator_, graph_) || !ggml_gallocr_alloc_graph(allocator_, graph_)) {
        // A throwing constructor does not run the destructor, so the raw allocator handle is freed
        // here. The context is an owning member and releases itself.
        if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
        allocator_ = nullptr;
        throw std::runtime_error("failed to allocate DeepFilterNet2 forward graph");
    }
    // Made last, when the nodes have their memory. It can be null, which the destructor allows
    // for.
    host_plan_ = core::create_backend_graph_plan_if_host(backend_, graph_);
}

// Backend resources and the plan refer to the graph, so they go before the buffers. The context,
// which holds the graph and the tensor descriptors, is a member and is destroyed after this body.
DeepFilterNet2ForwardGraph::~DeepFilterNet2ForwardGraph() {
    core::release_backend_graph_resources(backend_, graph_, false);
    if (host_plan_ != nullptr) core::free_backend_graph_plan(backend_, host_plan_);
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
}

int DeepFilterNet2ForwardGraph::node_count() const { return ggml_graph_n_nodes(graph_); }

DeepFilterNet2GraphOutput DeepFilterNet2ForwardGraph::run(const Tensor4& feat_erb, const Tensor4& feat_spec) const {
    // Checks the data length as well as the declared sizes, since the copies below take their byte
    // count from the vector.
    const auto fits = [this](const Tensor4& t, std::int64_t channels, std::int64_t bins) {
        return t.batch == 1 && t.channels == channels && t.frames == frames_ && t.bins == bins &&
               static_cast<std::int64_t>(t.data.size()) == channels * frames_ * bins;
    };
    if (!fits(feat_erb, 1, kErbBands) || !fits(feat_spec, 2, kDfBins)) {
        throw std::runtime_error("DeepFilterNet2 feature input shape mismatch");
    }
    ggml_backend_tensor_set(feat_erb_input_, feat_erb.data.data(), 0, feat_erb.data.size() * sizeof(float));
    ggml_backend_tensor_set(feat_spec_input_, feat_spec.data.data(), 0, feat_spec.data.size() * sizeof(float));
    const ggml_status status = core::compute_backend_graph(backend_, graph_, host_plan_, "DeepFilterNet2 forward");
    // Waits for the backend before either throwing or reading, so no work is still pending on the
    // tensors.
    ggml_backend_synchronize(backend_);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("DeepFilterNet2 forward graph compute failed");
    DeepFilterNet2GraphOutput output;
    output.erb_mask = read_tensor(outputs_[0], output_shapes_[0]);
    output.df_coefs = read_tensor(outputs_[1], output_shapes_[1]);
    output.lsnr = read_tensor(outputs_[2], output_shapes_[2]);
    output.df_alpha = read_tensor(outputs_[3], output_shapes_[3]);
    return output;
}

DeepFilterNet2Tensor DeepFilterNet2ForwardGraph::read_tensor(const ggml_tensor* tensor, const TensorShape& shape) const {
    DeepFilterNet2Tensor result;
    // Keeps the leading `rank` entries, leaving out unused slots of the fixed-size dimension
    // array.
    result.shape.assign(shape.dims.begin(), shape.dims.begin() + static_cast<std::ptrdiff_t>(shape.rank));
    result.data.resize(static_cast<std::size_t>(shape.num_elements()));
    ggml_backend_tensor_get(tensor, result.data.data(), 0, result.data.size() * sizeof(float));
    return result;
}

const DeepFilterNet2ForwardGraph& deepfilternet2_graph_for(const DeepFilterNet2ModelState& state, std::int64_t frames) {
    if (!state.forward_graph || state.forward_graph->frames() != frames) {
        // The old graph goes first so that two sets of buffers never coexist. If construction then
        // throws, the state holds no graph and the next call builds again. A returned reference
        // dies when a call with another frame count replaces the graph.
        state.forward_graph.reset();
        state.forward_graph = std::make_unique<DeepFilterNet2ForwardGraph>(state.weights, state.backend.get(),
                                                                           state.backend_type, frames);
    }
    return *state.forward_graph;
}

}  // namespace engine::audio
