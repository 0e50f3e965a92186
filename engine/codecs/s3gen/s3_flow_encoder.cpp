/*
 * Turns padded token embeddings into frame-rate hidden states by running a chain of ggml graphs,
 * and loads the weights they read. build_runner builds the chain for one capacity;
 * compute_s3_flow_encoder_forward keeps it in the caller's session cache and rebuilds it when a
 * request does not fit. Data moves through two shared tensors: the token-length x up to the
 * upsampling, then the frame-length x up to the final norm. A stage's output must be copied into
 * the x its successor reads before that successor runs, because the stages share working memory.
 */
#include "engine/codecs/s3gen/s3_flow_encoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/core/tensor_transfer.h"
#include "ggml-cpu-ext-frames.h"
#include "ggml-cpu-ext-products.h"
#include "ggml-cpu-ext-relative-attention.h"

namespace engine::codecs::s3gen {
namespace {

// 1 GiB, handed to the weight store as its context size.
constexpr std::uint64_t kEncoderWeightContextBytes = 1073741824;
// Added to a masked key's score before the softmax, where exp(-10000) underflows to a weight of
// zero. It is finite on purpose of the arithmetic: with every key masked (no valid tokens) the
// library's softmax still gives finite weights, where minus infinity would give NaN.
constexpr float kMaskedKey = -10000.0f;

// Loads one layer whose tensor names start with q. The cpu flag goes to every frame linear layer
// and is kept in cpu_attention, so the layout of the weights and the graph later built from them
// are chosen by the same value.
EncoderLayerWeights load_layer(core::BackendWeightStore& store, const assets::TensorSource& source,
                               const std::string& q, const S3GenConfig& config, assets::TensorStorageType storage,
                               bool cpu) {
    const std::int64_t d = config.encoder_dim;
    const std::int64_t heads = config.encoder_heads;
    EncoderLayerWeights w;
    w.norm_mha = load_flow_layer_norm(store, source, q + ".norm_mha", d);
    w.linear_q = load_flow_frame_linear(store, source, q + ".self_attn.linear_q", d, d, true, storage, cpu);
    w.linear_k = load_flow_frame_linear(store, source, q + ".self_attn.linear_k", d, d, true, storage, cpu);
    w.linear_v = load_flow_frame_linear(store, source, q + ".self_attn.linear_v", d, d, true, storage, cpu);
    w.linear_out = load_flow_frame_linear(store, source, q + ".self_attn.linear_out", d, d, true, storage, cpu);
    // The position projection is the one linear layer here without a bias.
    w.linear_pos = load_flow_frame_linear(store, source, q + ".self_attn.linear_pos", d, d, false, storage, cpu);
    // build_attention takes the head count and head width from this shape, not from the config.
    // The division is an integer one, so heads must divide d: d = 512 with 8 heads gives {8, 64}.
    w.pos_bias_u = store.load_f32_tensor(source, q + ".self_attn.pos_bias_u", {heads, d / heads});
    w.pos_bias_v = store.load_f32_tensor(source, q + ".self_attn.pos_bias_v", {heads, d / heads});
    w.norm_ff = load_flow_layer_norm(store, source, q + ".norm_ff", d);
    // The output width comes before the input width: w_1 widens d to encoder_linear_units and w_2
    // below brings it back to d, which the residual sum needs.
    w.w_1 = load_flow_frame_linear(store, source, q + ".feed_forward.w_1", config.encoder_linear_units, d, true, storage,
                                   cpu);
    w.w_2 = load_flow_frame_linear(store, source, q + ".feed_forward.w_2", d, config.encoder_linear_units, true, storage,
                                   cpu);
    w.cpu_attention = cpu;
    return w;
}

// ne0 is the contiguous axis, so {d, L} here is L rows of d values in row-major terms.
ggml_tensor* new_input(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1) {
    return pinned_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1), name);
}

// A frame linear layer with its bias (and a residual sum after it) in the panel products' node
// where the CPU holds the weight transposed; otherwise the library's nodes. The same bits either way.
ggml_tensor* frame_linear(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w, ggml_tensor* residual = nullptr) {
    // A null node means that the panel product does not apply and the general path below is taken.
    // A node that is returned already includes the residual, so adding it again here would count
    // it twice.
    if (ggml_tensor* y = cpu_frame_linear_node(ctx, x, w, residual, false)) return y;
    ggml_tensor* y = linear_lastdim(ctx, x, w);
    return residual == nullptr ? y : ggml_add(ctx, residual, y);
}

