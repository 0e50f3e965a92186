/*
 * Builds the speech decoder as one ggml graph for a fixed number of code frames, and runs it on
 * codes to produce audio samples. The constructor has NetworkBuilder write the nodes, from
 * codebook lookup through transformer and upsampling to the waveform, then allocates the graph. A
 * run goes through compute, which uploads codes, positions, mask and optional frame limits and
 * executes the graph; run and run_frames then read the samples back. With a stream state, the
 * attention and convolution caches are copied back at the end of the graph, and the position
 * advances after each successful run.
 */
#include "engine/codecs/qwen3_decoder_graph.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "engine/codecs/qwen3_causal_convolutions.h"
#include "engine/core/backend.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/rope_modules.h"
#include "engine/modules/attention/scaled_dot_product_attention_module.h"
#include "engine/modules/attention/streaming_frame_attention_cache.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "ggml-alloc.h"
#include "ggml-cpu-ext-conv.h"

namespace engine::codecs {

namespace {

using core::TensorShape;
using core::TensorValue;
using Clock = std::chrono::steady_clock;

// Added to an attention score before the softmax, this drives the masked key's weight to zero. In
// the F16 copy made by fill_mask it exceeds the half-precision range and becomes minus infinity.
constexpr float kMasked = -1000000000.0f;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An empty list gives 1 and so leaves a length unchanged; {8, 5, 4, 3} gives 480.
std::int64_t product(const std::vector<std::int64_t>& values) {
    return std::accumulate(values.begin(), values.end(), std::int64_t{1}, std::multiplies<>());
}

// Everything one build needs; the network is written as its member functions.
struct NetworkBuilder {
    // The references and pointers are borrowed from the graph's constructor, so a builder must not
    // outlive it. The methods are const but still act outside the struct: they add nodes to the
    // context, create constants and append to steps.
    core::ModuleBuildContext& context;
    core::ConstantTensorCache& constants;
    const Qwen3SpeechTokenizerDecoderWeights& weights;
    // Null selects the stateless form of the convolutions and the attention.
    DecoderStreamGraphState* stream;
    TensorValue positions;
    TensorValue mask;
    bool flash_attention;
    std::int64_t code_frames;
    // The waveform side's nodes in order, for the frame limits.
    std::vector<std::pair<ggml_tensor*, qwen3::WaveformStep>>* steps;

    ggml_context* ctx() const { return context.ggml; }

    // The constructor calls constants.begin_graph() before the first of these calls and
    // finish_graph() after the last.
    TensorValue constant(const std::vector<float>& values, std::initializer_list<std::int64_t> dims) const {
        return constants.make_f32(TensorShape::from_dims(dims), values);
    }

    TensorValue wrap(ggml_tensor* tensor, std::initializer_list<std::int64_t> dims) const {
        return core::wrap_tensor(tensor, TensorShape::from_dims(dims), GGML_TYPE_F32);
    }

    // [1, a, b] <-> [1, b, a], dense.
    TensorValue swap_last_two(const TensorValue& x) const {
        // The linear and norm layers work with channels innermost and the convolutions with time
        // innermost, so the network changes layout here. ggml_permute only swaps strides;
        // ggml_cont writes the data out in the new order.
        ggml_tensor* swapped = ggml_cont(ctx(), ggml_permute(ctx(), x.tensor, 1, 0, 2, 3));
        return wrap(swapped, {x.shape.at(0), x.shape.at(2), x.shape.at(1)});
    }

    TensorValue linear(const TensorValue& x, const qwen3::LinearWeights& w) const {
        return modules::LinearModule(w.config).build(context, x, {w.weight, w.bias, w.has_bias});
    }

    TensorValue rms_norm(const TensorValue& x, const qwen3::RMSNormWeights& w) const {
        const auto width = static_cast<std::int64_t>(w.weight.size());
        modules::NormWeights norm;
        norm.weight = constant(w.weight, {width});
        norm.has_weight = true;
        return modules::RMSNormModule({.hidden_size = width, .eps = w.eps, .use_weight = true}).build(context, x, norm);
    }

    // Expects x as [1, T, C], where [1, 1, C] factors broadcast over time. A [1, C, T] tensor has
    // to go through swap_last_two first.
    TensorValue scale_channels(const TensorValue& x, const std::vector<float>& scale) const {
        const TensorValue s = constant(scale, {1, 1, static_cast<std::int64_t>(scale.size())});
        return core::wrap_tensor(ggml_mul(ctx(), x.tensor, s.tensor), x.shape, GGML_TYPE_F32);
    }

