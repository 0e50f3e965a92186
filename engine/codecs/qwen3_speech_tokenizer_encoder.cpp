/*
 * Turns reference audio into 16-codebook speech codes. The runtime loads the weights once,
 * converts the audio to mono at 24 kHz and hands it to a ggml graph built for that exact sample
 * count. The graph runs strided convolutions, a causal transformer and a halving convolution, then
 * yields two 256-wide projections per frame. Quantisation follows on the host: one codebook search
 * on the semantic projection and 15 residual searches on the acoustic one. The graph refers to the
 * runtime's weights and constant cache, and is kept until the sample count, backend or thread
 * count changes.
 */
#include "engine/codecs/qwen3_speech_tokenizer_encoder.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/audio/mono_conversion.h"
#include "engine/core/backend.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/graph_workspace.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/attention/rope_modules.h"
#include "engine/modules/attention/scaled_dot_product_attention_module.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace engine::codecs {
namespace {

using core::TensorShape;
using core::TensorValue;
using qwen3_encoder::ConvWeights;
using qwen3_encoder::ResBlockWeights;
using qwen3_encoder::TransformerLayerWeights;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kSampleRate = 24000;
// Product of all strides: 4 * 5 * 6 * 8 in the convolutions and 2 in the downsampling, which gives
// 12.5 frames per second at 24 kHz. Frame counts are computed from this constant while the graph
// gets its length from the strides, so the two must change together.
constexpr std::int64_t kSamplesPerFrame = 1920;
constexpr std::int64_t kWidth = 512;
constexpr std::int64_t kHeads = 8;
// kHeads * kHeadDim must equal kWidth (8 * 64 = 512), because heads() and transformer_layer()
// reshape between the two forms.
constexpr std::int64_t kHeadDim = 64;
constexpr std::int64_t kLayers = 8;
constexpr std::int64_t kCodebookSize = qwen3_speech_encoder_codebook_size;
constexpr std::int64_t kCodeDim = 256;
// Acoustic codebooks searched per frame. Together with the semantic one they give the 16 columns
// of the result, which the assertion below ties to the public constant.
constexpr std::int64_t kAcousticLevels = 15;
constexpr std::int64_t kCodebooks = 1 + kAcousticLevels;
static_assert(kCodebooks == qwen3_speech_encoder_codebooks);
constexpr float kUsageFloor = 1e-5f;
constexpr float kNormEps = 1e-5f;
constexpr std::uint64_t kWeightContextBytes = std::uint64_t{32} << 20;
constexpr std::uint64_t kConstantBytes = std::uint64_t{768} << 20;
// Used both to size the arena and to create the graph, so the arena has room for the metadata of
// as many nodes as the graph may take.
constexpr std::size_t kGraphNodes = 32768;

const std::string kLayersPrefix = "encoder.encoder.layers.";
const std::string kSemantic = "encoder.quantizer.semantic_residual_vector_quantizer.";
const std::string kAcoustic = "encoder.quantizer.acoustic_residual_vector_quantizer.";

// One row of the convolution table. `layer` is the number inside the tensor name, not the position
// in the table: the row at position 1 is read from layer 3. convolutional_encoder() goes by
// position, and each row's `in` equals the `out` of the row before.
struct PlainConv {
    int layer;
    std::int64_t in, out, kernel;
    std::int32_t stride;
};
// The six plain convolutions; a residual block sits before each of the middle four.
constexpr PlainConv kPlainConvs[] = {{0, 1, 64, 7, 1},     {3, 64, 128, 8, 4},     {6, 128, 256, 10, 5},
                                     {9, 256, 512, 12, 6}, {12, 512, 1024, 16, 8}, {14, 1024, 512, 3, 1}};
// Entry b sits in front of plain convolution b + 1 and works on the channels that convolution b
// produces, so the block at layer 4 has kPlainConvs[1].out = 128 channels.
constexpr int kResBlockLayers[] = {1, 4, 7, 10};

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Holds references only, so the store and the source must outlive it. Convolutions and projections
// go to the backend store, while norm vectors, layer scales and codebooks come back as host
// vectors.
struct Loader {
    core::BackendWeightStore& store;
    const assets::TensorSource& source;
    assets::TensorStorageType projection_storage;
    assets::TensorStorageType conv_storage;

    // Takes the channels as in, out but expects the tensor as [out, in, kernel]. The bias is read
    // as F32 whatever conv_storage is. The sizes are kept beside the tensors because speech_conv()
    // derives its padding from them.
    ConvWeights conv(const std::string& name, std::int64_t in, std::int64_t out, std::int64_t kernel,
                     std::int32_t stride, bool bias, bool repeat_edge = false) const {
        ConvWeights w;
        w.in_channels = in;
        w.out_channels = out;
        w.kernel_size = kernel;
        w.stride = stride;
        w.has_bias = bias;
        w.repeat_edge = repeat_edge;
        w.weight = store.load_tensor(source, name + ".weight", conv_storage, {out, in, kernel});
        if (bias) {
            w.bias = store.load_tensor(source, name + ".bias", assets::TensorStorageType::f32, {out});
        }
        return w;
    }