// Multiplies by the square root of the width, for example by 16 at width 256. Both the embedding
// and the upsampling stage end their linear layer and norm with it.
ggml_tensor* scale_by_sqrt_width(ggml_context* ctx, ggml_tensor* x, std::int64_t width) {
    return ggml_scale(ctx, x, std::sqrt(static_cast<float>(width)));
}

// {d, L} <-> {L, d}: the convolutions work on channels by frames.
ggml_tensor* swap_axes(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// Projects, normalises and scales the embeddings to y, then adds a convolution branch that lets
// each position see a few later tokens. The sum needs both operands as {d, L}, so the branch has
// to keep the length L and is swapped back before it is added.
void build_embed_prelook(FlowEncoderEmbedPrelookBackendRunner& runner, const S3FlowEncoderWeights& w,
                         ggml_tensor* tokens) {
    constexpr std::size_t kNodes = 16384;
    ggml_context* ctx = runner.stage.begin(*w.execution, kNodes,
                                           "failed to initialize ggml context for S3 flow encoder embed/prelook");
    const std::int64_t d = w.encoder_dim;
    // The input is the shared token x, allocated before any graph is built, so writing the
    // embeddings there feeds this stage directly.
    runner.input = tokens;
    ggml_tensor* y = layer_norm_lastdim(ctx, frame_linear(ctx, runner.input, w.embed_linear), w.embed_norm, 1e-5f);
    y = scale_by_sqrt_width(ctx, y, d);
    // After the swap the frames lie on axis 0, and zeros are added only at their end. With a
    // kernel of 4 that is 3 extra frames: L + 3 go in, L come out, and output i covers inputs i to
    // i + 3. Padding in front instead would remove the look-ahead.
    ggml_tensor* z = ggml_pad_ext(ctx, swap_axes(ctx, y), 0, static_cast<int>(w.prelook_conv1_kernel - 1), 0, 0, 0, 0,
                                  0, 0);
    z = ggml_leaky_relu(ctx, flow_conv1d_bct_backend(ctx, z, w.prelook_conv1), 0.01f, false);
    // The second convolution is causal, so the look-ahead stays the one set by the first kernel.
    z = causal_conv1d_bct(ctx, z, w.prelook_conv2);
    runner.output = ggml_add(ctx, y, swap_axes(ctx, z));
    runner.stage.close({runner.output}, kNodes, "failed to allocate backend tensors for S3 flow encoder embed/prelook");
}

// Stretches the token-length x to frame length, then applies a causal convolution, a linear layer,
// a norm and the width scaling. The result has the shape of the frame-length x, into which it is
// copied after the run.
void build_upsample(FlowEncoderUpsampleBackendRunner& runner, const S3FlowEncoderWeights& w, ggml_tensor* tokens) {
    constexpr std::size_t kNodes = 16384;
    ggml_context* ctx =
        runner.stage.begin(*w.execution, kNodes, "failed to initialize ggml context for S3 flow encoder upsample");
    const std::int64_t d = w.encoder_dim;
    // Must equal the runner's frames, computed in build_runner from the same ratio: 100 tokens at
    // a ratio of 2 give 200 frames.
    const std::int64_t frames = tokens->ne[1] * w.token_mel_ratio;
    runner.input = tokens;
    // Every frame repeated token_mel_ratio times, as the identity-kernel transposed convolution gives.
    ggml_tensor* x = swap_axes(ctx, runner.input);
    // The swap put time on axis 0, so nearest scaling repeats frames and leaves the d channels
    // alone: a, b, c at a ratio of 2 becomes a, a, b, b, c, c.
    x = ggml_interpolate(ctx, x, frames, d, 1, 1, GGML_SCALE_MODE_NEAREST);
    x = swap_axes(ctx, causal_conv1d_bct(ctx, x, w.up_conv));
    x = layer_norm_lastdim(ctx, frame_linear(ctx, x, w.up_embed_linear), w.up_embed_norm, 1e-5f);
    runner.output = scale_by_sqrt_width(ctx, x, d);
    runner.stage.close({runner.output}, kNodes, "failed to allocate backend tensors for S3 flow encoder upsample");
}

// The last stage reads the frame-length x, which holds the output of the last up layer, or that of
// the upsampling when there are no up layers.
void build_after_norm(FlowEncoderAfterNormBackendRunner& runner, const S3FlowEncoderWeights& w, ggml_tensor* frames) {
    constexpr std::size_t kNodes = 4096;
    ggml_context* ctx =
        runner.stage.begin(*w.execution, kNodes, "failed to initialize ggml context for S3 flow encoder after norm");
    runner.input = frames;
    // The norms outside the layers use an epsilon of 1e-5, those inside the layers 1e-12; the two
    // are not interchangeable if results are to stay the same.
    runner.output = layer_norm_lastdim(ctx, runner.input, w.after_norm, 1e-5f);
    runner.stage.close({runner.output}, kNodes, "failed to allocate backend tensors for S3 flow encoder after norm");
}

// {d, L} viewed as heads: {D, L, H}.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t head_dim, std::int64_t heads) {
    // The reshape needs contiguous memory. The frame count is read from x, so the same code splits
    // the L frames and the 2L - 1 table rows.
    ggml_tensor* y = ggml_reshape_3d(ctx, contiguous(ctx, x), head_dim, heads, x->ne[1]);
    // {D, H, L} becomes {D, L, H}, which makes the head a batch axis for the matrix products. With
    // d = 512, 8 heads and 10 frames: {64, 8, 10} to {64, 10, 8}.
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
}

