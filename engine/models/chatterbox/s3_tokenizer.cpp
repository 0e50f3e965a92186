/*
 * Turns speech into discrete codes and bundles them with the prompt mel and speaker embedding of
 * the same recording. Audio becomes a 128-band log mel, an encoder graph maps it to 8 numbers per
 * token, and the quantizer folds these into one integer. Graphs are built for one exact frame
 * count and kept in a session cache, together with rotary tables that are written once after
 * allocation. The weights hold a bare pointer to the execution context, which therefore has to
 * outlive them and the runners built on them. CPU and other back ends take different node layouts
 * through the same arithmetic.
 */
#include "engine/models/chatterbox/s3_tokenizer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/audio/mel_spectrogram_frontend.h"
#include "engine/core/backend_graph.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/rope_modules.h"
#include "engine/modules/attention/scaled_dot_product_attention_module.h"
#include "engine/modules/binding/weight_binders.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/speech_tokenizer/s3_runner_cache.h"
#include "ggml-alloc.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-frames.h"
#include "ggml-cpp.h"

namespace engine::models::chatterbox {

using W = S3TokenizerV2Weights;

// One built encoder graph for one input length; released in the order back-end graph resources,
// allocator, context.
struct S3TokenizerBackendRunner {
    // Not owned. It is set before anything in build_runner can throw, and the destructor uses it
    // to reach the back end.
    const core::ExecutionContext* context = nullptr;
    core::GgmlContextPtr ggml;
    ggml_gallocr_ptr allocator;
    ggml_cgraph* graph = nullptr;
    core::TensorValue input;  // [1, 128, frames]
    core::TensorValue cos;    // rotary tables, one row of 32 angles per token and head
    core::TensorValue sin;
    core::TensorValue output;  // [1, tokens, 8]
    std::int64_t tokens = 0;
    std::mutex mutex;