    // The result takes the shape of a, so b must have that shape or broadcast to it.
    TensorValue add(const TensorValue& a, const TensorValue& b) const {
        return core::wrap_tensor(ggml_add(ctx(), a.tensor, b.tensor), a.shape, GGML_TYPE_F32);
    }

    // Looks up one vector per codebook for each frame, sums them and projects the sum. Codebook i
    // reads row first + i of the codes. At least one codebook is needed, because sum is still
    // unset when an empty list reaches the projection.
    TensorValue quantizer_group(const TensorValue& codes, std::int64_t first,
                                const std::vector<qwen3::CodebookWeights>& codebooks,
                                const qwen3::LinearWeights& projection) const {
        const Qwen3AudioTokenizerDecoderConfig& config = weights.config;
        const std::int64_t frames = codes.shape.at(2);
        const std::int64_t width = config.codebook_dim / 2;
        const modules::CodebookLookupModule lookup({config.codebook_size, width});
        TensorValue sum;
        for (std::size_t i = 0; i < codebooks.size(); ++i) {
            const std::int64_t row = first + static_cast<std::int64_t>(i);
            // A view of one codebook's row. With 25 frames a row of I32 codes takes 100 bytes, so
            // row 3 starts at byte 300.
            ggml_tensor* view = ggml_view_2d(ctx(), codes.tensor, frames, 1, codes.tensor->nb[1],
                                             static_cast<std::size_t>(row) * codes.tensor->nb[1]);
            const TensorValue indices = ensure_backend_addressable_layout(
                context, core::wrap_tensor(view, TensorShape::from_dims({1, frames}), GGML_TYPE_I32));
            const TensorValue table = constant(codebooks[i].values, {config.codebook_size, width});
            const TensorValue looked_up = lookup.build(context, indices, table);
            sum = sum.valid() ? add(sum, looked_up) : looked_up;
        }
        return linear(sum, projection);
    }

    // Every key/value head read by H / KV query heads in a row.
    TensorValue expand_heads(const TensorValue& x, std::int64_t repeats) const {
        if (repeats < 2) {
            return x;
        }
        ggml_tensor* t = x.tensor;
        ggml_tensor* joined = nullptr;
        // Query head h reads key/value head h / repeats: 16 heads over 4 key/value heads give the
        // order 0, 0, 0, 0, 1 and so on up to 3. Each head adds a view and a copy or concat, for
        // keys and again for values, which is why the node budget grows with layers * heads.
        const std::int64_t heads = x.shape.at(1) * repeats;
        for (std::int64_t h = 0; h < heads; ++h) {
            ggml_tensor* slice = ggml_view_4d(ctx(), t, t->ne[0], t->ne[1], 1, t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                              static_cast<std::size_t>(h / repeats) * t->nb[2]);
            joined = joined == nullptr ? ggml_cont(ctx(), slice) : ggml_concat(ctx(), joined, slice, 2);
        }
        return core::wrap_tensor(joined, TensorShape::from_dims({x.shape.at(0), heads, x.shape.at(2), x.shape.at(3)}),
                                 GGML_TYPE_F32);
    }

    // [1, T, heads * D] -> rotated [1, heads, T, D], dense.
    TensorValue heads_first(const TensorValue& x, std::int64_t heads, bool rotate) const {
        const Qwen3AudioTokenizerDecoderConfig& config = weights.config;
        const std::int64_t frames = x.shape.at(1);
        // Rotation has to come before the permute: ggml's rope matches the positions against the
        // third ggml dimension, which is time only while the layout is [1, T, heads, D].
        TensorValue split =
            core::reshape_tensor(context, x, TensorShape::from_dims({1, frames, heads, config.head_dim}));
        if (rotate) {
            split = modules::RoPEModule(
                        {.dimensions = config.head_dim, .mode = GGML_ROPE_TYPE_NEOX, .freq_base = config.rope_theta})
                        .build(context, split, positions, nullptr);
        }
        ggml_tensor* permuted = ggml_cont(ctx(), ggml_permute(ctx(), split.tensor, 0, 2, 1, 3));
        return core::wrap_tensor(permuted, TensorShape::from_dims({1, heads, frames, config.head_dim}), GGML_TYPE_F32);
    }