// The relative shift of scores {2L - 1, L, H}: one zero column in front, each head's rows re-cut
// after dropping the first L values, first L columns kept.
ggml_tensor* relative_shift(ggml_context* ctx, ggml_tensor* bd, std::int64_t length) {
    // Padding to an even 2L columns is what makes the re-cut work: reading rows of 2L - 1 from
    // rows of 2L moves the start one column to the left for each further query.
    ggml_tensor* padded = ggml_pad_ext(ctx, bd, 1, 0, 0, 0, 0, 0, 0, 0);  // {2L, L, H}
    const std::size_t f = sizeof(float);
    // For L = 3 the view starts at value 3 and steps by 5 through rows of 6. Query 0 reads score
    // columns 2, 3, 4, query 1 reads 1, 2, 3 and query 2 reads 0, 1, 2. Column m stands for offset
    // L - 1 - m, so entry (query i, key j) gets offset i - j, and the zero column is not read. The
    // step between heads stays that of the padded tensor.
    return ggml_view_3d(ctx, padded, length, length, bd->ne[2], static_cast<std::size_t>(2 * length - 1) * f,
                        padded->nb[2], static_cast<std::size_t>(length) * f);
}

// The CPU's relative attention node: queries and values stay in the projections' {d, L} layout,
// keys and positions come transposed; the scores are formed a block of query rows at a time and
// the context comes back as {d, L}.
ggml_tensor* cpu_relative_attention(ggml_context* ctx, ggml_tensor* h, ggml_tensor* table, ggml_tensor* mask,
                                    const EncoderLayerWeights& layer) {
    // Stored as [H, D], the bias shape gives both sizes needed to cut the projections into heads.
    const std::int64_t heads = layer.pos_bias_u.shape.at(0);
    const std::int64_t head_dim = layer.pos_bias_u.shape.at(1);
    // {d, n} to {n, D, H}: the frames' tiled transposition, the values of the permuted copy.
    const auto transposed_heads = [&](ggml_tensor* x) {
        // The length is taken from x->ne[1] because the keys have L rows and the position table 2L
        // - 1.
        return ggml_reshape_3d(ctx, ggml_cpu_transpose_frames(ctx, x), x->ne[1], head_dim, heads);
    };
    ggml_tensor* q = frame_linear(ctx, h, layer.linear_q);
    ggml_tensor* keys_t = transposed_heads(frame_linear(ctx, h, layer.linear_k));
    ggml_tensor* v = frame_linear(ctx, h, layer.linear_v);
    ggml_tensor* positions_t = transposed_heads(frame_linear(ctx, table, layer.linear_pos));
    // The biases are passed flat, D values for each head in turn. The mask stays a single key row
    // here, whereas the general path has to repeat it for each query.
    return ggml_cpu_relative_attention(ctx, q, ggml_reshape_1d(ctx, layer.pos_bias_u.tensor, heads * head_dim),
                                       ggml_reshape_1d(ctx, layer.pos_bias_v.tensor, heads * head_dim), keys_t,
                                       positions_t, v, mask, 1.0f / std::sqrt(static_cast<float>(head_dim)));
}

// The inputs one length's layers share: the hand-over x, the positional table, the key mask.
struct LayerInputs {
    ggml_tensor* x;
    ggml_tensor* table;
    ggml_tensor* mask;
};