    S3TokenizerBackendRunner() = default;
    S3TokenizerBackendRunner(const S3TokenizerBackendRunner&) = delete;
    S3TokenizerBackendRunner& operator=(const S3TokenizerBackendRunner&) = delete;
    ~S3TokenizerBackendRunner() {
        // A runner whose build failed arrives here with a null graph and has nothing to release on
        // the back end. For a complete one this call must come first, because the graph it reads
        // lives in the ggml context freed below.
        if (context != nullptr && graph != nullptr) {
            core::release_backend_graph_resources(context->backend(), graph, false);
        }
        allocator.reset();
        ggml.reset();
    }
};

struct S3TokenizerInferenceSessionCache::Record
    : modules::S3RunnerCacheRecord<S3TokenizerBackendRunner, S3TokenizerV2Weights> {};

namespace {

constexpr std::uint64_t kWeightContextBytes = 805306368;
constexpr std::size_t kGraphContextBytes = 536870912;
constexpr std::size_t kGraphNodes = 65536;
constexpr int kRate = 16000;

core::TensorShape shape3(std::int64_t a, std::int64_t b, std::int64_t c) {
    return core::TensorShape::from_dims({a, b, c});
}

// A centred transform of N samples gives ⌊N / 160⌋ + 1 frames and the last one is dropped: 16000
// samples give 101, then 100. That is 100 frames a second, which the two strided convolutions
// bring down to 25 tokens.
audio::MelSpectrogramFrontendConfig log_mel_config() {
    audio::MelSpectrogramFrontendConfig config;
    config.sample_rate = kRate;
    config.n_fft = 400;
    config.hop_length = 160;
    config.win_length = 400;
    config.n_mels = W::kMels;
    config.f_min = 0.0f;
    config.f_max = 8000.0f;
    config.mel_norm = 1;
    config.window = 1;
    config.center = true;
    config.stft_pad_mode = audio::STFTPadMode::reflect;
    config.mel_accumulation = audio::MelAccumulation::dense_float;
    config.spectrum = audio::SpectrumKind::power;
    config.log_floor = 1e-10;
    config.log_kind = audio::MelLogKind::log10;
    config.drop_last_frames = 1;
    config.dynamic_range = 8.0f;
    config.offset = 4.0f;
    config.scale = 4.0f;
    config.resampler = audio::FrontendResampler::soxr_or_linear;
    config.require_mono = true;
    return config;
}

// Loads one transformer block and fuses its separate query, key and value projections into a
// single 1280 to 3840 layer, so that the graph needs one matrix product where it would need three.
W::BlockWeights load_block(core::BackendWeightStore& store, const assets::TensorSource& source,
                           assets::TensorStorageType storage, const std::string& name) {
    constexpr std::int64_t h = W::kWidth;
    W::BlockWeights block;
    block.attn_ln = modules::binding::norm_from_source(store, source, name + ".attn_ln", h);
    std::vector<float> weight;
    weight.reserve(static_cast<std::size_t>(3 * h * h));
    // Each matrix is stored row by row with one row per output, so appending them stacks the
    // outputs. Columns 0 to 1279 of the product are queries, 1280 to 2559 keys and 2560 to 3839
    // values. kRotatedColumns and the column offsets in build_runner depend on this order.
    for (const char* part : {".attn.query.weight", ".attn.key.weight", ".attn.value.weight"}) {
        const std::vector<float> values = components::read_f32_tensor(source, name + part, {h, h});
        weight.insert(weight.end(), values.begin(), values.end());
    }
    // The key projection has no bias: its third of the fused bias is zero.
    std::vector<float> bias = components::read_f32_tensor(source, name + ".attn.query.bias", {h});
    // Growing the vector from 1280 to 2560 entries writes the zeros for the keys. The value bias
    // appended next then starts at 2560, in step with the weight rows.
    bias.resize(static_cast<std::size_t>(2 * h), 0.0f);
    const std::vector<float> value_bias = components::read_f32_tensor(source, name + ".attn.value.bias", {h});
    bias.insert(bias.end(), value_bias.begin(), value_bias.end());
    block.qkv.weight = store.make_from_f32(core::TensorShape::from_dims({3 * h, h}), storage, std::move(weight));
    block.qkv.bias = store.make_f32(core::TensorShape::from_dims({3 * h}), std::move(bias));
    block.qkv.has_bias = true;
    block.attn_out = modules::binding::linear_from_source(store, source, name + ".attn.out", storage, h, h, true);
    // Depthwise: one filter of 31 taps for each of the 1280 channels. Its storage type follows the
    // caller's choice, which is why fsmn_frame_major may have to cast it.
    block.fsmn.weight = store.make_from_f32(core::TensorShape::from_dims({h, 1, W::kFsmnKernel}), storage,
                                            components::read_f32_tensor(source, name + ".attn.fsmn_block.weight",
                                                                        {h, 1, W::kFsmnKernel}));
    block.mlp_ln = modules::binding::norm_from_source(store, source, name + ".mlp_ln", h);
    block.mlp_0 =
        modules::binding::linear_from_source(store, source, name + ".mlp.0", storage, W::kFeedForward, h, true);
    block.mlp_2 =
        modules::binding::linear_from_source(store, source, name + ".mlp.2", storage, h, W::kFeedForward, true);
    return block;
}

// The callers here all pass {0, 2, 1, 3}, which swaps axes 1 and 2. That swap undoes itself, so
// the same list serves to go to channel-major layout and back.
core::TensorValue transpose(core::ModuleBuildContext& build, const core::TensorValue& x,
                            std::array<std::int32_t, 4> axes, std::uint64_t rank) {
    return modules::TransposeModule({axes, rank}).build(build, x);
}

// Kernel 3, stride 2 and padding 1 turn F frames into ⌈F / 2⌉. Two such layers give ⌈F / 4⌉
// tokens: 100 frames become 50, then 25, while 101 become 51, then 26. The token limit in
// compute_s3tokenizer_v2_codes counts on this ratio.
modules::Conv1dConfig conv_config(std::int64_t in) {
    modules::Conv1dConfig config;
    config.in_channels = in;
    config.out_channels = W::kWidth;
    config.kernel_size = 3;
    config.stride = 2;
    config.padding = 1;
    config.dilation = 1;
    config.use_bias = true;
    return config;
}

// Rotary tables: angle = t / 10000^(2j / 64) in single precision; the rotation pairs columns j
// and j + 32, so one half-width row serves both.
void fill_rotary_tables(S3TokenizerBackendRunner& runner) {
    constexpr std::int64_t half = W::kHeadDim / 2;
    const std::int64_t count = runner.tokens * W::kHeads * half;
    std::vector<float> cos_values(static_cast<std::size_t>(count));
    std::vector<float> sin_values(cos_values.size());
    for (std::int64_t t = 0; t < runner.tokens; ++t) {
        for (std::int64_t j = 0; j < half; ++j) {
            // Column 0 turns by t radians, and column 16 by t / 100, since 10000^(32 / 64) is 100.
            // Later columns turn ever more slowly.
            const float angle = static_cast<float>(t) /
                                std::pow(10000.0f, static_cast<float>(2 * j) / static_cast<float>(W::kHeadDim));
            const float c = std::cos(angle);
            const float s = std::sin(angle);
            // The angle does not depend on the head, yet each head gets its own copy to fill the
            // [1, tokens, 20, 32] table. Token 2, head 3, column 5 lands at (2 * 20 + 3) * 32 + 5
            // = 1381.
            for (std::int64_t head = 0; head < W::kHeads; ++head) {
                const auto at = static_cast<std::size_t>((t * W::kHeads + head) * half + j);
                cos_values[at] = c;
                sin_values[at] = s;
            }
        }
    }
    core::write_tensor_f32(runner.cos, cos_values);
    core::write_tensor_f32(runner.sin, sin_values);
}

// Where the rotated parts of the qkv product start in its rows: the queries, then the keys.
constexpr std::array<std::int64_t, 2> kRotatedColumns = {0, W::kWidth};

// The rotary split of one part of the qkv product's rows (userdata: its first column in
// kRotatedColumns) into rows of its own, [T][1280], on the CPU in one node: each head's first half
// x1 cos - x2 sin, its second x2 cos + x1 sin, the same products, differences and sums as the
// separate steps of the rotation module make, so the same values. Those steps were a node each,
// each a pass over the rows and a wait for every thread.
void rotate_part_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    constexpr std::int64_t d = W::kHeadDim;
    constexpr std::int64_t half = d / 2;
    // Counted in floats, not bytes: 0 selects the queries and 1280 the keys.
    const std::int64_t column = *static_cast<const std::int64_t*>(userdata);
    const ggml_tensor* qkv = dst->src[0];
    const auto* cos = static_cast<const float*>(dst->src[1]->data);
    const auto* sin = static_cast<const float*>(dst->src[2]->data);
    const std::int64_t tokens = dst->ne[1];
    // Each thread takes a contiguous run of tokens, and neighbouring runs share the same bound, so
    // no row is skipped or written twice. With 10 tokens and 4 threads the runs are 0-1, 2-4, 5-6
    // and 7-9. With fewer tokens than threads, some runs are empty.
    for (std::int64_t t = tokens * ith / nth; t < tokens * (ith + 1) / nth; ++t) {
        // The step is the full product row of 3840 floats, of which this part uses 1280. The cast
        // needs the product to be in single precision with dense rows.
        const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(qkv->data) + t * qkv->nb[1]) + column;
        auto* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
        // The tables are dense, so token t starts at t * 640 floats, 20 heads of 32 angles.
        const float* c = cos + t * W::kHeads * half;
        const float* s = sin + t * W::kHeads * half;
        for (std::int64_t head = 0; head < W::kHeads; ++head) {
            const float* x1 = x + head * d;
            const float* x2 = x1 + half;
            const float* ch = c + head * half;
            const float* sh = s + head * half;
            float* y1 = y + head * d;
            float* y2 = y1 + half;
            for (std::int64_t j = 0; j < half; ++j) {
                // x1[j] is needed again for the second half after y1[j] is written, so the output
                // must not share memory with the input rows. The product is also still read by the
                // other rotation, the attention values and the FSMN memory.
                y1[j] = x1[j] * ch[j] - x2[j] * sh[j];
                y2[j] = x2[j] * ch[j] + x1[j] * sh[j];
            }
        }
    }
}