    // Arguments are in, out while the tensor is [out, in]: fc1 with (512, 2048) is read as {2048,
    // 512}.
    TensorValue projection(const std::string& name, std::int64_t in, std::int64_t out) const {
        return store.load_tensor(source, name + ".weight", projection_storage, {out, in});
    }

    std::vector<float> host(const std::string& name) const { return source.require_f32(name, {kWidth}); }

    // The source holds a usage value and a summed vector per codeword rather than the codeword
    // itself, so the quotient is formed here once instead of at every search.
    Qwen3EncoderCodebook codebook(const std::string& prefix) const {
        const std::vector<float> usage = source.require_f32(prefix + "cluster_usage", {kCodebookSize});
        const std::vector<float> sums = source.require_f32(prefix + "embed_sum", {kCodebookSize, kCodeDim});
        return Qwen3EncoderCodebook::from_sums(usage, sums, kCodebookSize, kCodeDim);
    }
};

// Every load_tensor call has to come before the single upload() at the end. If a read throws, the
// partly filled object is released with its shared_ptr and the caller receives nothing.
std::shared_ptr<const Qwen3SpeechTokenizerEncoderWeights> load_weights(const assets::TensorSource& source,
                                                                       core::ExecutionContext& context,
                                                                       assets::TensorStorageType projection_storage,
                                                                       assets::TensorStorageType conv_storage) {
    auto weights = std::make_shared<Qwen3SpeechTokenizerEncoderWeights>();
    weights->store = std::make_shared<core::BackendWeightStore>(
        context.backend(), context.backend_type(), "qwen3_tts.speech_tokenizer_encoder.weights", kWeightContextBytes);
    const Loader load{*weights->store, source, projection_storage, conv_storage};
    for (const PlainConv& c : kPlainConvs) {
        weights->convs.push_back(
            load.conv(kLayersPrefix + std::to_string(c.layer) + ".conv", c.in, c.out, c.kernel, c.stride, true));
    }
    for (std::size_t b = 0; b < std::size(kResBlockLayers); ++b) {
        const std::string block = kLayersPrefix + std::to_string(kResBlockLayers[b]) + ".block.";
        const std::int64_t channels = kPlainConvs[b].out;
        // Kernel 3 narrows to half the channels and kernel 1 widens back, so the result can be
        // added to the block's input.
        weights->res_blocks.push_back({load.conv(block + "1.conv", channels, channels / 2, 3, 1, true),
                                       load.conv(block + "3.conv", channels / 2, channels, 1, 1, true)});
    }
    for (std::int64_t i = 0; i < kLayers; ++i) {
        const std::string layer = "encoder.encoder_transformer.layers." + std::to_string(i);
        TransformerLayerWeights w;
        w.q_proj = load.projection(layer + ".self_attn.q_proj", kWidth, kWidth);
        w.k_proj = load.projection(layer + ".self_attn.k_proj", kWidth, kWidth);
        w.v_proj = load.projection(layer + ".self_attn.v_proj", kWidth, kWidth);
        w.o_proj = load.projection(layer + ".self_attn.o_proj", kWidth, kWidth);
        w.fc1 = load.projection(layer + ".mlp.fc1", kWidth, 4 * kWidth);
        w.fc2 = load.projection(layer + ".mlp.fc2", 4 * kWidth, kWidth);
        w.input_norm_weight = load.host(layer + ".input_layernorm.weight");
        w.input_norm_bias = load.host(layer + ".input_layernorm.bias");
        w.post_attention_norm_weight = load.host(layer + ".post_attention_layernorm.weight");
        w.post_attention_norm_bias = load.host(layer + ".post_attention_layernorm.bias");
        w.attention_scale = load.host(layer + ".self_attn_layer_scale.scale");
        w.mlp_scale = load.host(layer + ".mlp_layer_scale.scale");
        weights->transformer_layers.push_back(std::move(w));
    }
    // Stride 2, no bias, and padded by repeating edge frames instead of zeros (the last argument).
    // It turns steps of 960 samples into frames of 1920.
    weights->downsample = load.conv("encoder.downsample.conv", kWidth, kWidth, 4, 2, false, true);
    weights->semantic_input_projection = load.conv(kSemantic + "input_proj", kWidth, kCodeDim, 1, 1, false);
    weights->acoustic_input_projection = load.conv(kAcoustic + "input_proj", kWidth, kCodeDim, 1, 1, false);
    weights->semantic_codebooks.push_back(load.codebook(kSemantic + "layers.0.codebook."));
    // Position j must stay level j: encode() walks the first 15 in ascending order, and each level
    // is searched with what the level before left over.
    for (int j = 0; j < 31; ++j) {
        weights->acoustic_codebooks.push_back(load.codebook(kAcoustic + "layers." + std::to_string(j) + ".codebook."));
    }
    weights->store->upload();
    return weights;
}

// Emits graph nodes; nothing is computed until the graph runs. `positions` and `mask` are filled
// in after convolutional_encoder(), because the step count is known only then, and must be set
// before the first transformer_layer(). `flash` has to agree with whether a mask is present.
struct NetworkBuilder {
    core::ModuleBuildContext& build;
    core::ConstantTensorCache& constants;
    TensorValue positions;
    std::optional<TensorValue> mask;
    bool flash;