// Builds norm, relative attention, output projection and residual sum for one layer, either around
// the CPU's single attention node or from general ggml operations. Both paths score a query
// against the keys with pos_bias_u and against the position table with pos_bias_v, and scale by
// the root of the head width.
void build_attention(FlowEncoderAttentionBackendRunner& runner, const S3FlowEncoderWeights& w,
                     const EncoderLayerWeights& layer, const LayerInputs& in) {
    constexpr std::size_t kNodes = 24576;
    ggml_context* ctx =
        runner.stage.begin(*w.execution, kNodes, "failed to initialize ggml context for S3 flow encoder attention");
    const std::int64_t d = w.encoder_dim;
    const std::int64_t heads = layer.pos_bias_u.shape.at(0);
    const std::int64_t head_dim = layer.pos_bias_u.shape.at(1);
    const std::int64_t length = in.x->ne[1];
    runner.input = in.x;
    // Kept as a shared tensor: its values are written before the layers run, so a new valid length
    // needs no new graph.
    runner.mask = in.mask;

    ggml_tensor* h = layer_norm_lastdim(ctx, runner.input, layer.norm_mha, 1e-12f, layer.cpu_attention);
    if (layer.cpu_attention) {
        // The input before the norm goes in as the residual, so the output projection and the sum
        // may become one node.
        runner.output = frame_linear(ctx, cpu_relative_attention(ctx, h, in.table, runner.mask, layer),
                                     layer.linear_out, runner.input);
        runner.stage.close({runner.output}, kNodes, "failed to allocate backend tensors for S3 flow encoder attention");
        return;
    }
    // q, k and v become {D, L, H}; the position projection below becomes {D, 2L - 1, H}.
    ggml_tensor* q = split_heads(ctx, linear_lastdim(ctx, h, layer.linear_q), head_dim, heads);
    ggml_tensor* k = split_heads(ctx, linear_lastdim(ctx, h, layer.linear_k), head_dim, heads);
    ggml_tensor* v = split_heads(ctx, linear_lastdim(ctx, h, layer.linear_v), head_dim, heads);
    ggml_tensor* pe = split_heads(ctx, linear_lastdim(ctx, in.table, layer.linear_pos), head_dim, heads);
    // The middle axis of 1 lets each head's bias broadcast over all L queries in the sums below.
    ggml_tensor* bias_u = ggml_reshape_3d(ctx, layer.pos_bias_u.tensor, head_dim, 1, heads);
    ggml_tensor* bias_v = ggml_reshape_3d(ctx, layer.pos_bias_v.tensor, head_dim, 1, heads);
    // ggml_mul_mat sums over the shared first axis D and puts the keys on axis 0, so each row
    // holds one query's scores over all keys, as the softmax along axis 0 requires.
    ggml_tensor* ac = ggml_mul_mat(ctx, k, ggml_add(ctx, q, bias_u));    // {L, L, H}
    ggml_tensor* bd = ggml_mul_mat(ctx, pe, ggml_add(ctx, q, bias_v));  // {2L-1, L, H}
    // The shifted scores are a view with gaps between its rows; the copy makes them contiguous
    // before they are added to the content scores.
    bd = ggml_cont(ctx, relative_shift(ctx, bd, length));
    // The library's softmax takes a mask row per query: the key row repeated.
    ggml_tensor* mask = ggml_repeat_4d(ctx, runner.mask, length, length, 1, 1);
    // The scale applies to the summed scores, and the mask is added after it, so kMaskedKey takes
    // effect at full size whatever the head width. At D = 64 the scale is 0.125. The last argument
    // of 0 leaves out any positional bias of the library's own.
    ggml_tensor* scores =
        ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), mask, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
    // Swapping the values to put the keys on axis 0 lets the next product sum over keys, weighting
    // each value by its softmax score.
    ggml_tensor* values_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // {L, D, H}
    ggml_tensor* o = ggml_mul_mat(ctx, values_t, scores);                       // {D, L, H}
    // Heads must lie next to each other within a frame before the reshape can join H times D back
    // into d.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                       // {D, H, L}
    o = ggml_reshape_2d(ctx, o, d, length);
    runner.output = ggml_add(ctx, runner.input, linear_lastdim(ctx, o, layer.linear_out));
    runner.stage.close({runner.output}, kNodes, "failed to allocate backend tensors for S3 flow encoder attention");
}

// Builds norm, w_1, SiLU, w_2 and the residual sum. x is the same shared tensor that the attention
// graph reads, so by the time this graph runs it must already hold the attention's output.
void build_feed_forward(FlowEncoderStage& runner, const S3FlowEncoderWeights& w, const EncoderLayerWeights& layer,
                        ggml_tensor* x) {
    constexpr std::size_t kNodes = 16384;
    ggml_context* ctx =
        runner.stage.begin(*w.execution, kNodes, "failed to initialize ggml context for S3 flow encoder feed-forward");
    runner.input = x;
    ggml_tensor* h = layer_norm_lastdim(ctx, runner.input, layer.norm_ff, 1e-12f, layer.cpu_attention);
    // The residual is the input before the norm, which at run time is the attention result, not
    // what the layer was first given.
    runner.output = frame_linear(ctx, ggml_silu(ctx, frame_linear(ctx, h, layer.w_1)), layer.w_2, runner.input);
    runner.stage.close({runner.output}, kNodes, "failed to allocate backend tensors for S3 flow encoder feed-forward");
}