// The FSMN memory on the CPU, frame-major throughout: the value columns of the qkv product
// [3840, T] convolved over time channel by channel (31 taps, 15 zero frames each side), plus the
// values; [1, T, 1280]. The library's channels-last depthwise kernel works on whole vectors of
// channels, one output frame per row, with no swap of time and channels on either side.
core::TensorValue fsmn_frame_major(core::ModuleBuildContext& build, ggml_tensor* qkv,
                                   const modules::DepthwiseConv1dWeights& fsmn, std::int64_t tokens) {
    constexpr std::int64_t h = W::kWidth;
    constexpr std::int64_t k = W::kFsmnKernel;
    ggml_context* ctx = build.ggml;
    // The kernel takes its input dense: the value columns copied out, [T][1280].
    ggml_tensor* values = ggml_cont(ctx, ggml_view_2d(ctx, qkv, h, tokens, qkv->nb[1], 2 * h * sizeof(float)));
    // [W 1, H T, C 1280, N 1] with the channels fastest in memory. The width axis has one entry:
    // its step only has to lie between those of channels and frames for the kernel to take the
    // channels-last path.
    const std::size_t frame = h * sizeof(float);
    // After the permutation the steps are 8 bytes for width, 5120 for frames and 4 for channels.
    // No data moves, only the description of the axes changes.
    ggml_tensor* planes = ggml_permute(
        ctx, ggml_view_4d(ctx, values, h, 1, tokens, 1, 2 * sizeof(float), frame, frame * tokens, 0), 2, 0, 1, 3);
    // The taps as [31][1280], channels fastest, viewed as [W 1, H 31, 1, C 1280].
    ggml_tensor* taps = ggml_reshape_2d(ctx, fsmn.weight.tensor, k, h);
    // The weight may be held in another storage type, while this path works on single precision.
    // The cast comes before the transpose, so that what follows handles plain floats.
    if (taps->type != GGML_TYPE_F32) taps = ggml_cast(ctx, taps, GGML_TYPE_F32);
    taps = ggml_cont(ctx, ggml_transpose(ctx, taps));
    // Tap r of channel c sits at byte r * 5120 + c * 4, the same channels-fastest order as the
    // frames.
    taps = ggml_view_4d(ctx, taps, 1, k, 1, h, h * sizeof(float), sizeof(float), sizeof(float), 0);
    // Width has no padding and time has 15 on each side, so the length stays T + 30 - 31 + 1 = T.
    // The sum with the values below needs equal lengths.
    ggml_tensor* conv = ggml_conv_2d_dw_direct(ctx, taps, planes, 1, 1, 0, (k - 1) / 2, 1, 1);
    // The result's memory is [T][1280].
    ggml_tensor* convolved = ggml_view_2d(ctx, conv, h, tokens, h * sizeof(float), 0);
    return core::wrap_tensor(ggml_add(ctx, convolved, values), shape3(1, tokens, h), GGML_TYPE_F32);
}

