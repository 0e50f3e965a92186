/*
 * Builds the FlashSR network out of ggml operations once, then runs it repeatedly on sample
 * vectors of the same length. The constructor chains the pre convolution, a threefold
 * interpolation, two parallel residual blocks, their average, a last activation, the post
 * convolution and tanh, then allocates the result and, on host back ends, plans it. The helpers
 * work on [batch, channels, frames] values and choose between direct CPU kernels and the general
 * modules by asking cpu_direct_conv1d_applies. run copies samples in, computes and copies three
 * times as many out through the same tensors, so one graph serves one caller at a time.
 */
#include "engine/models/enhancement/flashsr_graph.h"

#include <stdexcept>

#include "engine/models/enhancement/flashsr_model.h"
#include "engine/core/backend.h"
#include "engine/core/backend_graph.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv_transpose1d_modules.h"
#include "engine/modules/conv/cpu_direct_conv1d.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/resampling_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "ggml-alloc.h"

namespace engine::audio {
namespace {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// Room for tensor and graph descriptors; the signals themselves live in the allocator's buffer,
// because the context is opened without data allocation.
constexpr std::size_t kContextBytes = 67108864;
constexpr std::size_t kGraphNodes = 65536;

std::int64_t frames_of(const TensorValue& x) {
    return x.shape.at(2);
}

// With stride 1 and padding = dilation * (kernel - 1) / 2 the frame count is unchanged: kernel 7
// with padding 3 turns T + 6 padded frames back into T.
TensorValue conv(ModuleBuildContext& ctx, const TensorValue& x, const FlashSrWeights::Conv& weights,
                 std::int32_t stride, std::int32_t padding, std::int32_t dilation) {
    // The direct kernel takes no stride argument, so any other stride goes through the module
    // below.
    if (stride == 1 && modules::cpu_direct_conv1d_applies(ctx, weights.weights.weight)) {
        // Zero frames on both sides, then the direct kernel: no column matrix of kernel-size
        // times the signal.
        ggml_tensor* padded = ggml_pad_ext(ctx.ggml, core::ensure_backend_addressable_layout(ctx, x).tensor, padding,
                                           padding, 0, 0, 0, 0, 0, 0);
        const TensorShape shape = TensorShape::from_dims({x.shape.at(0), x.shape.at(1), frames_of(x) + 2 * padding});
        return modules::cpu_direct_conv1d(ctx, core::wrap_tensor(padded, shape, GGML_TYPE_F32), weights.weights.weight,
                                          weights.weights.bias, dilation);
    }
    modules::Conv1dConfig config;
    config.in_channels = weights.in_channels;
    config.out_channels = weights.out_channels;
    config.kernel_size = weights.kernel_size;
    config.stride = stride;
    config.padding = padding;
    config.dilation = dilation;
    config.use_bias = true;  // conv_post carries no bias, so none is added there
    return modules::Conv1dModule(config).build(ctx, x, weights.weights);
}

// Cuts the one frame at `start` and repeats it along the frame axis; count must be positive, which
// replicate_pad1d checks before calling.
TensorValue edge_frames(ModuleBuildContext& ctx, const TensorValue& x, std::int64_t start, std::int64_t count) {
    const TensorValue frame = modules::SliceModule({2, start, 1}).build(ctx, x);
    const TensorShape shape = TensorShape::from_dims({x.shape.at(0), x.shape.at(1), count});
    return modules::RepeatModule({shape}).build(ctx, core::ensure_backend_addressable_layout(ctx, frame));
}

// The first frame repeated `left` times before x, the last `right` times after it.
TensorValue replicate_pad1d(ModuleBuildContext& ctx, const TensorValue& x, std::int64_t left, std::int64_t right) {
    if (left < 0 || right < 0) throw std::runtime_error("FlashSR replicate padding must be non-negative");
    const modules::ConcatModule concat({2});
    TensorValue out = x;
    if (left > 0) out = concat.build(ctx, edge_frames(ctx, x, 0, left), out);
    // Both edges are cut from x, not from out: after the left padding, index frames_of(x) - 1 of
    // out would no longer be the last frame.
    if (right > 0) out = concat.build(ctx, out, edge_frames(ctx, x, frames_of(x) - 1, right));
    return out;
}

// Snake on the upsampled signal: v + inv_beta sin^2(alpha v), the per-channel parameters
// broadcast over the frames.
TensorValue snake(ModuleBuildContext& ctx, const TensorValue& v, const FlashSrWeights::ActivationParams& params) {
    // A frame axis of size 1 lets ggml_mul repeat a channel's value over all frames of v.
    const TensorShape channel = TensorShape::from_dims({1, kFlashSrChannels, 1});
    ggml_context* g = ctx.ggml;
    ggml_tensor* phase = ggml_mul(g, v.tensor, core::reshape_tensor(ctx, params.alpha, channel).tensor);
    ggml_tensor* square = ggml_sqr(g, ggml_sin(g, phase));
    ggml_tensor* scaled = ggml_mul(g, square, core::reshape_tensor(ctx, params.inv_beta, channel).tensor);
    return core::wrap_tensor(ggml_add(g, v.tensor, scaled), v.shape, GGML_TYPE_F32);
}

// The checkpoint's 12 taps: entry [0, 0] of a channel-diagonal [32, 32, 12] filter.
TensorValue diagonal_taps(ModuleBuildContext& ctx, const TensorValue& filter) {
    // One row can stand for all channels because the filters are built with the same 12 taps in
    // every diagonal entry. Those of output 0, input 0 are the first 12 floats, hence the offset
    // 0.
    ggml_tensor* dense = core::ensure_backend_addressable_layout(ctx, filter).tensor;
    const std::size_t row = static_cast<std::size_t>(kFlashSrFilterTaps) * sizeof(float);
    ggml_tensor* taps = ggml_view_3d(ctx.ggml, dense, kFlashSrFilterTaps, 1, 1, row, row, 0);
    return core::wrap_tensor(taps, TensorShape::from_dims({1, 1, kFlashSrFilterTaps}), GGML_TYPE_F32);
}

// The lowpass pair on the CPU, each channel filtered on its own by the direct kernels rather
// than by a 32-channel product that is zero off the diagonal.
TensorValue activation1d_direct(ModuleBuildContext& ctx, const TensorValue& x,
                                const FlashSrWeights::ActivationParams& params, const FlashSrWeights& weights) {
    ggml_context* g = ctx.ggml;
    const std::int64_t frames = frames_of(x);
    const std::int64_t padded_frames = frames + 10;
    // The channels one after another as a single signal: the frames kept from a channel's
    // transposed convolution (15 ... 2T + 14) reach none of its neighbours' frames.
    ggml_tensor* padded = core::ensure_backend_addressable_layout(ctx, replicate_pad1d(ctx, x, 5, 5)).tensor;
    // Input sample p spreads to outputs 2p ... 2p + 11. Counted from a channel's start, the
    // previous channel's last frame ends at 9 and the next channel's first frame begins at 2T +
    // 20, both clear of 15 ... 2T + 14.
    const TensorValue joined =
        core::wrap_tensor(ggml_reshape_3d(g, padded, kFlashSrChannels * padded_frames, 1, 1),
                          TensorShape::from_dims({1, 1, kFlashSrChannels * padded_frames}), GGML_TYPE_F32);
    // One past the last output that the view below reads, in the last channel's row. For T = 160
    // that is 2 * 170 * 31 + 320 + 15 = 10875, 15 short of the full transposed length 10890.
    const std::int64_t reached = 2 * padded_frames * (kFlashSrChannels - 1) + 2 * frames + 15;
    const TensorValue up = modules::cpu_direct_conv_transpose1d(
        ctx, joined, diagonal_taps(ctx, weights.upsample_weight), std::nullopt, 2, reached);
    // Rows lie 2 (T + 10) floats apart but keep 2T, so 20 floats are skipped between them;
    // ggml_cont then packs the rows, as the reshape needs contiguous data.
    ggml_tensor* middle = ggml_view_2d(g, up.tensor, 2 * frames, kFlashSrChannels,
                                       static_cast<std::size_t>(2 * padded_frames) * sizeof(float), 15 * sizeof(float));
    const TensorValue v =
        core::wrap_tensor(ggml_reshape_3d(g, ggml_cont(g, middle), 2 * frames, kFlashSrChannels, 1),
                          TensorShape::from_dims({1, kFlashSrChannels, 2 * frames}), GGML_TYPE_F32);

    // The channels as a batch of one-channel signals; the stride-2 result is every other frame
    // of the stride-1 one.
    const TensorValue activated = replicate_pad1d(ctx, snake(ctx, v, params), 5, 6);
    // The reshape moves no sample: the channel axis becomes the batch axis, so one filter serves
    // all 32 signals and none runs into the next. Twelve taps over 2T + 11 frames give 2T results.
    const TensorValue batch = core::wrap_tensor(
        ggml_reshape_3d(g, core::ensure_backend_addressable_layout(ctx, activated).tensor, 2 * frames + 11, 1,
                        kFlashSrChannels),
        TensorShape::from_dims({kFlashSrChannels, 1, 2 * frames + 11}), GGML_TYPE_F32);
    const TensorValue full =
        modules::cpu_direct_conv1d(ctx, batch, diagonal_taps(ctx, weights.downsample_weight), std::nullopt, 1);
    // One step of two floats can run across the whole buffer because a channel has 2T results, an
    // even number, so the next channel also starts on a kept sample. With T = 2 the channels start
    // at 0, 4, 8 and samples 0, 2, 4, 6 are taken.
    ggml_tensor* even = ggml_view_2d(g, full.tensor, 1, kFlashSrChannels * frames, 2 * sizeof(float), 0);
    return core::wrap_tensor(ggml_reshape_3d(g, ggml_cont(g, even), frames, kFlashSrChannels, 1),
                             TensorShape::from_dims({1, kFlashSrChannels, frames}), GGML_TYPE_F32);
}

// Snake (x + inv_beta sin^2(alpha x)) at twice the rate, between the lowpass upsampler and
// downsampler; T frames in, T frames out.
TensorValue activation1d(ModuleBuildContext& ctx, const TensorValue& x, const FlashSrWeights::ActivationParams& params,
                         const FlashSrWeights& weights) {
    // Both branches apply the same filters, but the direct one relies on them being diagonal.
    if (modules::cpu_direct_conv1d_applies(ctx, weights.upsample_weight)) {
        return activation1d_direct(ctx, x, params, weights);
    }
    modules::ConvTranspose1dConfig up_config;
    up_config.in_channels = kFlashSrChannels;
    up_config.out_channels = kFlashSrChannels;
    up_config.kernel_size = kFlashSrFilterTaps;
    up_config.stride = 2;
    const TensorValue padded = replicate_pad1d(ctx, x, 5, 5);
    modules::ConvTranspose1dWeights up_weights;
    up_weights.weight = weights.upsample_weight;
    // Stride 2 and 12 taps turn T + 10 frames into 2 (T + 9) + 12 = 2T + 30, so cutting 15 from
    // either end leaves 2T. For T = 160 the counts are 170, 350 and 320.
    const TensorValue up = modules::ConvTranspose1dModule(up_config).build(ctx, padded, up_weights);
    const TensorValue v = core::ensure_backend_addressable_layout(
        ctx, modules::SliceModule({2, 15, frames_of(up) - 30}).build(ctx, up));

    // The bias stays unset here. Padding by 5 and 6 gives 2T + 11 frames, from which floor((2T +
    // 11 - 12) / 2) + 1 = T come out.
    FlashSrWeights::Conv down;
    down.in_channels = kFlashSrChannels;
    down.out_channels = kFlashSrChannels;
    down.kernel_size = kFlashSrFilterTaps;
    down.weights.weight = weights.downsample_weight;
    return conv(ctx, replicate_pad1d(ctx, snake(ctx, v, params), 5, 6), down, 2, 0, 1);
}

// Three dilated stages, each adding two activated convolutions to the running signal.
TensorValue resblock(ModuleBuildContext& ctx, const TensorValue& input, const FlashSrWeights::ResBlockWeights& block,
                     const FlashSrWeights& weights, std::int64_t kernel) {
    TensorValue x = input;
    constexpr std::int32_t dilations[3] = {1, 3, 5};
    // Stage i uses activations 2i and 2i + 1, so the six entries are consumed in order.
    for (int i = 0; i < 3; ++i) {
        const std::int32_t d = dilations[i];
        TensorValue u = activation1d(ctx, x, block.activations[2 * i], weights);
        // An odd kernel keeps the frame count, which the addition below needs: for kernel 11 the
        // padding is 5, 15 and 25 at dilations 1, 3 and 5.
        u = conv(ctx, u, block.convs1[i], 1, static_cast<std::int32_t>((kernel - 1) * d / 2), d);
        u = activation1d(ctx, u, block.activations[2 * i + 1], weights);
        u = conv(ctx, u, block.convs2[i], 1, static_cast<std::int32_t>((kernel - 1) / 2), 1);
        x = modules::AddModule{}.build(ctx, x, u);
    }
    return x;
}

}  // namespace

FlashSrGraph::FlashSrGraph(const FlashSrWeights& weights, std::int64_t input_length)
    : weights_(weights), input_length_(input_length) {
    if (input_length < 1) throw std::runtime_error("FlashSR graph input length must be positive");
    ggml_init_params params{kContextBytes, nullptr, true};
    context_.reset(ggml_init(params));
    if (!context_) throw std::runtime_error("failed to initialize FlashSR GGML context");
    ModuleBuildContext ctx{context_.get(), "flashsr", weights.backend_type};

    const TensorValue input =
        core::make_tensor(ctx, GGML_TYPE_F32, TensorShape::from_dims({1, 1, input_length}));
    input_ = input.tensor;
    // ggml places marked inputs first, but later tensors may reuse their memory; run therefore
    // writes the samples before every compute.
    ggml_set_input(input_);
    const TensorValue pre = conv(ctx, input, weights.conv_pre, 1, 3, 1);
    // The frame count grows from n to 3n here; the layers that follow hand on as many frames as
    // they get.
    const TensorValue interpolated = modules::Interpolate1dModule({3 * input_length, 1, false}).build(ctx, pre);
    // Both blocks read the same interpolated signal and return its shape, so they can be averaged
    // frame by frame.
    const TensorValue a = resblock(ctx, interpolated, weights.blocks[0], weights, weights.block_kernels[0]);
    const TensorValue b = resblock(ctx, interpolated, weights.blocks[1], weights, weights.block_kernels[1]);
    const TensorValue sum = modules::AddModule{}.build(ctx, a, b);
    const TensorValue average = core::wrap_tensor(ggml_scale(ctx.ggml, sum.tensor, 0.5f), sum.shape, GGML_TYPE_F32);
    const TensorValue activated = activation1d(ctx, average, weights.activation_post, weights);
    const TensorValue post = conv(ctx, activated, weights.conv_post, 1, 3, 1);
    // tanh bounds the samples to [-1, 1]; the output mark below keeps ggml from reusing this
    // tensor's memory before run reads it.
    output_ = ggml_tanh(ctx.ggml, post.tensor);
    ggml_set_output(output_);

    graph_ = ggml_new_graph_custom(ctx.ggml, kGraphNodes, false);
    ggml_build_forward_expand(graph_, output_);
    allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(weights.backend.get())));
    // Reserving measures the graph and sizes the buffer; allocating then gives the tensors their
    // addresses in it.
    if (!allocator_ || !ggml_gallocr_reserve(allocator_.get(), graph_) ||
        !ggml_gallocr_alloc_graph(allocator_.get(), graph_)) {
        throw std::runtime_error("failed to allocate FlashSR GGML graph");
    }
    // Threads are set first because a ggml CPU plan fixes its thread count when it is created.
    core::set_backend_threads(weights.backend.get(), weights.threads);
    // On other back ends plan_ stays null, and run hands that null to compute_backend_graph.
    if (core::uses_host_graph_plan(weights.backend.get())) {
        plan_ = core::create_backend_graph_plan_if_host(weights.backend.get(), graph_);
        if (plan_ == nullptr) throw std::runtime_error("failed to create FlashSR graph plan");
    }
}