// Both graphs of the layer are built on in.x, which ties their order: attention first, then the
// copy into x, then feed-forward.
std::unique_ptr<FlowEncoderLayerBackendRunner> build_layer(const S3FlowEncoderWeights& w,
                                                           const EncoderLayerWeights& layer, const LayerInputs& in) {
    auto runner = std::make_unique<FlowEncoderLayerBackendRunner>();
    runner->length = in.x->ne[1];
    build_attention(runner->attention, w, layer, in);
    build_feed_forward(runner->feed_forward, w, layer, in.x);
    return runner;
}

// The tensors the stages hand over and share, in one buffer of their own beside the stages'
// working memory: each length's x (every stage of that length reads it and its output is copied
// back into it), positional table and key mask. Only the token x exists without layers.
void allocate_shared_inputs(FlowEncoderBackendRunner& runner, const S3FlowEncoderWeights& w) {
    const std::int64_t d = w.encoder_dim;
    const bool token_layers = !w.encoders.empty();
    const bool frame_layers = !w.up_encoders.empty();
    // Two lengths with up to three tensors each. The context is sized for exactly this many, so a
    // further shared tensor needs a larger count.
    constexpr std::size_t kTensors = 6;
    // The last field turns off allocation in the context: it holds only tensor descriptions, and
    // the data comes from the back-end buffer allocated below.
    runner.shared_context.reset(ggml_init({ggml_tensor_overhead() * kTensors, nullptr, true}));
    // The hand-over x is the embed stage's input: its failures are that stage's.
    if (!runner.shared_context) {
        throw std::runtime_error("failed to initialize ggml context for S3 flow encoder embed/prelook");
    }
    ggml_context* ctx = runner.shared_context.get();
    const auto group = [&](FlowEncoderLengthInputs& inputs, std::int64_t length, bool layers, const char* x_name,
                           const char* table_name, const char* mask_name) {
        // Created for both lengths even without layers, because the upsampling result is copied
        // into the frame x and the final norm reads it.
        inputs.x = new_input(ctx, x_name, d, length);
        if (!layers) return;
        // Offsets run from length - 1 down to 1 - length, one row for each: a length of 3 needs 5
        // rows.
        inputs.table = new_input(ctx, table_name, d, 2 * length - 1);
        inputs.mask = new_input(ctx, mask_name, length, 1);
    };
    group(runner.token_inputs, runner.capacity, token_layers, "s3_flow_encoder.tokens",
          "s3_flow_encoder.token_positions", "s3_flow_encoder.token_mask");
    group(runner.frame_inputs, runner.frames, frame_layers, "s3_flow_encoder.frames",
          "s3_flow_encoder.frame_positions", "s3_flow_encoder.frame_mask");
    // Must come after both groups, since it allocates the tensors the context holds at this
    // moment, and before the tables are written.
    runner.shared_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, w.execution->backend()));
    if (!runner.shared_buffer) {
        throw std::runtime_error("failed to allocate backend tensors for S3 flow encoder embed/prelook");
    }
    // The tables depend only on length and width, so they are filled once per runner; the masks
    // change with the valid length and are written on each run.
    for (const FlowEncoderLengthInputs* inputs : {&runner.token_inputs, &runner.frame_inputs}) {
        if (inputs->table == nullptr) continue;
        const std::int64_t rows = inputs->table->ne[1];
        core::write_tensor_f32(core::wrap_tensor(inputs->table, core::TensorShape::from_dims({rows, d}), GGML_TYPE_F32),
                               relative_position_table(inputs->x->ne[1], d));
    }
}