    ggml_context* ctx() const { return build.ggml; }

    // Dimensions are listed outermost first, the reverse of ggml's ne order: {1, C, L} describes a
    // tensor with ne[0] = L.
    static TensorValue wrap(ggml_tensor* t, std::initializer_list<std::int64_t> dims) {
        return core::wrap_tensor(t, TensorShape::from_dims(dims), GGML_TYPE_F32);
    }

    // Frame `index` of [1, C, L] repeated `count` times along time.
    ggml_tensor* repeat_frame(ggml_tensor* x, std::int64_t index, std::int64_t count) const {
        // The view picks one time step through the byte offset index * nb[0] and keeps the channel
        // stride; ggml_cont then makes it dense. The new tensor below only supplies the target
        // shape to ggml_repeat, its contents are not read.
        ggml_tensor* frame = ggml_cont(ctx(), ggml_view_3d(ctx(), x, 1, x->ne[1], x->ne[2], x->nb[1], x->nb[2],
                                                           static_cast<std::size_t>(index) * x->nb[0]));
        return ggml_repeat(ctx(), frame, ggml_new_tensor_3d(ctx(), GGML_TYPE_F32, count, x->ne[1], x->ne[2]));
    }

    // Causal padding of (kernel - 1) dilation - (stride - 1) frames in front and enough at the end
    // for a whole last stride: ceil(L / stride) output frames.
    TensorValue speech_conv(const TensorValue& input, const ConvWeights& w) const {
        const std::int64_t length = input.shape.dims[2];
        const std::int64_t front = (w.kernel_size - 1) * w.dilation - (w.stride - 1);
        // With kernel 8, stride 4 and 10 frames, front is 7 - 3 = 4 and back is 2, and the 16
        // padded frames give (16 - 8) / 4 + 1 = 3 outputs. The outer modulo turns a back of a full
        // stride into 0 when the length already divides evenly.
        const std::int64_t back = (w.stride - length % w.stride) % w.stride;
        ggml_tensor* x = input.tensor;
        if (w.repeat_edge) {
            if (front > 0) {
                x = ggml_concat(ctx(), repeat_frame(input.tensor, 0, front), x, 0);
            }
            // The last frame is taken from `input`, not from x: x may already carry the front
            // padding, and length - 1 would then point at an earlier frame.
            if (back > 0) {
                x = ggml_concat(ctx(), x, repeat_frame(input.tensor, length - 1, back), 0);
            }
        } else if (front > 0 || back > 0) {
            // Zeros go on the time axis only. The max() matters when the stride exceeds the span
            // of the dilated kernel: kernel 1 with stride 2 would give a front of -1.
            x = ggml_pad_ext(ctx(), x, static_cast<int>(std::max<std::int64_t>(front, 0)), static_cast<int>(back), 0, 0,
                             0, 0, 0, 0);
        }
        // The module's own padding stays 0, because the uneven front and back padding is already
        // part of x.
        const modules::Conv1dModule conv({.in_channels = w.in_channels,
                                          .out_channels = w.out_channels,
                                          .kernel_size = w.kernel_size,
                                          .stride = w.stride,
                                          .padding = 0,
                                          .dilation = w.dilation,
                                          .use_bias = w.has_bias});
        modules::Conv1dWeights weights{w.weight, std::nullopt};
        if (w.has_bias) {
            weights.bias = w.bias;
        }
        return conv.build(build, wrap(x, {1, w.in_channels, x->ne[0]}), weights);
    }

    TensorValue elu(const TensorValue& x) const { return modules::EluModule{}.build(build, x); }

    // The weight's own [out, in] shape decides the layer's sizes, so the last dimension of x has
    // to equal `in`.
    TensorValue linear(const TensorValue& x, const TensorValue& weight) const {
        const std::int64_t out = weight.shape.dims[0];
        const std::int64_t in = weight.shape.dims[1];
        return modules::LinearModule({.in_features = in, .out_features = out}).build(build, x, {weight, {}, false});
    }

    // Both vectors become graph constants, so this may run only between constants.begin_graph()
    // and finish_graph(). The same holds for scaled_residual().
    TensorValue layer_norm(const TensorValue& x, const std::vector<float>& weight,
                           const std::vector<float>& bias) const {
        modules::NormWeights norm{.weight = constants.make_f32(TensorShape::from_dims({kWidth}), weight),
                                  .has_weight = true,
                                  .bias = constants.make_f32(TensorShape::from_dims({kWidth}), bias),
                                  .has_bias = true};
        return modules::LayerNormModule({.hidden_size = kWidth, .eps = kNormEps, .use_weight = true, .use_bias = true})
            .build(build, x, norm);
    }