    // Runs normalized attention and then a normalized gated feed-forward, each scaled per channel
    // and added to its own input. Queries and keys are rotated by position, values are not. In
    // streaming mode the new keys and values are merged with the cached ones before attention, so
    // the queries cover only this run's frames while the keys reach back over the window.
    TensorValue transformer_layer(const TensorValue& x, const qwen3::TransformerLayerWeights& layer) const {
        const Qwen3AudioTokenizerDecoderConfig& config = weights.config;
        const std::int64_t frames = x.shape.at(1);
        const std::int64_t heads = config.num_attention_heads;
        const std::int64_t kv_heads = config.num_key_value_heads;

        const TensorValue h = rms_norm(x, layer.input_norm);
        const TensorValue q = heads_first(linear(h, layer.q_proj), heads, true);
        TensorValue k = heads_first(linear(h, layer.k_proj), kv_heads, true);
        TensorValue v = heads_first(linear(h, layer.v_proj), kv_heads, false);
        if (stream != nullptr) {
            // Keys are cached after rotation by their absolute position, so old entries stay valid
            // as the stream moves on. Caching before expand_heads keeps one entry per key/value
            // head, not one per query head. Slots 0 and 1 under the layer's address separate keys
            // from values.
            const TensorShape cache_shape =
                TensorShape::from_dims({1, kv_heads, config.sliding_window, config.head_dim});
            const TensorValue cache_key = stream->state->tensor(&layer, 0, cache_shape);
            const TensorValue cache_value = stream->state->tensor(&layer, 1, cache_shape);
            const modules::StreamingFrameAttentionStep step =
                modules::StreamingFrameAttentionCacheModule({config.sliding_window})
                    .build(context, cache_key, cache_value, k, v);
            // This only registers the new contents. The copy into the state is the last thing in
            // the graph, after attention has read the old ones.
            stream->record(cache_key.tensor, step.next_cache_key.tensor);
            stream->record(cache_value.tensor, step.next_cache_value.tensor);
            k = step.key;
            v = step.value;
        }
        // heads should be a multiple of kv_heads for the expanded count to match the queries.
        // Equal counts give 1, and expand_heads then returns its input.
        const std::int64_t repeats = kv_heads > 0 ? heads / kv_heads : 1;
        k = expand_heads(k, repeats);
        v = expand_heads(v, repeats);
        const modules::ScaledDotProductAttentionModule attention(
            {.head_dim = config.head_dim,
             .lowering = flash_attention ? modules::AttentionLowering::Flash : modules::AttentionLowering::Explicit,
             .precision = GGML_PREC_F32});
        TensorValue attended = attention.build(context, q, k, v, mask, std::nullopt);
        attended = ensure_backend_addressable_layout(context, attended);
        attended =
            core::reshape_tensor(context, attended, TensorShape::from_dims({1, frames, heads * config.head_dim}));
        TensorValue out = add(x, scale_channels(linear(attended, layer.o_proj), layer.attention_scale));

        const TensorValue h2 = rms_norm(out, layer.post_attention_norm);
        const TensorValue gate = modules::SiluModule{}.build(context, linear(h2, layer.gate_proj));
        const TensorValue up = linear(h2, layer.up_proj);
        const TensorValue gated = core::wrap_tensor(ggml_mul(ctx(), gate.tensor, up.tensor), up.shape, GGML_TYPE_F32);
        return add(out, scale_channels(linear(gated, layer.down_proj), layer.mlp_scale));
    }

    // Lengthens the signal, then adds a residual branch of depthwise convolution, norm and two
    // linear layers. The shortcut starts from up, not x, because the branch has the upsampled
    // length. Nothing here goes through step(), so the frame limits do not touch these stages and
    // they compute all their frames.
    TensorValue upsample_stage(const TensorValue& x, const qwen3::UpsampleStageWeights& stage) const {
        const TensorValue up = qwen3::causal_conv_transpose1d(context, x, stage.upsample, constants, stream);
        const TensorValue depthwise = qwen3::causal_conv1d(context, up, stage.depthwise, constants, stream);
        const std::int64_t channels = up.shape.at(1);
        // From here to the gamma scaling the data is [1, T, C], as the norm, the linear layers and
        // the scaling work on the innermost axis.
        TensorValue y = swap_last_two(depthwise);
        modules::NormWeights norm{.weight = constant(stage.norm_weight, {channels}),
                                  .has_weight = true,
                                  .bias = constant(stage.norm_bias, {channels}),
                                  .has_bias = true};
        y = modules::LayerNormModule(
                {.hidden_size = channels, .eps = stage.norm_eps, .use_weight = true, .use_bias = true})
                .build(context, y, norm);
        y = linear(y, stage.pointwise1);
        y = modules::GeluModule({.mode = 0}).build(context, y);
        y = linear(y, stage.pointwise2);
        y = scale_channels(y, stage.gamma);
        return add(up, swap_last_two(y));
    }