// Creates the shared inputs first, since every graph refers to them, then builds the stages in
// running order and finally gives them their common working memory.
std::unique_ptr<FlowEncoderBackendRunner> build_runner(const S3FlowEncoderWeights& w, std::int64_t capacity) {
    auto runner = std::make_unique<FlowEncoderBackendRunner>();
    runner->capacity = capacity;
    runner->width = w.encoder_dim;
    // The frame count follows from the capacity, not from the valid tokens, so one runner serves
    // any shorter valid length.
    runner->frames = capacity * w.token_mel_ratio;
    runner->execution = w.execution;
    allocate_shared_inputs(*runner, w);
    std::vector<StageGraph*> stages;
    build_embed_prelook(runner->embed, w, runner->token_inputs.x);
    stages.push_back(&runner->embed.stage);
    const auto layers = [&](std::vector<std::unique_ptr<FlowEncoderLayerBackendRunner>>& into,
                            const std::vector<EncoderLayerWeights>& weights, const FlowEncoderLengthInputs& inputs) {
        for (const EncoderLayerWeights& layer : weights) {
            into.push_back(build_layer(w, layer, {inputs.x, inputs.table, inputs.mask}));
            // This pointer stays valid while the vector grows: growth moves the unique_ptr, not
            // the runner it owns.
            stages.push_back(&into.back()->attention.stage);
            stages.push_back(&into.back()->feed_forward.stage);
        }
    };
    layers(runner->layers, w.encoders, runner->token_inputs);
    build_upsample(runner->upsample, w, runner->token_inputs.x);
    stages.push_back(&runner->upsample.stage);
    layers(runner->up_layers, w.up_encoders, runner->frame_inputs);
    build_after_norm(runner->after_norm, w, runner->frame_inputs.x);
    stages.push_back(&runner->after_norm.stage);
    // Needs all graphs complete, as one buffer is to serve them all. A stage's output may
    // therefore be overwritten once another stage runs.
    allocate_stages_together(w.execution->backend(), stages, runner->allocator);
    return runner;
}

// One key row: zeros, kMaskedKey from column `valid` on; every query row reads it.
std::vector<float> key_padding_mask(std::int64_t length, std::int64_t valid) {
    // valid must lie between 0 and length. For length 5 and valid 3 the row is 0, 0, 0, -10000,
    // -10000; with valid equal to length nothing is masked.
    std::vector<float> mask(static_cast<std::size_t>(length), 0.0f);
    std::fill(mask.begin() + valid, mask.end(), kMaskedKey);
    return mask;
}

// The stage's output into the hand-over x its next stage reads.
void hand_over(const FlowEncoderStage& stage, ggml_tensor* x) { ggml_backend_tensor_copy(stage.output, x); }

// Writes the mask once, since the layers of one length share it, then runs them in order through
// inputs.x. On return x holds the last layer's output, or its former content when there are no
// layers.
void run_layers(const std::vector<std::unique_ptr<FlowEncoderLayerBackendRunner>>& layers,
                const FlowEncoderLengthInputs& inputs, std::int64_t valid) {
    // Also protects the mask write below: without layers the mask tensor is null.
    if (layers.empty()) return;
    const std::int64_t length = inputs.x->ne[1];
    core::write_tensor_f32(core::wrap_tensor(inputs.mask, core::TensorShape::from_dims({1, length}), GGML_TYPE_F32),
                           key_padding_mask(length, valid));
    for (const auto& layer : layers) {
        layer->compute();
        // Copied after the last layer too, because the upsampling or the final norm reads x next.
        hand_over(layer->feed_forward, inputs.x);
    }
}

}  // namespace

// Runs the two graphs strictly in turn, with the copy between them; a caller still has to copy the
// layer's output on into x.
void FlowEncoderLayerBackendRunner::compute() const {
    attention.stage.compute("ggml_backend_graph_compute failed for S3 flow encoder attention");
    // The target is the x that the attention graph has just read. Overwriting it is possible here
    // because the attention has finished, including its residual sum.
    ggml_backend_tensor_copy(attention.output, feed_forward.input);
    feed_forward.stage.compute("ggml_backend_graph_compute failed for S3 flow encoder feed-forward");
}

// Popping from the back fixes the order as last layer first, which clearing a vector does not
// promise. The shared tensors are released only after all stages that refer to them.
FlowEncoderBackendRunner::~FlowEncoderBackendRunner() {
    while (!up_layers.empty()) up_layers.pop_back();
    while (!layers.empty()) layers.pop_back();
}

// Fills sines in even columns and cosines in odd ones. For length 3 and width 4 the offsets are 2,
// 1, 0, -1, -2 and the frequencies 1 and 0.01, so the first row is about 0.909, -0.416, 0.020,
// 1.000 and the middle row 0, 1, 0, 1. The length must be at least 1.
std::vector<float> relative_position_table(std::int64_t length, std::int64_t width) {
    const std::int64_t rows = 2 * length - 1;
    std::vector<float> table(static_cast<std::size_t>(rows * width), 0.0f);
    // Frequencies and angles are computed in double and narrowed only when stored, which keeps
    // large offsets accurate.
    const double log_base = std::log(10000.0);
    // One frequency per pair of columns, shared by every row.
    std::vector<double> frequencies;
    for (std::int64_t i = 0; i < width; i += 2) {
        frequencies.push_back(std::exp(-static_cast<double>(i) * log_base / static_cast<double>(width)));
    }
    // Row j holds offset length - 1 - j: positive offsets first, then negative ones.
    for (std::int64_t j = 0; j < rows; ++j) {
        const double p = static_cast<double>(length - 1 - j);
        float* row = table.data() + j * width;
        for (std::int64_t i = 0; i < width; i += 2) {
            const double w = frequencies[static_cast<std::size_t>(i / 2)];
            row[i] = static_cast<float>(std::sin(p * w));
            // With an odd width the last column has a sine but no cosine partner; the test keeps
            // the write inside the row.
            if (i + 1 < width) row[i + 1] = static_cast<float>(std::cos(p * w));
        }
    }
    return table;
}