    // Computes x + update * scale with one factor per channel; the [1, 1, 512] constant broadcasts
    // over the steps. The result is given the shape of x, so `update` must match it.
    TensorValue scaled_residual(const TensorValue& x, const TensorValue& update,
                                const std::vector<float>& scale) const {
        const TensorValue s = constants.make_f32(TensorShape::from_dims({1, 1, kWidth}), scale);
        return core::wrap_tensor(ggml_add(ctx(), x.tensor, ggml_mul(ctx(), update.tensor, s.tensor)), x.shape,
                                 GGML_TYPE_F32);
    }

    // [1, T, 512] -> [1, 8, T, 64], rotated when asked.
    TensorValue heads(const TensorValue& x, bool rotate) const {
        const std::int64_t steps = x.shape.dims[1];
        TensorValue split = core::reshape_tensor(build, x, TensorShape::from_dims({1, steps, kHeads, kHeadDim}));
        // Rotation precedes the permute because ggml's rope matches the position list against
        // ne[2], and that axis holds the steps only in the [1, T, 8, 64] layout.
        if (rotate) {
            split = modules::RoPEModule({.dimensions = kHeadDim, .mode = GGML_ROPE_TYPE_NEOX, .freq_base = 10000.0f})
                        .build(build, split, positions, nullptr);
        }
        return wrap(ggml_cont(ctx(), ggml_permute(ctx(), split.tensor, 0, 2, 1, 3)), {1, kHeads, steps, kHeadDim});
    }

    // Each half normalises its input but adds its scaled result to the value from before the norm.
    // The shape stays [1, T, 512], which lets the layers be chained.
    TensorValue transformer_layer(const TensorValue& x, const TransformerLayerWeights& w) const {
        const std::int64_t steps = x.shape.dims[1];
        const TensorValue h = layer_norm(x, w.input_norm_weight, w.input_norm_bias);
        const modules::ScaledDotProductAttentionModule attention(
            {.head_dim = kHeadDim,
             .lowering = flash ? modules::AttentionLowering::Flash : modules::AttentionLowering::Explicit,
             .precision = GGML_PREC_F32,
             .causality = modules::AttentionCausality::Causal});
        // Queries and keys are rotated and values are not, so positions influence which steps
        // attend to each other but not the content passed on. Without flash attention `mask` is
        // empty, and only the causality setting above tells the module to hide later steps.
        TensorValue attended =
            attention.build(build, heads(linear(h, w.q_proj), true), heads(linear(h, w.k_proj), true),
                            heads(linear(h, w.v_proj), false), mask, std::nullopt);
        // Merging the heads is a plain reshape, which ggml allows only on contiguous data, so the
        // layout is settled first.
        attended = core::ensure_backend_addressable_layout(build, attended);
        attended = core::reshape_tensor(build, attended, TensorShape::from_dims({1, steps, kWidth}));
        const TensorValue out = scaled_residual(x, linear(attended, w.o_proj), w.attention_scale);
        TensorValue m = layer_norm(out, w.post_attention_norm_weight, w.post_attention_norm_bias);
        m = linear(modules::GeluModule({.mode = 0}).build(build, linear(m, w.fc1)), w.fc2);
        return scaled_residual(out, m, w.mlp_scale);
    }

    // [1, a, b] <-> [1, b, a], dense.
    TensorValue swap_last_two(const TensorValue& x) const {
        // Convolutions need time innermost and the transformer needs channels innermost, so this
        // is used in both directions. ggml_permute alone only changes strides; ggml_cont writes
        // the data out in the new order.
        return wrap(ggml_cont(ctx(), ggml_permute(ctx(), x.tensor, 1, 0, 2, 3)), {1, x.shape.dims[2], x.shape.dims[1]});
    }

    // Maps [1, 1, samples] to [1, 512, steps]. Each strided convolution rounds its length up: 1921
    // samples become 1921, 481, 97, 17, 3 and 3 across the six plain convolutions.
    TensorValue convolutional_encoder(const TensorValue& input, const Qwen3SpeechTokenizerEncoderWeights& w) const {
        TensorValue x = speech_conv(input, w.convs[0]);
        for (std::size_t b = 0; b < w.res_blocks.size(); ++b) {
            TensorValue h = speech_conv(elu(x), w.res_blocks[b].conv1);
            h = speech_conv(elu(h), w.res_blocks[b].conv2);
            // Both convolutions of the block have stride 1 and so keep the length, which is what
            // lets h line up with x here.
            x = core::wrap_tensor(ggml_add(ctx(), x.tensor, h.tensor), x.shape, GGML_TYPE_F32);
            x = speech_conv(elu(x), w.convs[b + 1]);
        }
        return speech_conv(elu(x), w.convs[5]);
    }
};

}  // namespace