// Builds and allocates the encoder graph for `frames` mel frames; throws with nothing left behind.
std::shared_ptr<S3TokenizerBackendRunner> build_runner(const S3TokenizerV2Weights& weights, std::int64_t frames) {
    constexpr std::int64_t h = W::kWidth;
    constexpr std::int64_t d = W::kHeadDim;
    constexpr std::int64_t n = W::kHeads;
    auto runner = std::make_shared<S3TokenizerBackendRunner>();
    runner->context = weights.context;
    // The last field turns off data allocation: the context holds only tensor and graph
    // descriptions, and the allocator at the end provides the memory for the data. Until then, no
    // tensor created here can be written.
    runner->ggml.reset(ggml_init({kGraphContextBytes, nullptr, true}));
    if (!runner->ggml) throw std::runtime_error("failed to initialize ggml context for S3 tokenizer");
    core::ModuleBuildContext build;
    build.ggml = runner->ggml.get();
    build.label = "s3_tokenizer";
    build.backend_type = weights.context->backend_type();

    const modules::Conv1dConfig conv1 = conv_config(W::kMels);
    const modules::Conv1dConfig conv2 = conv_config(h);
    // The convolution formula is not asked about zero or negative lengths; they become 0 tokens
    // and are refused below, before a tensor is made. For a usable input, 300 frames give 150,
    // then 75 tokens.
    const std::int64_t after_conv1 = frames < 1 ? 0 : modules::conv1d_output_frames(frames, conv1);
    const std::int64_t tokens = after_conv1 < 1 ? 0 : modules::conv1d_output_frames(after_conv1, conv2);
    if (tokens < 1) throw std::runtime_error("Tensor dimensions must be positive");
    runner->tokens = tokens;

    runner->input = core::make_tensor(build, GGML_TYPE_F32, shape3(1, W::kMels, frames));
    ggml_set_input(runner->input.tensor);
    const modules::GeluModule gelu(modules::GeluConfig{0});
    core::TensorValue x = gelu.build(build, modules::Conv1dModule(conv1).build(build, runner->input, weights.conv1));
    x = gelu.build(build, modules::Conv1dModule(conv2).build(build, x, weights.conv2));
    x = transpose(build, x, {0, 2, 1, 3}, 3);  // [1, T, 1280]

    const core::TensorShape table = core::TensorShape::from_dims({1, tokens, n, d / 2});
    runner->cos = core::make_tensor(build, GGML_TYPE_F32, table);
    runner->sin = core::make_tensor(build, GGML_TYPE_F32, table);
    // Written once per runner: outputs are never handed to later nodes by the allocator, so every
    // compute of the kept graph still reads them.
    ggml_set_output(runner->cos.tensor);
    ggml_set_output(runner->sin.tensor);

    modules::NormConfig norm;
    norm.hidden_size = h;
    norm.eps = 1e-5f;
    norm.use_weight = true;
    norm.use_bias = true;
    const modules::LayerNormModule layer_norm(norm);
    const modules::LinearModule qkv_linear({h, 3 * h, true});
    const modules::LinearModule out_linear({h, h, true});
    const modules::LinearModule up_linear({h, W::kFeedForward, true});
    const modules::LinearModule down_linear({W::kFeedForward, h, true});
    modules::DepthwiseConv1dConfig fsmn_config;
    fsmn_config.channels = h;
    fsmn_config.kernel_size = W::kFsmnKernel;
    fsmn_config.padding = (W::kFsmnKernel - 1) / 2;
    const modules::DepthwiseConv1dModule fsmn(fsmn_config);
    const modules::SplitRoPEModule rope({d});
    const modules::ScaledDotProductAttentionModule attention({d});  // scale 1 / sqrt(64), no mask
    const modules::AddModule add;
    const core::TensorShape heads = core::TensorShape::from_dims({1, tokens, n, d});
    // The CPU runs the attention and the layout swaps as its own frame nodes.
    const bool cpu = weights.context->backend_type() == core::BackendType::cpu;

    // Each block computes x + attn_out(attention) + memory, then adds the feed-forward result. The
    // two back-end branches must stay equal in arithmetic, so a change to one, such as a new term
    // or another order of sums, has to be made in the other too.
    for (const W::BlockWeights& block : weights.blocks) {
        const core::TensorValue normed = layer_norm.build(build, x, block.attn_ln);
        // The views below address the product through byte offsets and its row stride, so it needs
        // a layout that allows this.
        const core::TensorValue qkv =
            core::ensure_backend_addressable_layout(build, qkv_linear.build(build, normed, block.qkv));
        const std::size_t row = qkv.tensor->nb[1];
        // A view of one third of the product as 20 heads of 64, without a copy: heads are 256
        // bytes apart, tokens a whole product row. For the keys (column 1280), head 3 starts at
        // column 1280 + 3 * 64 = 1472. Only the branch for other back ends uses it.
        const auto part = [&](std::int64_t column) {
            ggml_tensor* v = ggml_view_4d(build.ggml, qkv.tensor, d, n, tokens, 1, d * sizeof(float), row,
                                          row * static_cast<std::size_t>(tokens),
                                          static_cast<std::size_t>(column) * sizeof(float));
            return core::wrap_tensor(v, heads, GGML_TYPE_F32);
        };
        // FSMN memory: the values, convolved over time channel by channel, plus the values.
        core::TensorValue memory;
        if (cpu) {
            memory = fsmn_frame_major(build, qkv.tensor, block.fsmn, tokens);
        } else {
            // Takes 1280 entries from index 2560 of axis 2, the values. The convolution module
            // runs over the last axis, so time is swapped there and back again afterwards.
            memory = modules::SliceModule({2, 2 * h, h}).build(build, qkv);
            memory = transpose(build, memory, {0, 2, 1, 3}, 3);  // [1, 1280, T]
            memory = add.build(build, fsmn.build(build, memory, block.fsmn), memory);
            memory = transpose(build, memory, {0, 2, 1, 3}, 3);  // [1, T, 1280]
        }

        core::TensorValue a;
        if (cpu) {
            // One node over the rotated rows: queries [1280, T], keys transposed to [T, 64, 20] and
            // the value columns read where the product left them.
            const auto rotated = [&](std::size_t part_index) {
                ggml_tensor* args[] = {qkv.tensor, runner->cos.tensor, runner->sin.tensor};
                // The node keeps the user pointer and reads it at every compute, long after this
                // function has returned. It therefore points into the namespace-level array; the
                // address of a local or of the lambda's argument would dangle. The source order
                // (product, cosines, sines) is the one rotate_part_rows expects.
                return ggml_custom_4d(build.ggml, GGML_TYPE_F32, h, tokens, 1, 1, args, 3, rotate_part_rows,
                                      GGML_N_TASKS_MAX,
                                      const_cast<std::int64_t*>(&kRotatedColumns[part_index]));
            };
            // After the transpose, time is fastest and channel head * 64 + i follows channel by
            // channel, so splitting 1280 into 64 by 20 is a plain reshape.
            ggml_tensor* keys_t =
                ggml_reshape_4d(build.ggml, ggml_cpu_transpose_frames(build.ggml, rotated(1)), tokens, d, n, 1);
            ggml_tensor* values = ggml_view_2d(build.ggml, qkv.tensor, h, tokens, row, 2 * h * sizeof(float));
            // 1 / √64 = 0.125, taken from the width of one head and not from the full 1280, to
            // match the scale of the attention module in the other branch.
            const float scale = 1.0f / std::sqrt(static_cast<float>(d));
            a = core::wrap_tensor(ggml_cpu_attention(build.ggml, rotated(0), keys_t, values, nullptr, scale),
                                  shape3(1, tokens, h), GGML_TYPE_F32);
        } else {
            // The rotation works on [1, T, 20, 64]. The swap moves the heads in front of time, so
            // that attention runs over the tokens of each head separately.
            const core::TensorValue q =
                transpose(build, rope.build(build, part(0), runner->cos, runner->sin), {0, 2, 1, 3}, 4);
            const core::TensorValue k =
                transpose(build, rope.build(build, part(h), runner->cos, runner->sin), {0, 2, 1, 3}, 4);
            const core::TensorValue v = transpose(build, part(2 * h), {0, 2, 1, 3}, 4);
            a = attention.build(build, q, k, v, std::nullopt, std::nullopt);
            // Merging 20 heads of 64 back into 1280 columns needs each token's heads side by side
            // in memory, hence the layout step before the reshape.
            a = core::reshape_tensor(build, core::ensure_backend_addressable_layout(build, a), shape3(1, tokens, h));
        }
        if (cpu) {
            // The biases with the GELU or the residual sum after them, each in the one pass over
            // the product's rows that the separate steps would make.
            const auto product = [&](const core::TensorValue& in, const W::LinearWeights& linear) {
                return ggml_mul_mat(build.ggml, linear.weight.tensor, in.tensor);
            };
            const auto wrap = [&](ggml_tensor* t) { return core::wrap_tensor(t, x.shape, GGML_TYPE_F32); };
            // Gives attn_out(a) + memory. The memory joins after the output projection and does
            // not go through it.
            a = wrap(ggml_cpu_bias_residual(build.ggml, product(a, block.attn_out), block.attn_out.bias.tensor,
                                            memory.tensor));
            x = add.build(build, x, a);
            const core::TensorValue normed_mlp = layer_norm.build(build, x, block.mlp_ln);
            const core::TensorValue up = core::wrap_tensor(
                ggml_cpu_bias_gelu_erf(build.ggml, product(normed_mlp, block.mlp_0), block.mlp_0.bias.tensor),
                shape3(1, tokens, W::kFeedForward), GGML_TYPE_F32);
            // x is still the sum from before the feed-forward norm, so this one node adds both the
            // bias and the residual.
            x = wrap(ggml_cpu_bias_residual(build.ggml, product(up, block.mlp_2), block.mlp_2.bias.tensor, x.tensor));
            // The rest of the loop body is the same block end for other back ends; running it as
            // well would apply the output projection and the feed-forward layers a second time.
            continue;
        }
        a = out_linear.build(build, a, block.attn_out);
        // The memory skips the output projection, and its sum with the attention is formed before
        // x is added, in the same order as on the CPU.
        x = add.build(build, x, add.build(build, a, memory));

        core::TensorValue mlp = layer_norm.build(build, x, block.mlp_ln);
        mlp = down_linear.build(build, gelu.build(build, up_linear.build(build, mlp, block.mlp_0)), block.mlp_2);
        x = add.build(build, x, mlp);
    }
    runner->output = modules::LinearModule({h, W::kQuantizerDim, true}).build(build, x, weights.project_down);
    ggml_set_name(runner->output.tensor, "framework_s3tokenizer_quant_out");
    // Keeps the allocator from reusing the result's memory, so that it can still be read after the
    // compute.
    ggml_set_output(runner->output.tensor);
    runner->graph = ggml_new_graph_custom(build.ggml, kGraphNodes, false);
    ggml_build_forward_expand(runner->graph, runner->output.tensor);
    runner->allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(weights.context->backend())));
    if (!runner->allocator || !ggml_gallocr_reserve(runner->allocator.get(), runner->graph) ||
        !ggml_gallocr_alloc_graph(runner->allocator.get(), runner->graph)) {
        // Tells the destructor, which runs as the exception unwinds, that there are no back-end
        // graph resources to release.
        runner->graph = nullptr;
        throw std::runtime_error("failed to allocate backend tensors for S3 tokenizer");
    }
    // Possible only now that the tables have memory. It is also the only write they get from this
    // code, so a runner must not be handed out before it.
    fill_rotary_tables(*runner);
    return runner;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

