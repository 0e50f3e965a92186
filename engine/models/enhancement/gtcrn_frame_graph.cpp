/*
 * Wires, once per object, a ggml graph that denoises a single spectrum frame, then runs it frame
 * after frame. In the constructor the real and imaginary parts become features over 129 bands,
 * pass an encoder, two recurrent blocks and a decoder with skip connections, and end as a complex
 * mask multiplied onto the input. A run uploads the frame and fourteen caches, computes under the
 * model's mutex, and downloads the result and the new caches. The caller holds the memory between
 * frames and has to feed them in time order. The model state is borrowed and must outlive the
 * graph.
 */
#include "engine/models/enhancement/gtcrn_frame_graph.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "engine/models/enhancement/gtcrn_blocks.h"
#include "engine/models/enhancement/gtcrn_model.h"
#include "engine/core/backend.h"
#include "engine/core/backend_graph.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"

namespace engine::audio {
namespace {

using namespace gtcrn_ops;
using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// The context is created with no_alloc, so these 96 MiB hold tensor descriptors and the graph
// itself; tensor data goes into the back end buffer allocated later in the constructor.
constexpr std::size_t kContextBytes = 100663296;
constexpr std::size_t kGraphNodes = 65536;
constexpr std::int64_t kKeptBins = 65;

TensorValue input_tensor(ModuleBuildContext& ctx, std::initializer_list<std::int64_t> dims) {
    TensorValue value = core::make_tensor(ctx, GGML_TYPE_F32, TensorShape::from_dims(dims));
    ggml_set_input(value.tensor);
    return value;
}

// Bins 0-64 kept, the rest mapped by the band matrix; along the last axis.
TensorValue band_map(ModuleBuildContext& ctx, const TensorValue& x, const modules::LinearWeights& w) {
    // The weight is laid out {out, in}, so axis 1 is the number of bins it consumes. With erb_fc
    // {64, 192}, 257 bins become 65 + 64 = 129; with ierb_fc {192, 64}, 129 become 65 + 192 = 257.
    const std::int64_t mapped = w.weight.shape.at(1);
    const TensorValue low = slice(ctx, x, 3, 0, kKeptBins);
    const TensorValue high = linear(ctx, slice(ctx, x, 3, kKeptBins, mapped), w);
    return concat(ctx, dense(ctx, low), high, 3);
}

TensorValue output_tensor(const TensorValue& value) {
    ggml_set_output(value.tensor);
    return value;
}

}  // namespace

GTCRNFrameGraph::GTCRNFrameGraph(const GTCRNModelState& state) : model(&state) {
    ggml_init_params params{kContextBytes, nullptr, true};
    context.reset(ggml_init(params));
    if (!context) throw std::runtime_error("failed to create GTCRN frame graph context");
    ModuleBuildContext ctx{context.get(), "gtcrn.frame", state.backend_type};

    input = input_tensor(ctx, {1, kGTCRNBins, 1, 2});
    // Zero start state for the recurrence inside a frame: two GRUs of 4 units side by side make 8.
    // Unlike the caches, run never uploads it, so nothing carries over here.
    intra_h0 = input_tensor(ctx, {1, 8});
    intra_ones = input_tensor(ctx, {1, 4});
    inter_ones = input_tensor(ctx, {kGTCRNWidth, 8});
    tra_ones = input_tensor(ctx, {1, kGTCRNChannels});
    for (std::size_t i = 0; i < 6; ++i) {
        // The depth convolution has three taps in time spaced by the dilation, so it looks back 2
        // * dilation steps: a dilation of 2 means 4 cached steps plus the current one. Slots 0-2
        // belong to the encoder, 3-5 to the decoder.
        conv_cache_in[i] = input_tensor(ctx, {1, kGTCRNChannels, 2 * kGTCRNCacheDilations[i], kGTCRNWidth});
        tra_cache_in[i] = input_tensor(ctx, {1, kGTCRNChannels});
    }
    for (auto& cache : inter_cache_in) cache = input_tensor(ctx, {kGTCRNWidth, kGTCRNChannels});

    // Magnitude, real and imaginary part as three feature channels over the bins.
    const TensorValue re = reshape(ctx, slice(ctx, input, 3, 0, 1), {1, 1, kGTCRNBins, 1});
    const TensorValue im = reshape(ctx, slice(ctx, input, 3, 1, 1), {1, 1, kGTCRNBins, 1});
    const TensorValue power = add(ctx, mul(ctx, re, re), mul(ctx, im, im));
    // The added 1e-12 keeps the root away from zero: a silent bin gets magnitude 1e-6.
    const TensorValue magnitude = modules::SqrtModule{}.build(
        ctx, core::wrap_tensor(ggml_scale_bias(ctx.ggml, power.tensor, 1.0f, 1e-12f), power.shape, GGML_TYPE_F32));
    TensorValue features = concat(ctx, concat(ctx, magnitude, re, 1), im, 1);
    // Moves the bins to the last axis, where band_map slices: [1, 3, 257, 1] becomes [1, 3, 1,
    // 257].
    modules::TransposeConfig last_two;
    last_two.rank = 4;
    last_two.axes = {0, 1, 3, 2};
    features = modules::TransposeModule(last_two).build(ctx, features);
    features = sfe_freq(ctx, band_map(ctx, features, state.erb_fc));

    // Stride 2 takes the 129 bins to 65, then to 33. Both results are kept for the decoder's skip
    // additions.
    const TensorValue e0 = conv_block(ctx, features, state.encoder_conv_blocks[0]);
    const TensorValue e1 = conv_block(ctx, e0, state.encoder_conv_blocks[1]);
    std::array<TensorValue, 3> encoded;
    TensorValue h = e1;
    for (std::size_t i = 0; i < 3; ++i) {
        const GTBlockResult block =
            gt_block(ctx, h, conv_cache_in[i], tra_cache_in[i], tra_ones, state.encoder_gt_blocks[i], false);
        conv_cache_out[i] = block.conv_cache;
        tra_cache_out[i] = block.tra_cache;
        h = encoded[i] = block.output;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const DPGRNNResult block =
            dpgrnn(ctx, h, inter_cache_in[i], intra_h0, intra_ones, inter_ones, state.dpgrnn_blocks[i]);
        inter_cache_out[i] = block.inter_cache;
        h = block.output;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t index = 3 + i;
        // Skips pair last with first: decoder block 0 adds the output of encoder block 2, and
        // decoder block 2 that of encoder block 0.
        const GTBlockResult block = gt_block(ctx, add(ctx, h, encoded[2 - i]), conv_cache_in[index],
                                             tra_cache_in[index], tra_ones, state.decoder_gt_blocks[i], true);
        conv_cache_out[index] = block.conv_cache;
        tra_cache_out[index] = block.tra_cache;
        h = block.output;
    }
    const ConvBlockWeights& d3 = state.decoder_conv_blocks[0];
    // Bins grow back as 2F - 1, 33 to 65 here and 65 to 129 below, so e1 with its 33 bins has to
    // be added before e0 with its 65.
    h = conv_transpose2d_freq_stride2_norm_act(ctx, add(ctx, h, e1), d3.conv, d3.bn, &d3.act);
    const ConvBlockWeights& d4 = state.decoder_conv_blocks[1];
    h = modules::TanhModule{}.build(
        ctx, dense(ctx, conv_transpose2d_freq_stride2_norm_act(ctx, add(ctx, h, e0), d4.conv, d4.bn, nullptr)));
    const TensorValue mask = band_map(ctx, h, state.ierb_fc);  // [1, 2, 1, 257]

    // Complex ratio mask.
    const TensorValue mr = slice(ctx, mask, 1, 0, 1);
    const TensorValue mi = slice(ctx, mask, 1, 1, 1);
    const TensorValue r = reshape(ctx, re, {1, 1, 1, kGTCRNBins});
    const TensorValue i = reshape(ctx, im, {1, 1, 1, kGTCRNBins});
    // Complex product: real part r * mr - i * mi, imaginary part i * mr + r * mi. A bin 1 + 2j
    // under a mask 0.5 + 0.25j gives 0.5 - 0.5 = 0 and 1 + 0.25 = 1.25.
    const TensorValue minus_im_mi = core::wrap_tensor(
        ggml_scale(ctx.ggml, mul(ctx, i, mi).tensor, -1.0f), r.shape, GGML_TYPE_F32);
    const TensorValue sr = add(ctx, mul(ctx, r, mr), minus_im_mi);
    const TensorValue si = add(ctx, mul(ctx, i, mr), mul(ctx, r, mi));
    output = output_tensor(concat(ctx, reshape(ctx, sr, {1, kGTCRNBins, 1, 1}),
                                  reshape(ctx, si, {1, kGTCRNBins, 1, 1}), 3));
    for (auto& cache : conv_cache_out) cache = output_tensor(cache);
    for (auto& cache : tra_cache_out) cache = output_tensor(cache);
    for (auto& cache : inter_cache_out) cache = output_tensor(cache);

    output_host.assign(kGTCRNFrameFloats, 0.0f);
    graph = ggml_new_graph_custom(ctx.ggml, kGraphNodes, false);
    ggml_build_forward_expand(graph, output.tensor);
    // ggml computes just what the expanded tensors depend on, so the caches are expanded as well;
    // one that does not feed the output would otherwise be left out.
    for (const auto& cache : conv_cache_out) ggml_build_forward_expand(graph, cache.tensor);
    for (const auto& cache : tra_cache_out) ggml_build_forward_expand(graph, cache.tensor);
    for (const auto& cache : inter_cache_out) ggml_build_forward_expand(graph, cache.tensor);

    // One buffer for every tensor of the context: nothing is reused between nodes, so the
    // constants written below survive every compute.
    buffer.reset(ggml_backend_alloc_ctx_tensors(context.get(), state.backend.get()));
    if (!buffer) throw std::runtime_error("failed to allocate GTCRN frame graph tensors");
    // Constants can be written only now that the tensors have memory.
    core::write_tensor_f32(intra_h0, std::vector<float>(8, 0.0f));
    core::write_tensor_f32(intra_ones, std::vector<float>(4, 1.0f));
    core::write_tensor_f32(inter_ones, std::vector<float>(static_cast<std::size_t>(kGTCRNWidth * 8), 1.0f));
    core::write_tensor_f32(tra_ones, std::vector<float>(static_cast<std::size_t>(kGTCRNChannels), 1.0f));
    // On other back ends the plan stays null and run passes that null on.
    if (core::uses_host_graph_plan(state.backend.get())) {
        plan = core::create_backend_graph_plan_if_host(state.backend.get(), graph);
    }
}

GTCRNFrameGraph::~GTCRNFrameGraph() {
    // The plan goes first, while its graph and the back end still exist.
    core::free_backend_graph_plan(model->backend.get(), plan);
    buffer.reset();
    output_host.clear();
    context.reset();
}

void GTCRNFrameGraph::run(const float* frame, std::array<std::vector<float>, 6>& conv_caches,
                          std::array<std::vector<float>, 6>& tra_caches,
                          std::array<std::vector<float>, 2>& inter_caches, float* out) {
    core::write_tensor_f32(input, frame, kGTCRNFrameFloats);
    for (std::size_t i = 0; i < 6; ++i) {
        core::write_tensor_f32(conv_cache_in[i], conv_caches[i]);
        core::write_tensor_f32(tra_cache_in[i], tra_caches[i]);
    }
    for (std::size_t i = 0; i < 2; ++i) core::write_tensor_f32(inter_cache_in[i], inter_caches[i]);

    ggml_backend_t backend = model->backend.get();
    {
        // Sessions of one model share its back end, so their computes take turns. Uploads and
        // downloads touch only this graph's own tensors and stay outside the lock.
        const std::lock_guard<std::mutex> lock(model->compute_mutex);
        const ggml_status status = core::compute_backend_graph(backend, graph, plan, "GTCRN frame");
        ggml_backend_synchronize(backend);
        // Thrown ahead of the first download, which is what leaves out and the caches unchanged.
        if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("GTCRN frame GGML graph compute failed");
    }
    core::read_tensor_f32_into(output.tensor, output_host);
    std::copy(output_host.begin(), output_host.end(), out);
    for (std::size_t i = 0; i < 6; ++i) {
        // Each new cache overwrites the vector it was uploaded from, so the next run continues
        // from this frame.
        core::read_tensor_f32_into(conv_cache_out[i].tensor, conv_caches[i]);
        core::read_tensor_f32_into(tra_cache_out[i].tensor, tra_caches[i]);
    }
    for (std::size_t i = 0; i < 2; ++i) core::read_tensor_f32_into(inter_cache_out[i].tensor, inter_caches[i]);
}

}  // namespace engine::audio