// Stores the codewords transposed, the values of all codewords for dimension 0 first. With size 3
// and dim 2, the second value of codeword 1 moves from embed_sum[3] to dimension_major[4].
// nearest() and subtract() depend on this layout. Sizes below 1 or spans of another length throw.
Qwen3EncoderCodebook Qwen3EncoderCodebook::from_sums(std::span<const float> cluster_usage,
                                                     std::span<const float> embed_sum, std::int64_t size,
                                                     std::int64_t dim) {
    if (size < 1 || dim < 1 || cluster_usage.size() != static_cast<std::size_t>(size) ||
        embed_sum.size() != static_cast<std::size_t>(size * dim)) {
        throw std::runtime_error("Qwen3 speech tokenizer codebook has invalid shape");
    }
    Qwen3EncoderCodebook codebook{size, dim, std::vector<float>(static_cast<std::size_t>(size * dim))};
    for (std::int64_t i = 0; i < size; ++i) {
        const float usage = cluster_usage[static_cast<std::size_t>(i)];
        // A sum of 2 with usage 4 gives 0.5. A usage of zero is raised to 1e-5, so the row of an
        // unused codeword is not divided by zero.
        const float divisor = usage < kUsageFloor ? kUsageFloor : usage;
        for (std::int64_t d = 0; d < dim; ++d) {
            codebook.dimension_major[static_cast<std::size_t>(d * size + i)] =
                embed_sum[static_cast<std::size_t>(i * dim + d)] / divisor;
        }
    }
    return codebook;
}

// Full search by squared Euclidean distance; the root is left out because it would not change the
// order. `x` must hold dim values. `distances` is scratch space from the caller, so repeated
// searches can reuse its memory.
std::int32_t Qwen3EncoderCodebook::nearest(const float* x, std::vector<float>& distances) const {
    distances.assign(static_cast<std::size_t>(size), 0.0f);
    float* dist = distances.data();
    // Dimension outermost: every codeword's sum still runs in dimension order, and the inner loop
    // over codewords vectorises.
    for (std::int64_t d = 0; d < dim; ++d) {
        const float value = x[d];
        const float* row = dimension_major.data() + d * size;
        for (std::int64_t i = 0; i < size; ++i) {
            const float diff = value - row[i];
            dist[i] += diff * diff;
        }
    }
    float best = std::numeric_limits<float>::infinity();
    std::int32_t index = 0;
    for (std::int64_t i = 0; i < size; ++i) {
        // The strict comparison gives a tie to the lowest index. If no distance is below infinity,
        // as with NaN input, the result is 0, which is still a valid row.
        if (dist[i] < best) {
            best = dist[i];
            index = static_cast<std::int32_t>(i);
        }
    }
    return index;
}

// Leaves in x what codeword i did not cover: 0.75 with a codeword value of 0.5 becomes 0.25. `i`
// must lie in [0, size), as an index from nearest() does.
void Qwen3EncoderCodebook::subtract(float* x, std::int32_t i) const {
    for (std::int64_t d = 0; d < dim; ++d) {
        x[d] -= dimension_major[static_cast<std::size_t>(d * size + i)];
    }
}

// State of one built graph. The tensor pointers refer into `context` and own nothing. Members are
// destroyed from last to first, so the allocator goes before the arena, and this object's hold on
// the weights, which the graph reads, is given up last.
struct Qwen3SpeechTokenizerEncoderGraph::Impl {
    std::shared_ptr<const Qwen3SpeechTokenizerEncoderWeights> weights;
    std::int64_t capacity = 0;
    std::int64_t frames = 0;
    std::int64_t steps = 0;
    core::GraphArena context;
    ggml_tensor* input = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* semantic = nullptr;
    ggml_tensor* acoustic = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_t backend = nullptr;
    std::int32_t threads = 1;
    bool flash = false;
    core::GallocrPtr allocator;
    std::vector<float> staging;
    std::vector<std::int32_t> position_ids;
};