S3TokenizerInferenceSessionCache::S3TokenizerInferenceSessionCache() : record_(std::make_unique<Record>()) {}
// Defined here, like the moves, because destroying or replacing the record needs its complete
// type, which exists only in this file.
S3TokenizerInferenceSessionCache::~S3TokenizerInferenceSessionCache() = default;
S3TokenizerInferenceSessionCache::S3TokenizerInferenceSessionCache(S3TokenizerInferenceSessionCache&&) noexcept =
    default;
S3TokenizerInferenceSessionCache& S3TokenizerInferenceSessionCache::operator=(
    S3TokenizerInferenceSessionCache&&) noexcept = default;

std::int64_t S3TokenizerInferenceSessionCache::graph_builds() const {
    // A cache that was moved from has no record and reports 0, whereas run_projection throws in
    // that state.
    if (!record_) return 0;
    std::lock_guard lock(record_->mutex);
    return record_->builds;
}

std::vector<float> S3TokenizerInferenceSessionCache::run_projection(const S3TokenizerV2Weights& weights,
                                                                    const std::vector<float>& mel,
                                                                    std::int64_t frames,
                                                                    const core::BackendConfig& config) {
    if (!record_) throw std::runtime_error("S3 tokenizer cache was moved from");
    // Checked before any build, so that a refused call leaves the cache as it was.
    if (frames < 0 || mel.size() != static_cast<std::size_t>(W::kMels * frames)) {
        throw std::runtime_error("S3 tokenizer mel value count does not match its frame count");
    }
    // A build that throws keeps the previous runner.
    const std::shared_ptr<S3TokenizerBackendRunner> runner = record_->get(weights, frames, config, build_runner);
    // The local shared pointer keeps the runner alive until the compute ends, even if the record
    // moves on to a runner for another length in the meantime.
    return modules::compute_s3_runner(*runner, weights, mel);
}