// Copies the sizes from the config, loads the tensors under p into one store and uploads it. The
// config sets the expected shapes as well as the number of layers, so it has to match the tensor
// source.
std::shared_ptr<const S3FlowEncoderWeights> load_s3_flow_encoder_weights(const assets::TensorSource& source,
                                                                        const core::ExecutionContext& execution,
                                                                        const S3GenConfig& config,
                                                                        const std::string& p,
                                                                        assets::TensorStorageType storage) {
    auto w = std::make_shared<S3FlowEncoderWeights>();
    w->vocab_size = config.vocab_size;
    w->encoder_dim = config.encoder_dim;
    w->encoder_heads = config.encoder_heads;
    w->encoder_linear_units = config.encoder_linear_units;
    w->encoder_blocks = config.encoder_blocks;
    w->encoder_up_blocks = config.encoder_up_blocks;
    w->token_mel_ratio = config.token_mel_ratio;
    w->prelook_conv1_kernel = config.prelook_conv1_kernel;
    w->prelook_conv2_kernel = config.prelook_conv2_kernel;
    w->up_conv_kernel = config.up_conv_kernel;
    w->speaker_embedding_dim = config.speaker_embedding_dim;
    w->mel_channels = config.mel_channels;
    // Held as a plain pointer and used whenever a runner is built, so the execution context must
    // outlive these weights.
    w->execution = &execution;
    // The weights share ownership of the store, which keeps the loaded tensors alive as long as
    // the weights are.
    w->store = std::make_shared<core::BackendWeightStore>(execution.backend(), execution.backend_type(),
                                                          "s3gen.encoder.weights", kEncoderWeightContextBytes);
    core::BackendWeightStore& store = *w->store;
    const std::int64_t d = config.encoder_dim;
    // The token table is requested as f16 whatever storage type the caller chose for the other
    // weights.
    w->input_embedding = store.load_tensor(source, p + "input_embedding.weight", assets::TensorStorageType::f16,
                                           {config.vocab_size, d});
    // Loaded as plain linear layers, without the cpu flag that the encoder's own frame layers
    // take; the graphs in this file do not use these two projections.
    w->spk_embed_affine_layer = load_flow_linear(store, source, p + "spk_embed_affine_layer", config.mel_channels,
                                                 config.speaker_embedding_dim, true, storage);
    w->encoder_proj = load_flow_linear(store, source, p + "encoder_proj", config.mel_channels, d, true, storage);
    const bool cpu = execution.backend_type() == core::BackendType::cpu;
    w->embed_linear = load_flow_frame_linear(store, source, p + "encoder.embed.out.0", d, d, true, storage, cpu);
    w->embed_norm = load_flow_layer_norm(store, source, p + "encoder.embed.out.1", d);
    w->prelook_conv1 = load_flow_conv1d(store, source, p + "encoder.pre_lookahead_layer.conv1", d, d,
                                        config.prelook_conv1_kernel, storage, cpu);
    w->prelook_conv2 = load_flow_conv1d(store, source, p + "encoder.pre_lookahead_layer.conv2", d, d,
                                        config.prelook_conv2_kernel, storage, cpu);
    // A count of zero leaves the vector empty; the runner then builds no layers for that length
    // and creates neither table nor mask.
    for (std::int64_t i = 0; i < config.encoder_blocks; ++i) {
        w->encoders.push_back(
            load_layer(store, source, p + "encoder.encoders." + std::to_string(i), config, storage, cpu));
    }
    w->up_conv = load_flow_conv1d(store, source, p + "encoder.up_layer.conv", d, d, config.up_conv_kernel, storage, cpu);
    w->up_embed_linear = load_flow_frame_linear(store, source, p + "encoder.up_embed.out.0", d, d, true, storage, cpu);
    w->up_embed_norm = load_flow_layer_norm(store, source, p + "encoder.up_embed.out.1", d);
    for (std::int64_t i = 0; i < config.encoder_up_blocks; ++i) {
        w->up_encoders.push_back(
            load_layer(store, source, p + "encoder.up_encoders." + std::to_string(i), config, storage, cpu));
    }
    w->after_norm = load_flow_layer_norm(store, source, p + "encoder.after_norm", d);
    // Stands after all loads so that one upload covers them; a new tensor belongs above this call.
    store.upload(execution.config().threads);  // the widening writers use the computation's threads
    return w;
}