Qwen3SpeechTokenizerEncoderGraph::Qwen3SpeechTokenizerEncoderGraph(
    std::shared_ptr<const Qwen3SpeechTokenizerEncoderWeights> weights, std::int64_t sample_capacity,
    core::ExecutionContext& context, core::ConstantTensorCache& constants, std::uint64_t graph_arena_bytes,
    bool use_flash_attention)
    : impl_(std::make_unique<Impl>()) {
    Impl& g = *impl_;
    if (!weights) {
        throw std::runtime_error("Qwen3 speech tokenizer graph requires weights");
    }
    if (sample_capacity < 1) {
        throw std::runtime_error("Qwen3 speech tokenizer graph requires positive sample capacity");
    }
    g.backend = context.backend();
    if (g.backend == nullptr) {
        throw std::runtime_error("Qwen3 speech tokenizer backend is not initialized");
    }
    g.weights = std::move(weights);
    g.capacity = sample_capacity;
    // Rounded up, so 1921 samples make 2 frames. It has to equal the time length of both output
    // tensors, because run() sizes its reads by it.
    g.frames = (sample_capacity + kSamplesPerFrame - 1) / kSamplesPerFrame;
    g.threads = std::max(1, context.config().threads);
    g.flash = use_flash_attention;
    // Beside the graph's nodes: input, positions and mask.
    g.context = core::make_graph_arena(graph_arena_bytes, {1, kGraphNodes, 3},
                                       "the Qwen3 speech tokenizer graph (qwen3_tts.speech_encoder_graph_arena_mb)");
    core::ModuleBuildContext build{
        .ggml = g.context.get(), .label = "qwen3_tts.speech_tokenizer_encoder", .backend_type = context.backend_type()};
    // Opens the span in which the layers below may request constants; finish_graph() closes it.
    constants.begin_graph();
    g.input = ggml_new_tensor_3d(g.context.get(), GGML_TYPE_F32, sample_capacity, 1, 1);
    ggml_set_input(g.input);

    NetworkBuilder network{build, constants, {}, std::nullopt, use_flash_attention};
    TensorValue x = network.convolutional_encoder(NetworkBuilder::wrap(g.input, {1, 1, sample_capacity}), *g.weights);
    x = network.swap_last_two(x);
    // Steps come at twice the frame rate: 48001 samples give 51 steps but 26 frames.
    g.steps = x.shape.dims[1];
    g.positions = ggml_new_tensor_1d(g.context.get(), GGML_TYPE_I32, g.steps);
    ggml_set_input(g.positions);
    network.positions = core::wrap_tensor(g.positions, TensorShape::from_dims({g.steps}), GGML_TYPE_I32);
    // The mask is square, steps by steps, so its size grows with the square of the audio length.
    // Without flash attention g.mask stays null, which run() tests before writing it.
    if (use_flash_attention) {
        g.mask = ggml_new_tensor_4d(g.context.get(), GGML_TYPE_F16, g.steps, g.steps, 1, 1);
        ggml_set_input(g.mask);
        network.mask = core::wrap_tensor(g.mask, TensorShape::from_dims({1, 1, g.steps, g.steps}), GGML_TYPE_F16);
    }
    for (const TransformerLayerWeights& layer : g.weights->transformer_layers) {
        x = network.transformer_layer(x, layer);
    }
    x = network.speech_conv(network.swap_last_two(x), g.weights->downsample);
    // Both projections branch from the same downsampled x; the acoustic one does not build on the
    // semantic result.
    g.semantic = network.speech_conv(x, g.weights->semantic_input_projection).tensor;
    g.acoustic = network.speech_conv(x, g.weights->acoustic_input_projection).tensor;
    // Marked as outputs so that the allocator does not give their memory to other nodes before
    // run() has read them.
    ggml_set_output(g.semantic);
    ggml_set_output(g.acoustic);

    g.graph = ggml_new_graph_custom(g.context.get(), kGraphNodes, false);
    ggml_build_forward_expand(g.graph, g.semantic);
    ggml_build_forward_expand(g.graph, g.acoustic);
    // The constants are completed before the allocator runs, since ggml's graph allocator places
    // those tensors that have no memory yet.
    constants.finish_graph();
    constants.ensure_uploaded();
    g.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(g.backend)));
    if (!g.allocator || !ggml_gallocr_reserve(g.allocator.get(), g.graph) ||
        !ggml_gallocr_alloc_graph(g.allocator.get(), g.graph)) {
        throw std::runtime_error("failed to allocate Qwen3 speech tokenizer graph");
    }
    g.position_ids = modules::decoder_position_ids(g.steps, 0);
}

Qwen3SpeechTokenizerEncoderGraph::~Qwen3SpeechTokenizerEncoderGraph() = default;

std::int64_t Qwen3SpeechTokenizerEncoderGraph::frames() const {
    return impl_->frames;
}

// Asks for the exact sample count, not merely enough room: run() returns frames for the whole
// capacity, while encode() expects the number that fits its own samples. The weights are compared
// by address, not by content.
bool Qwen3SpeechTokenizerEncoderGraph::serves(const Qwen3SpeechTokenizerEncoderWeights* weights, std::int64_t samples,
                                              ggml_backend_t backend, std::int32_t threads) const {
    return impl_->weights.get() == weights && impl_->capacity == samples && impl_->backend == backend &&
           impl_->threads == threads;
}