S3TokenCodes S3TokenizerInferenceSessionCache::run_backend(const S3TokenizerV2Weights& weights,
                                                           const std::vector<float>& mel, std::int64_t frames,
                                                           const core::BackendConfig& config) {
    const std::vector<float> projections = run_projection(weights, mel, frames, config);
    S3TokenCodes result;
    // Derived from the output size, since the frame count does not divide evenly into tokens: 600
    // values are 75 tokens.
    result.count = static_cast<std::int64_t>(projections.size()) / W::kQuantizerDim;
    result.codes = components::quantize_s3tokenizer_v2(projections, result.count);
    return result;
}

S3TokenizerComponent S3TokenizerComponent::load_from_source(const assets::TensorSource& source,
                                                            const core::ExecutionContext& context,
                                                            assets::TensorStorageType storage_type) {
    constexpr std::int64_t h = W::kWidth;
    auto weights = std::make_shared<S3TokenizerV2Weights>();
    // Only the address is kept, and each runner copies it from here.
    weights->context = &context;
    weights->store = std::make_shared<core::BackendWeightStore>(
        context.backend(), context.backend_type(), "chatterbox.s3_tokenizer.weights", kWeightContextBytes);
    core::BackendWeightStore& store = *weights->store;
    const std::string encoder = "tokenizer.encoder";
    weights->conv1 = modules::binding::conv1d_from_source(store, source, encoder + ".conv1", storage_type, h,
                                                          W::kMels, 3, true);
    weights->conv2 =
        modules::binding::conv1d_from_source(store, source, encoder + ".conv2", storage_type, h, h, 3, true);
    // The blocks run in vector order, so they must be appended in the order of their numbers.
    for (std::int64_t i = 0; i < W::kBlocks; ++i) {
        weights->blocks.push_back(load_block(store, source, storage_type, encoder + ".blocks." + std::to_string(i)));
    }
    weights->project_down = modules::binding::linear_from_source(
        store, source, "tokenizer.quantizer._codebook.project_down", storage_type, W::kQuantizerDim, h, true);
    // Comes after the last weight has been added to the store and before the component is
    // returned, so no graph can be built on weights that are not yet in place.
    store.upload();
    return S3TokenizerComponent(std::move(weights), context);
}