    // A waveform-side node, recorded with what its output frames read.
    TensorValue step(const TensorValue& y, std::int64_t stride, std::int64_t reach) const {
        // 200 output frames for 25 code frames are recorded as 8 per code. The order of the
        // entries matters: waveform_step_limits treats each one as the reader of the entry before
        // it.
        steps->push_back({y.tensor, {y.shape.at(2) / code_frames, stride, reach}});
        return y;
    }

    TensorValue conv(const TensorValue& x, const qwen3::Conv1dWeights& weights,
                     const qwen3::ConvFollowers& followers = {}) const {
        // Output frame n reads input frames n - reach to n; kernel 7 with dilation 3 reaches back
        // 18 frames.
        return step(qwen3::causal_conv1d(context, x, weights, constants, stream, followers), 1,
                    weights.dilation * (weights.kernel - 1));
    }

    TensorValue snake(const TensorValue& x, const std::vector<float>& alpha, const std::vector<float>& beta) const {
        return step(qwen3::snake_beta(context, x, constants, alpha, beta), 1, 0);
    }

    TensorValue decoder_block(const TensorValue& x, const qwen3::DecoderBlockWeights& block) const {
        TensorValue out = snake(x, block.alpha, block.beta);
        // Output frame n takes input frames from n / stride - reach to n / stride. Kernel 16 and
        // stride 8 give a reach of 15 / 8 = 1, so output frame 24 reads input frames 2 and 3.
        out = step(qwen3::causal_conv_transpose1d(context, out, block.upsample, constants, stream),
                   block.upsample.stride, (block.upsample.kernel - 1) / block.upsample.stride);
        for (const qwen3::ResidualUnitWeights& unit : block.units) {
            TensorValue y = snake(out, unit.alpha1, unit.beta1);
            // The second activation travels with conv1 and the shortcut with conv2, so a unit
            // records three steps. The followers are read while the call builds its nodes, so &out
            // still means the unit's input even though the result is then assigned to out.
            y = conv(y, unit.conv1, {.snake_alpha = &unit.alpha2, .snake_beta = &unit.beta2});
            out = conv(y, unit.conv2, {.residual = &out});
        }
        return out;
    }