std::pair<std::vector<float>, std::vector<float>> Qwen3SpeechTokenizerEncoderGraph::run(
    const std::vector<float>& mono_24k) {
    Impl& g = *impl_;
    if (static_cast<std::int64_t>(mono_24k.size()) > g.capacity) {
        throw std::runtime_error("Qwen3 speech tokenizer waveform exceeds graph capacity");
    }
    // Refilled in full on each run, so a waveform shorter than the capacity is followed by zeros
    // and not by samples of the previous run.
    g.staging.assign(static_cast<std::size_t>(g.capacity), 0.0f);
    std::copy(mono_24k.begin(), mono_24k.end(), g.staging.begin());
    ggml_backend_tensor_set(g.input, g.staging.data(), 0, ggml_nbytes(g.input));
    // Every input is uploaded on every run: the allocator may reuse an input's memory for
    // intermediate results once the input has been read.
    ggml_backend_tensor_set(g.positions, g.position_ids.data(), 0, ggml_nbytes(g.positions));
    if (g.mask != nullptr) {
        modules::write_causal_prefill_mask(g.mask, 1, g.steps);
    }
    core::set_backend_threads(g.backend, g.threads);
    if (ggml_backend_graph_compute(g.backend, g.graph) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("Qwen3 speech tokenizer graph compute failed");
    }
    ggml_backend_synchronize(g.backend);
    std::pair<std::vector<float>, std::vector<float>> out;
    // Time is the inner axis of both results: channel c of frame t lies at c * frames + t.
    out.first.resize(static_cast<std::size_t>(g.frames * kCodeDim));
    out.second.resize(out.first.size());
    ggml_backend_tensor_get(g.semantic, out.first.data(), 0, out.first.size() * sizeof(float));
    ggml_backend_tensor_get(g.acoustic, out.second.data(), 0, out.second.size() * sizeof(float));
    return out;
}

// Looks for one tensor by name only; a source that passes can still fail in load_weights() over
// another tensor or a shape.
bool has_qwen3_speech_encoder(const assets::TensorSource& source) {
    return source.has_tensor(kSemantic + "layers.0.codebook.embed_sum");
}

Qwen3SpeechTokenizerEncoderRuntime::Qwen3SpeechTokenizerEncoderRuntime(
    std::shared_ptr<const assets::TensorSource> source, core::ExecutionContext& context,
    std::uint64_t graph_arena_bytes, assets::TensorStorageType projection_storage,
    assets::TensorStorageType conv_storage, bool use_flash_attention)
    : context_(&context), graph_arena_bytes_(graph_arena_bytes), use_flash_attention_(use_flash_attention) {
    if (!source) {
        throw std::runtime_error("Qwen3 speech tokenizer encoder requires a tensor source");
    }
    weights_ = load_weights(*source, context, projection_storage, conv_storage);
    constants_ =
        std::make_unique<core::ConstantTensorCache>(context.backend(), std::max(1, context.config().threads),
                                                    "qwen3_tts.speech_tokenizer_encoder.constants", kConstantBytes);
}

// The graph goes first because its nodes refer to constants held by the cache.
Qwen3SpeechTokenizerEncoderRuntime::~Qwen3SpeechTokenizerEncoderRuntime() {
    graph_.reset();
    constants_.reset();
}