S3TokenCodes S3TokenizerComponent::tokenize(const runtime::AudioBuffer& audio,
                                            std::optional<std::int64_t> max_tokens) const {
    // Although the method is const, the call may build a graph and replace the one in the cache,
    // which is reached through the shared state.
    return components::compute_s3tokenizer_v2_codes(*weights_, audio, max_tokens, state_->cache.get(), backend());
}

EmbedReferenceOutputs S3TokenizerComponent::embed_reference(const components::CAMPPlusEncoderComponent& campplus,
                                                            const runtime::AudioBuffer& audio) const {
    return components::compute_s3_embed_ref(*weights_, campplus, audio, state_->cache.get(), backend());
}

// For callers that already hold both versions of the recording. The rates must be exactly 24 kHz
// and 16 kHz, because this route does not resample and throws on others.
EmbedReferenceOutputs S3TokenizerComponent::embed_reference_from_wavs(
    const components::CAMPPlusEncoderComponent& campplus, const runtime::AudioBuffer& audio_24k,
    const runtime::AudioBuffer& audio_16k) const {
    return components::compute_s3_embed_ref_from_wavs(*weights_, campplus, audio_24k, audio_16k,
                                                      state_->cache.get(), backend());
}

}  // namespace engine::models::chatterbox

namespace engine::models::chatterbox::components {

std::vector<float> read_f32_tensor(const assets::TensorSource& source, std::string_view name,
                                   const std::vector<std::int64_t>& shape) {
    return source.require_f32(name, shape);
}

S3TokenizerLogMel compute_s3tokenizer_log_mel(const runtime::AudioBuffer& audio) {
    const auto frontend = audio::get_cached_mel_spectrogram_frontend(log_mel_config());
    audio::MelSpectrogramFrontendOutput mel =
        frontend->extract_audio(audio.samples, audio.sample_rate, audio.channels, 0);
    return S3TokenizerLogMel{std::move(mel.values), mel.mels, mel.frames};
}

std::vector<std::int32_t> quantize_s3tokenizer_v2(const std::vector<float>& projections, std::int64_t tokens) {
    // Surplus projections are accepted and ignored; only too few, or a negative count, are an
    // error.
    if (tokens < 0 || projections.size() < static_cast<std::size_t>(tokens * W::kQuantizerDim)) {
        throw std::runtime_error("S3 tokenizer projection count does not match its token count");
    }
    std::vector<std::int32_t> codes(static_cast<std::size_t>(tokens));
    for (std::int64_t t = 0; t < tokens; ++t) {
        std::int32_t code = 0;
        std::int32_t power = 1;
        // Each number becomes a digit 0, 1 or 2, and the first is the least significant in base 3,
        // so codes run from 0 to 3^8 - 1 = 6560. Values within about 0.55 of zero give 1. For (2,
        // 0, -2, 0, 0, 0, 0, 0) the digits are 2, 1, 0, 1, 1, 1, 1, 1 and the code is 2 + 3 + 0 +
        // 3267 = 3272.
        for (std::int64_t i = 0; i < W::kQuantizerDim; ++i) {
            const float h = projections[static_cast<std::size_t>(t * W::kQuantizerDim + i)];
            // nearbyint under the default rounding mode: ties to even, as the reference rounds.
            const auto digit = static_cast<std::int32_t>(std::nearbyint(std::tanh(h) * 0.999f));
            code += (digit + 1) * power;
            power *= 3;
        }
        codes[static_cast<std::size_t>(t)] = code;
    }
    return codes;
}

S3TokenCodes compute_s3tokenizer_v2_codes(const S3TokenizerV2Weights& weights, const runtime::AudioBuffer& audio,
                                          std::optional<std::int64_t> max_tokens,
                                          S3TokenizerInferenceSessionCache* cache, const core::BackendConfig& config) {
    S3TokenizerLogMel mel = compute_s3tokenizer_log_mel(audio);
    // L < ⌈frames / 4⌉ is 4·L < frames without the product's overflow.
    if (max_tokens && *max_tokens > 0 && *max_tokens < (mel.frames + 3) / 4) {
        const std::int64_t kept = 4 * *max_tokens;
        std::vector<float> cut(static_cast<std::size_t>(mel.mels * kept));
        // The values lie band after band, so shortening the vector would drop whole bands. Each
        // band is copied on its own: going from 1000 to 600 frames, band 1 moves from offset 1000
        // to 600.
        for (std::int64_t m = 0; m < mel.mels; ++m) {
            std::copy_n(mel.values.begin() + m * mel.frames, kept, cut.begin() + m * kept);
        }
        mel.values = std::move(cut);
        mel.frames = kept;
    }
    if (cache != nullptr) return cache->run_backend(weights, mel.values, mel.frames, config);
    // Without a cache the graph is built for this call alone and freed on return, a cost that each
    // such call pays again.
    S3TokenizerInferenceSessionCache once;
    return once.run_backend(weights, mel.values, mel.frames, config);
}

void align_prompt_tokens(S3TokenCodes& tokens, std::int64_t mel_frames) {
    // The mel has 50 frames a second and the tokens 25, but they round differently. A clip of 1.03
    // s has 51 mel frames and 26 tokens, so one token is dropped to leave 25. Too few tokens are
    // left as they are: nothing is padded, and the mel is not shortened.
    const std::int64_t expected = mel_frames / 2;
    if (tokens.count == expected) return;
    const std::int64_t kept = std::min(expected, tokens.count);
    tokens.codes.resize(static_cast<std::size_t>(kept));
    tokens.count = kept;
}

std::vector<float> transpose_to_frame_major(const std::vector<float>& mel, std::int64_t mels, std::int64_t frames) {
    std::vector<float> out(static_cast<std::size_t>(mels * frames));
    for (std::int64_t m = 0; m < mels; ++m) {
        for (std::int64_t f = 0; f < frames; ++f) {
            // With 80 bands and 50 frames, band 2 of frame 3 moves from index 2 * 50 + 3 = 103 to
            // 3 * 80 + 2 = 242.
            out[static_cast<std::size_t>(f * mels + m)] = mel[static_cast<std::size_t>(m * frames + f)];
        }
    }
    return out;
}

EmbedReferenceOutputs compute_s3_embed_ref(const S3TokenizerV2Weights& weights,
                                           const CAMPPlusEncoderComponent& campplus,
                                           const runtime::AudioBuffer& audio,
                                           S3TokenizerInferenceSessionCache* cache,
                                           const core::BackendConfig& config) {
    runtime::AudioBuffer audio_24k = audio;
    if (audio.sample_rate != 24000) {
        // The channel count is carried over unchanged, so that the mono checks further on still
        // see what the caller passed. The resampler itself treats the samples as one channel.
        audio_24k = {24000, audio.channels, resample_component_mono(audio.samples, audio.sample_rate, 24000)};
    }
    runtime::AudioBuffer audio_16k = audio;  // from the input, not from audio_24k
    // Starting from the input means each version passes through one resampling filter at most; a
    // 44.1 kHz recording would otherwise go through two.
    if (audio.sample_rate != kRate) {
        audio_16k = {kRate, audio.channels, resample_component_mono(audio.samples, audio.sample_rate, kRate)};
    }
    return compute_s3_embed_ref_from_wavs(weights, campplus, audio_24k, audio_16k, cache, config);
}

EmbedReferenceOutputs compute_s3_embed_ref_from_wavs(const S3TokenizerV2Weights& weights,
                                                     const CAMPPlusEncoderComponent& campplus,
                                                     const runtime::AudioBuffer& audio_24k,
                                                     const runtime::AudioBuffer& audio_16k,
                                                     S3TokenizerInferenceSessionCache* cache,
                                                     const core::BackendConfig& config) {
    if (audio_24k.sample_rate != 24000) {
        throw std::runtime_error("compute_s3_embed_ref_from_wavs expects 24 kHz audio_24k");
    }
    if (audio_16k.sample_rate != kRate) {
        throw std::runtime_error("compute_s3_embed_ref_from_wavs expects 16 kHz audio_16k");
    }
    EmbedReferenceOutputs out;
    auto start = std::chrono::steady_clock::now();
    const PromptMel mel = compute_s3_prompt_mel(audio_24k);
    out.prompt_mel_ms = elapsed_ms(start);
    start = std::chrono::steady_clock::now();
    // At exactly 16 kHz the filterbank skips its own resampler, so the speaker embedding and the
    // tokens are computed from the same samples.
    SpeakerEmbedding embedding = campplus.embed_from_audio(audio_16k);
    out.speaker_ms = elapsed_ms(start);
    start = std::chrono::steady_clock::now();
    S3TokenCodes tokens = compute_s3tokenizer_v2_codes(weights, audio_16k, std::nullopt, cache, config);
    out.tokenizer_ms = elapsed_ms(start);
    // Needs the mel's frame count and has to run before the codes are moved out, since it shortens
    // the codes and their count together.
    align_prompt_tokens(tokens, mel.frames);
    out.prompt_tokens = std::move(tokens.codes);
    out.prompt_token_count = tokens.count;
    // The mel front end delivers band after band, while the conditioning wants the 80 values of
    // each frame side by side.
    out.prompt_features = transpose_to_frame_major(mel.values, mel.mels, mel.frames);
    out.prompt_feature_frames = mel.frames;
    out.prompt_feature_mels = mel.mels;
    out.speaker_embedding = std::move(embedding.values);
    out.speaker_embedding_size = embedding.size;
    return out;
}

}  // namespace engine::models::chatterbox::components