    TensorValue build(const TensorValue& codes) const {
        const std::int64_t semantic = weights.config.num_semantic_quantizers;
        // The first group reads from row 0 and the second from row num_semantic_quantizers. Both
        // projections must give the same width for the sum.
        TensorValue x = add(quantizer_group(codes, 0, weights.first_codebooks, weights.first_output_proj),
                            quantizer_group(codes, semantic, weights.rest_codebooks, weights.rest_output_proj));
        x = swap_last_two(qwen3::causal_conv1d(context, swap_last_two(x), weights.pre_conv, constants, stream));
        x = linear(x, weights.input_proj);
        for (const qwen3::TransformerLayerWeights& layer : weights.layers) {
            x = transformer_layer(x, layer);
        }
        x = swap_last_two(linear(rms_norm(x, weights.final_norm), weights.output_proj));
        for (const qwen3::UpsampleStageWeights& stage : weights.upsample_stages) {
            x = upsample_stage(x, stage);
        }
        // The first recorded step. From here to the output convolution every node goes through
        // step(), which gives the limits an unbroken chain to walk back along.
        x = conv(x, weights.decoder_input_conv);
        for (const qwen3::DecoderBlockWeights& block : weights.blocks) {
            x = decoder_block(x, block);
        }
        x = snake(x, weights.final_alpha, weights.final_beta);
        x = conv(x, weights.output_conv);
        // The clamp is not recorded as a step. With limits set it also passes over samples that
        // were not computed, but run_frames reads back only those inside the limits.
        return core::wrap_tensor(ggml_clamp(ctx(), x.tensor, -1.0f, 1.0f), x.shape, GGML_TYPE_F32);
    }
};

}  // namespace

namespace qwen3 {

// Returns one row per query and one column per key, 0 where the query may look and kMasked
// elsewhere. A query sees at most `window` positions, ending with its own: with window 2, query 3
// sees keys 2 and 3. Streaming rows have `window` extra columns in front for the cached keys.
std::vector<float> decoder_attention_mask(std::int64_t frames, std::int64_t window, bool streaming,
                                          std::int64_t position) {
    const std::int64_t keys = streaming ? frames + window : frames;
    std::vector<float> mask(static_cast<std::size_t>(frames * keys), kMasked);
    for (std::int64_t query = 0; query < frames; ++query) {
        float* row = mask.data() + query * keys;
        if (!streaming) {
            for (std::int64_t key = std::max<std::int64_t>(0, query - window + 1); key <= query; ++key) {
                row[key] = 0.0f;
            }
            continue;
        }
        // Column 0 stands for absolute position `position - window`. With position 5, window 4 and
        // 2 frames the columns cover positions 1 to 6; query 0 is at 5 and sees 2 to 5, which are
        // columns 1 to 4.
        const std::int64_t query_position = position + query;
        for (std::int64_t column = 0; column < keys; ++column) {
            const std::int64_t key_position = position - window + column;
            // Early in a stream the oldest columns have negative positions. Their cache slots hold
            // no frame yet, and the last test keeps them masked.
            if (query_position - window < key_position && key_position <= query_position && key_position >= 0) {
                row[column] = 0.0f;
            }
        }
    }
    return mask;
}

// Finds for each step the first frame it must compute and the end of its range, stored as pairs in
// step order. It walks from the output back to the input, turning what one step reads into what
// the step before must deliver. The end needs no such walk: the network is causal, so it is `end`
// code frames at each step's own rate.
std::vector<std::int32_t> waveform_step_limits(const std::vector<WaveformStep>& steps, std::int64_t first,
                                               std::int64_t end) {
    std::vector<std::int32_t> limits(steps.size() * 2);
    std::int64_t needed = steps.empty() ? 0 : first * steps.back().frames_per_code;
    for (std::size_t i = steps.size(); i-- > 0;) {
        const WaveformStep& step = steps[i];
        // The reach can go past the start of the signal, where there are no frames to compute.
        const std::int64_t lo = std::max<std::int64_t>(needed, 0);
        limits[2 * i] = static_cast<std::int32_t>(lo);
        limits[2 * i + 1] = static_cast<std::int32_t>(end * step.frames_per_code);
        // A step starting at 24 with stride 1 and reach 18 needs its input from frame 6; if that
        // input comes from a step with stride 8 and reach 1, 6 / 8 - 1 = -1 becomes 0. Residual
        // shortcuts need no entry: inside a unit the start only moves back, so the unit's input
        // already begins early enough.
        needed = lo / step.stride - step.reach;
    }
    return limits;
}

std::size_t decoder_graph_node_budget(std::int64_t layers, std::int64_t heads, std::int64_t decoder_blocks) {
    // 64-bit arithmetic with a bound: a configuration whose budget does not fit is refused here
    // instead of wrapping into a graph too small for its nodes.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
    if (layers < 0 || heads < 0 || decoder_blocks < 0 || layers > kLimit || heads > kLimit || decoder_blocks > kLimit) {
        throw std::runtime_error("Qwen3 speech decoder graph node budget is out of range");
    }
    // 8 layers of 16 heads with 4 blocks give 2048 + 2048 + 4096 = 8192. The constructor sizes
    // both the arena and the graph with this number.
    const std::int64_t budget = 16 * layers * heads + 512 * decoder_blocks + 4096;
    if (budget > kLimit) {
        throw std::runtime_error("Qwen3 speech decoder graph node budget is out of range");
    }
    return static_cast<std::size_t>(budget);
}

}  // namespace qwen3

// Builds the network once for exactly `frames` frames and gives it memory. The order matters:
// building declares the state tensors, so a new stream state can be allocated only afterwards.
// State and constants need their memory before the graph allocator runs, as it would otherwise
// place them among its temporaries. Later graphs on the same state find it already allocated.
Qwen3SpeechTokenizerDecoderGraph::Qwen3SpeechTokenizerDecoderGraph(
    std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> weights, std::int64_t frames,
    core::ExecutionContext& context, core::ConstantTensorCache& constants, unsigned long graph_arena_bytes,
    bool use_flash_attention, Qwen3SpeechDecoderStreamState* stream_state, ggml_gallocr_t shared_allocator)
    : weights_(std::move(weights)),
      stream_state_(stream_state),
      frames_(frames),
      flash_attention_(use_flash_attention) {
    if (!weights_) {
        throw std::runtime_error("Qwen3 speech decoder graph requires weights");
    }
    if (frames < 1) {
        throw std::runtime_error("Qwen3 speech decoder graph requires positive frame count");
    }
    backend_ = context.backend();
    if (backend_ == nullptr) {
        throw std::runtime_error("Qwen3 speech decoder backend is not initialized");
    }
    threads_ = std::max(1, context.config().threads);
    const Qwen3AudioTokenizerDecoderConfig& config = weights_->config;
    // 25 frames with ratios {2, 2} and rates {8, 5, 4, 3} give 25 * 4 * 480 = 48000 samples.
    output_samples_ = frames * product(config.upsampling_ratios) * product(config.upsample_rates);

    const std::size_t budget = qwen3::decoder_graph_node_budget(
        config.num_hidden_layers, config.num_attention_heads, static_cast<std::int64_t>(config.upsample_rates.size()));
    // Beside the graph's nodes: codes, positions, mask and the frame limits.
    context_ = core::make_graph_arena(graph_arena_bytes, {1, budget, 4},
                                      "the Qwen3 speech decoder graph (qwen3_tts.speech_decoder_graph_arena_mb)");
    std::int64_t cache_frames = 0;
    if (stream_state_ != nullptr) {
        stream_ = std::make_unique<DecoderStreamGraphState>();
        stream_->state = stream_state_;
        cache_frames = config.sliding_window;
    }
    // Length of the mask's key axis; a streaming graph also attends to the cached window.
    key_frames_ = frames + cache_frames;

    core::ModuleBuildContext build{
        .ggml = context_.get(), .label = "qwen3_tts.speech_decoder", .backend_type = context.backend_type()};
    codes_ = ggml_new_tensor_2d(context_.get(), GGML_TYPE_I32, frames, config.num_quantizers);
    positions_ = ggml_new_tensor_1d(context_.get(), GGML_TYPE_I32, frames);
    // The type has to agree with fill_mask, which uploads raw bytes: F16 for flash attention, F32
    // otherwise. Keys are innermost, so a query's row is contiguous, as in the host mask.
    mask_ = use_flash_attention ? ggml_new_tensor_4d(context_.get(), GGML_TYPE_F16, key_frames_, frames, 1, 1)
                                : ggml_new_tensor_2d(context_.get(), GGML_TYPE_F32, key_frames_, frames);
    for (ggml_tensor* input : {codes_, positions_, mask_}) {
        ggml_set_input(input);
    }
    const TensorShape mask_shape = use_flash_attention ? TensorShape::from_dims({1, 1, frames, key_frames_})
                                                       : TensorShape::from_dims({frames, key_frames_});

    constants.begin_graph();
    std::vector<std::pair<ggml_tensor*, qwen3::WaveformStep>> steps;
    NetworkBuilder network{build,
                           constants,
                           *weights_,
                           stream_.get(),
                           core::wrap_tensor(positions_, TensorShape::from_dims({frames}), GGML_TYPE_I32),
                           core::wrap_tensor(mask_, mask_shape, mask_->type),
                           use_flash_attention,
                           frames,
                           &steps};
    output_ =
        network
            .build(core::wrap_tensor(codes_, TensorShape::from_dims({1, config.num_quantizers, frames}), GGML_TYPE_I32))
            .tensor;
    // Stops the allocator from giving the output's memory to another node, so it can still be read
    // after the run.
    ggml_set_output(output_);
    // Frame limits only where every waveform-side node takes one: a node computing all its
    // frames would read what a limited node before it left unwritten.
    const bool limitable = !stream_ && !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const auto& s) {
        return ggml_cpu_frames_limitable(s.first);
    });
    // Otherwise limits_ stays null, compute skips the upload and the nodes process all their
    // frames. A limited node gets a view of its own pair; the pair of step 3 starts at byte 24.
    if (limitable) {
        limits_ = ggml_new_tensor_1d(context_.get(), GGML_TYPE_I32, static_cast<std::int64_t>(steps.size() * 2));
        ggml_set_input(limits_);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ggml_cpu_limit_frames(steps[i].first,
                                  ggml_view_1d(context_.get(), limits_, 2, i * 2 * sizeof(std::int32_t)));
            steps_.push_back(steps[i].second);
        }
    }

    graph_ = ggml_new_graph_custom(context_.get(), budget, false);
    if (stream_) {
        // Each new state value as soon as what it is taken from exists: placed after the output,
        // it would keep every activation it reads alive to the end of the graph (a larger buffer
        // whose pages the first run touches). The copies into the state still follow everything.
        for (const auto& update : stream_->updates) {
            ggml_build_forward_expand(graph_, update.second);
        }
    }
    ggml_build_forward_expand(graph_, output_);
    if (stream_) {
        // The copies are added last so that the nodes reading the old state run before it is
        // overwritten.
        for (const auto& update : stream_->updates) {
            ggml_build_forward_expand(graph_, ggml_cpy(context_.get(), update.second, update.first));
        }
        if (!stream_state_->allocated()) {
            stream_state_->allocate(backend_);
        }
    }
    constants.finish_graph();
    constants.ensure_uploaded();

    ggml_gallocr_t allocator = shared_allocator;
    if (allocator != nullptr) {
        // Collects the tensors that place() will have to reset. This must happen before
        // allocation, while their data is still null; a tensor that already has memory, such as a
        // stream cache, is left out and keeps it.
        const auto note = [this](ggml_tensor* t) {
            if (t != nullptr && t->data == nullptr &&
                std::find(placed_tensors_.begin(), placed_tensors_.end(), t) == placed_tensors_.end()) {
                placed_tensors_.push_back(t);
            }
        };
        // Every leaf is a source of some node.
        for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
            ggml_tensor* node = ggml_graph_node(graph_, i);
            for (ggml_tensor* source : node->src) {
                note(source);
            }
            note(node);
        }
    } else {
        own_allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
        allocator = own_allocator_.get();
    }
    // Reserving sizes the buffer for this graph, then allocation assigns the addresses. With a
    // shared allocator this can invalidate the placement of graphs allocated there earlier.
    if (allocator == nullptr || !ggml_gallocr_reserve(allocator, graph_) || !ggml_gallocr_alloc_graph(allocator, graph_)) {
        throw std::runtime_error("failed to allocate Qwen3 speech decoder graph");
    }
    // A stateless graph keeps positions 0 to frames - 1 for good; a streaming one rewrites them on
    // each run.
    host_positions_.resize(static_cast<std::size_t>(frames));
    std::iota(host_positions_.begin(), host_positions_.end(), 0);
    fill_mask();
    ggml_backend_tensor_set(positions_, host_positions_.data(), 0, ggml_nbytes(positions_));
}