// Although const, this may replace the cached graph and writes into its buffers, so calls on one
// runtime have to follow one another.
Qwen3SpeechCodes Qwen3SpeechTokenizerEncoderRuntime::encode(const runtime::AudioBuffer& audio) const {
    if (context_ == nullptr) {
        throw std::runtime_error("Qwen3 speech tokenizer execution context is missing");
    }
    if (audio.sample_rate <= 0 || audio.channels <= 0 || audio.samples.empty()) {
        throw std::runtime_error("Qwen3 speech tokenizer requires non-empty reference audio");
    }
    const std::vector<float> mono = audio::convert_interleaved_audio_to_mono_linear_resampled(
        audio.samples, audio.sample_rate, audio.channels, kSampleRate);
    const auto samples = static_cast<std::int64_t>(mono.size());
    // Checked again after conversion, because frame count and graph capacity depend on the
    // resampled length and the graph rejects a capacity below 1.
    if (samples < 1) {
        throw std::runtime_error("Qwen3 speech tokenizer requires non-empty reference audio");
    }
    // The same rounding as in the graph's constructor, so both sides agree on the size: 48000
    // samples give 25 frames and 48001 give 26.
    const std::int64_t frames = (samples + kSamplesPerFrame - 1) / kSamplesPerFrame;
    const std::int32_t threads = std::max(1, context_->config().threads);
    if (graph_ && graph_->serves(weights_.get(), samples, context_->backend(), threads)) {
        // Reuse is logged as 0, so the build time is reported whether or not a graph was built.
        debug::timing_log_scalar("qwen3_tts.speech_tokenizer_encoder.graph.build_ms", 0.0);
    } else {
        const Clock::time_point start = Clock::now();
        // Released first so that the old and the new graph do not hold memory at the same time. If
        // construction throws, graph_ stays empty and the next call builds afresh.
        graph_.reset();
        graph_ = std::make_unique<Qwen3SpeechTokenizerEncoderGraph>(weights_, samples, *context_, *constants_,
                                                                    graph_arena_bytes_, use_flash_attention_);
        debug::timing_log_scalar("qwen3_tts.speech_tokenizer_encoder.graph.build_ms", elapsed_ms(start));
    }
    const auto [semantic, acoustic] = graph_->run(mono);

    const Qwen3SpeechTokenizerEncoderWeights& w = *weights_;
    if (w.semantic_codebooks.empty() || static_cast<std::int64_t>(w.acoustic_codebooks.size()) < kAcousticLevels) {
        throw std::runtime_error("Qwen3 speech tokenizer has insufficient quantizer codebooks");
    }
    const auto expected = static_cast<std::size_t>(frames * kCodeDim);
    // The loops below index both vectors by c * frames + t without further checks and rely on this
    // size.
    if (semantic.size() != expected || acoustic.size() != expected) {
        throw std::runtime_error("Qwen3 speech tokenizer projected tensor size mismatch");
    }
    const Clock::time_point start = Clock::now();
    Qwen3SpeechCodes codes{std::vector<std::int32_t>(static_cast<std::size_t>(frames * kCodebooks)), frames,
                           kCodebooks};
    std::vector<float> x(kCodeDim);
    std::vector<float> distances;
    for (std::int64_t t = 0; t < frames; ++t) {
        // Each frame owns 16 consecutive codes: frame 2 starts at 32, and its acoustic level k = 3
        // is written to 32 + 4 = 36.
        std::int32_t* frame_codes = codes.values.data() + t * kCodebooks;
        for (std::int64_t c = 0; c < kCodeDim; ++c) {
            x[static_cast<std::size_t>(c)] = semantic[static_cast<std::size_t>(c * frames + t)];
        }
        frame_codes[0] = w.semantic_codebooks[0].nearest(x.data(), distances);
        // x is overwritten completely, so the acoustic levels start from their own projection and
        // not from a remainder of the semantic search.
        for (std::int64_t c = 0; c < kCodeDim; ++c) {
            x[static_cast<std::size_t>(c)] = acoustic[static_cast<std::size_t>(c * frames + t)];
        }
        // The levels cannot be reordered or run in parallel: subtract() changes x, and the next
        // search works on that remainder.
        for (std::int64_t k = 0; k < kAcousticLevels; ++k) {
            const Qwen3EncoderCodebook& codebook = w.acoustic_codebooks[static_cast<std::size_t>(k)];
            const std::int32_t index = codebook.nearest(x.data(), distances);
            frame_codes[k + 1] = index;
            codebook.subtract(x.data(), index);
        }
    }
    debug::timing_log_scalar("qwen3_tts.speech_tokenizer_encoder.quantize_ms", elapsed_ms(start));
    return codes;
}

// Lists the names and shapes that load_weights() reads, so a change to one has to be made in the
// other. The conv1d and linear helpers are given out before in, the reverse of Loader: fc1 appears
// here as (2048, 512).
assets::ExpectedTensorShapes qwen3_speech_encoder_tensor_shapes() {
    assets::ExpectedTensorShapes t;
    for (const PlainConv& c : kPlainConvs) t.conv1d(kLayersPrefix + std::to_string(c.layer) + ".conv", c.out, c.in, c.kernel);
    for (std::size_t b = 0; b < std::size(kResBlockLayers); ++b) {
        const std::string block = kLayersPrefix + std::to_string(kResBlockLayers[b]) + ".block.";
        const std::int64_t channels = kPlainConvs[b].out;
        t.conv1d(block + "1.conv", channels / 2, channels, 3);
        t.conv1d(block + "3.conv", channels, channels / 2, 1);
    }
    for (std::int64_t i = 0; i < kLayers; ++i) {
        const std::string layer = "encoder.encoder_transformer.layers." + std::to_string(i);
        for (const char* projection : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.o_proj"}) {
            t.linear(layer + projection, kWidth, kWidth, false);
        }
        t.linear(layer + ".mlp.fc1", 4 * kWidth, kWidth, false);
        t.linear(layer + ".mlp.fc2", kWidth, 4 * kWidth, false);
        t.layer_norm(layer + ".input_layernorm", kWidth);
        t.layer_norm(layer + ".post_attention_layernorm", kWidth);
        t.add(layer + ".self_attn_layer_scale.scale", {kWidth});
        t.add(layer + ".mlp_layer_scale.scale", {kWidth});
    }
    // Entered as single weight tensors because load_weights() reads these three convolutions
    // without a bias.
    t.add("encoder.downsample.conv.weight", {kWidth, kWidth, 4});
    t.add(kSemantic + "input_proj.weight", {kCodeDim, kWidth, 1});
    t.add(kAcoustic + "input_proj.weight", {kCodeDim, kWidth, 1});
    const auto codebook = [&](const std::string& prefix) {
        t.add(prefix + "cluster_usage", {kCodebookSize});
        t.add(prefix + "embed_sum", {kCodebookSize, kCodeDim});
    };
    codebook(kSemantic + "layers.0.codebook.");
    for (int j = 0; j < 31; ++j) codebook(kAcoustic + "layers." + std::to_string(j) + ".codebook.");
    return t;
}

}  // namespace engine::codecs