// Checks the request, gets a runner that fits, writes the embeddings and drives the stages in
// order. Errors are thrown as std::runtime_error. The output covers all frames of the runner,
// which may be more than the requested capacity implies.
S3FlowEncoderOutput compute_s3_flow_encoder_forward(S3FlowSessionCache& cache, const S3FlowEncoderWeights& weights,
                                                    const std::vector<float>& embeddings, std::int64_t valid_tokens,
                                                    std::int64_t capacity, std::int64_t width,
                                                    core::BackendConfig backend) {
    // Checked before any graph is built: ggml would assert on an empty or mis-sized graph.
    const char* mismatch = "S3 flow encoder input does not match its capacity or width";
    // Zero valid tokens are accepted and mask every key; a capacity below 1 is refused, since the
    // position table needs at least one row.
    if (capacity < 1 || valid_tokens < 0 || valid_tokens > capacity || width != weights.encoder_dim) {
        throw std::runtime_error(mismatch);
    }
    FlowEncoderRunnerKey& key = cache.encoder_key;
    // A larger runner also serves a smaller request. The weights are not part of the key, so a
    // cache has to stay with one set of weights.
    const bool reusable = cache.encoder_runner && key.capacity >= capacity && key.width == width &&
                          same_backend_key(key.backend, backend);
    if (!reusable) {
        // Releasing the old runner first avoids holding both in memory. If the build then throws,
        // the cache is left without a runner, so the next call builds again whatever the key says.
        cache.encoder_runner.reset();
        cache.encoder_runner = build_runner(weights, capacity);
        key.capacity = capacity;
        key.width = width;
        key.backend = std::move(backend);
    }
    const FlowEncoderBackendRunner& runner = *cache.encoder_runner;
    // May exceed the capacity argument. With a cached capacity of 200, a request for 100 at width
    // 512 still has to bring 200 x 512 = 102400 values.
    const std::int64_t k = runner.capacity;
    // A larger cached runner takes the embeddings padded to its own capacity.
    if (embeddings.size() != static_cast<std::size_t>(k * width)) throw std::runtime_error(mismatch);
    core::write_tensor_f32(core::wrap_tensor(runner.token_inputs.x, core::TensorShape::from_dims({1, k, width}),
                                             GGML_TYPE_F32),
                           embeddings);
    // From here on each call depends on the one before: compute a stage, copy its output into the
    // x of the next, and only then go on.
    runner.embed.stage.compute("ggml_backend_graph_compute failed for S3 flow encoder embed/prelook");
    hand_over(runner.embed, runner.token_inputs.x);
    run_layers(runner.layers, runner.token_inputs, valid_tokens);
    runner.upsample.stage.compute("ggml_backend_graph_compute failed for S3 flow encoder upsample");
    hand_over(runner.upsample, runner.frame_inputs.x);
    // The division is exact because frames is the capacity times the ratio: 200 / 100 x 37 valid
    // tokens gives 74 valid frames.
    const std::int64_t valid_frames = (runner.frames / k) * valid_tokens;
    run_layers(runner.up_layers, runner.frame_inputs, valid_frames);
    runner.after_norm.stage.compute("ggml_backend_graph_compute failed for S3 flow encoder after norm");
    S3FlowEncoderOutput output;
    // Read at once, before another run can reuse the shared working memory. Frames from
    // valid_frames on come from padding.
    core::read_tensor_f32_into(runner.after_norm.output, output.values);
    output.valid_frames = valid_frames;
    output.frames = runner.frames;
    output.width = width;
    return output;
}

std::int64_t flow_encoder_runner_capacity(const S3FlowSessionCache& cache) {
    // Lets a caller find out, before a run, to what length the embeddings must be padded.
    return cache.encoder_runner ? cache.encoder_runner->capacity : 0;
}

// Adds the shared inputs' buffer and the stages' common working buffer; the weights live in their
// own store and are not counted.
std::size_t flow_encoder_runner_bytes(const S3FlowSessionCache& cache) {
    if (!cache.encoder_runner) return 0;
    const FlowEncoderBackendRunner& runner = *cache.encoder_runner;
    std::size_t bytes = runner.shared_buffer ? ggml_backend_buffer_get_size(runner.shared_buffer.get()) : 0;
    // Index 0 is the allocator's one buffer, so this is the size shared by all stages, not a sum
    // over them.
    if (runner.allocator) bytes += ggml_gallocr_get_buffer_size(runner.allocator.get(), 0);
    return bytes;
}

}  // namespace engine::codecs::s3gen