Qwen3SpeechTokenizerDecoderGraph::~Qwen3SpeechTokenizerDecoderGraph() = default;

// Gives the graph's tensors new addresses in the allocator. A graph on a shared allocator needs
// this before it runs again if another graph has been allocated there in the meantime.
void Qwen3SpeechTokenizerDecoderGraph::place(ggml_gallocr_t allocator) {
    // ggml's allocator skips tensors that already have a data pointer, so the old addresses must
    // be cleared first. The contents are lost, including the last output; compute uploads the
    // inputs again on each run.
    for (ggml_tensor* t : placed_tensors_) {
        t->data = nullptr;
        t->buffer = nullptr;
    }
    if (allocator == nullptr || !ggml_gallocr_alloc_graph(allocator, graph_)) {
        throw std::runtime_error("failed to allocate Qwen3 speech decoder graph");
    }
}

// Rebuilt for each run, since in a stream the position decides which cached columns count. Without
// a stream the position is 0 and the mask comes out the same each time.
void Qwen3SpeechTokenizerDecoderGraph::fill_mask() {
    const std::int64_t position = stream_state_ != nullptr ? stream_state_->position() : 0;
    host_mask_ = qwen3::decoder_attention_mask(frames_, weights_->config.sliding_window, stream_ != nullptr, position);
    if (flash_attention_) {
        host_mask_f16_.resize(host_mask_.size());
        ggml_fp32_to_fp16_row(host_mask_.data(), host_mask_f16_.data(), static_cast<std::int64_t>(host_mask_.size()));
        ggml_backend_tensor_set(mask_, host_mask_f16_.data(), 0, ggml_nbytes(mask_));
    } else {
        ggml_backend_tensor_set(mask_, host_mask_.data(), 0, ggml_nbytes(mask_));
    }
}