// Teardown goes from user to used: the plan refers to the graph, whose descriptors live in
// context_, so the context goes last. The back end is reached through weights_, which must still
// be alive.
FlashSrGraph::~FlashSrGraph() {
    ggml_backend_t backend = weights_.backend.get();
    core::release_backend_graph_resources(backend, graph_, true);
    core::free_backend_graph_plan(backend, plan_);
    allocator_.reset();
    context_.reset();
}

std::vector<float> FlashSrGraph::run(const std::vector<float>& samples) {
    // input_ has room for input_length_ floats, so the size is checked before anything is written.
    if (static_cast<std::int64_t>(samples.size()) != input_length_) {
        throw std::runtime_error("FlashSR input size changed without rebuilding graph");
    }
    ggml_backend_t backend = weights_.backend.get();
    ggml_backend_tensor_set(input_, samples.data(), 0, samples.size() * sizeof(float));
    // The thread count is a setting of the back end, not of this graph, so it is set again for the
    // run.
    core::set_backend_threads(backend, weights_.threads);
    const ggml_status status = core::compute_backend_graph(backend, graph_, plan_, "FlashSR");
    // Waiting comes before the status check, so no work is still pending on the buffers when this
    // throws or reads the output.
    ggml_backend_synchronize(backend);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("FlashSR GGML graph compute failed");
    std::vector<float> out(static_cast<std::size_t>(3 * input_length_));
    ggml_backend_tensor_get(output_, out.data(), 0, out.size() * sizeof(float));
    return out;
}

}  // namespace engine::audio