// Returns samples for all frames_ frames, even when fewer codes are passed; the rest is decoded
// from zero codes.
std::vector<float> Qwen3SpeechTokenizerDecoderGraph::run(const std::int32_t* values, std::size_t count) {
    compute(values, count, 0, true);
    const Clock::time_point start = Clock::now();
    std::vector<float> samples(static_cast<std::size_t>(output_samples_));
    ggml_backend_tensor_get(output_, samples.data(), 0, samples.size() * sizeof(float));
    read_ms_ = elapsed_ms(start);
    return samples;
}

// Returns only the samples of code frames from `first` to the last one passed; the frames before
// `first` serve as context. With 10 frames passed, first = 4 and 1920 samples per frame, it
// returns 6 * 1920 = 11520 samples, starting at sample 7680.
std::vector<float> Qwen3SpeechTokenizerDecoderGraph::run_frames(const std::int32_t* values, std::size_t count,
                                                                std::int64_t first) {
    // Comes first because it also checks `first` against the number of frames, which keeps the
    // size computed below positive.
    const auto frames = static_cast<std::int64_t>(compute(values, count, first, false));
    const Clock::time_point start = Clock::now();
    const std::int64_t per_frame = output_samples_ / frames_;
    std::vector<float> samples(static_cast<std::size_t>((frames - first) * per_frame));
    ggml_backend_tensor_get(output_, samples.data(), static_cast<std::size_t>(first * per_frame) * sizeof(float),
                            samples.size() * sizeof(float));
    read_ms_ = elapsed_ms(start);
    return samples;
}

// Checks the arguments, uploads the inputs, executes the graph and returns the number of frames
// found in values. The checks come before any upload, so a rejected call leaves the stream
// position unchanged. The samples stay in output_ for the caller to read.
std::size_t Qwen3SpeechTokenizerDecoderGraph::compute(const std::int32_t* values, std::size_t count,
                                                      std::int64_t first, bool whole) {
    const auto codebooks = static_cast<std::size_t>(weights_->config.num_quantizers);
    // A codebook count of zero yields zero frames and is rejected below without a division by
    // zero.
    const std::size_t frames = codebooks == 0 ? 0 : count / codebooks;
    if (frames == 0 || count % codebooks != 0 || frames > static_cast<std::size_t>(frames_)) {
        throw std::runtime_error("Qwen3 speech decoder code count exceeds graph capacity");
    }
    // Padding frames would enter the caches and be taken for real context by the next run.
    if (stream_ && frames != static_cast<std::size_t>(frames_)) {
        throw std::runtime_error("Qwen3 stateful decoder requires an exact-length graph");
    }
    if (first < 0 || first >= static_cast<std::int64_t>(frames)) {
        throw std::runtime_error("Qwen3 speech decoder kept frames are outside the codes");
    }
    Clock::time_point start = Clock::now();
    if (limits_ != nullptr) {
        // a whole run computes the padding frames' samples too, as it returns them
        host_limits_ =
            qwen3::waveform_step_limits(steps_, first, whole ? frames_ : static_cast<std::int64_t>(frames));
        ggml_backend_tensor_set(limits_, host_limits_.data(), 0, ggml_nbytes(limits_));
    }
    // Positions continue from the stream's count, so new keys are rotated consistently with the
    // cached ones.
    if (stream_) {
        const std::int64_t position = stream_state_->position();
        for (std::int64_t j = 0; j < frames_; ++j) {
            host_positions_[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(position + j);
        }
    }
    // Uploaded on each run even when unchanged, because the allocator may reuse an input's memory
    // once its last reader has run.
    ggml_backend_tensor_set(positions_, host_positions_.data(), 0, ggml_nbytes(positions_));
    fill_mask();
    // Frames beyond those passed keep code 0. The network looks only backwards, so they do not
    // alter the samples before them.
    host_codes_.assign(codebooks * static_cast<std::size_t>(frames_), 0);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t q = 0; q < codebooks; ++q) {
            // Turns frame-by-frame codes into one row per codebook. With 16 codebooks and 25 graph
            // frames, frame 2 of codebook 3 moves from index 35 to 3 * 25 + 2 = 77.
            host_codes_[q * static_cast<std::size_t>(frames_) + f] = values[f * codebooks + q];
        }
    }
    ggml_backend_tensor_set(codes_, host_codes_.data(), 0, ggml_nbytes(codes_));
    upload_ms_ = elapsed_ms(start);

    start = Clock::now();
    // The thread count belongs to the backend, not to the graph, so it is set again before each
    // run.
    core::set_backend_threads(backend_, threads_);
    if (ggml_backend_graph_compute(backend_, graph_) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("Qwen3 speech decoder graph compute failed");
    }
    compute_ms_ = elapsed_ms(start);
    // Reached only after a successful run; a failed one throws above and leaves the position where
    // it was.
    if (stream_) {
        stream_state_->advance(static_cast<std::int64_t>(frames));
    }
    return frames;
}

}  // namespace engine::codecs
