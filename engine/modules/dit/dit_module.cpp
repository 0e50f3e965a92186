/*
 * Builds the ggml graph of a DiT velocity network: latent and conditions become rows of width H,
 * pass the blocks and are projected to the output channels. Modulation is either computed from the
 * condition during the build or read from a bank that build_modulations made earlier; context keys
 * can likewise come ready from build_context. DitGraph carries the state of one build: its build
 * method sets the condition, shared modulation and bank before the block loop, and the blocks and
 * final norm read them. Where a graph is passed, chosen nodes are expanded into it early, which
 * fixes their order.
 */
#include "engine/modules/dit/dit_module.h"

#include <stdexcept>
#include <vector>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/fast_kv_set_rows_module.h"
#include "engine/modules/conditioning/conditioning_modules.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/conv/cpu_direct_conv1d.h"
#include "engine/modules/dit/dit_projection.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/feedforward/feed_forward_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"
#include "ggml-cpu-ext-conv.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;
using dit_graph::mlp;
using dit_graph::project;

namespace {

// Roles of a block's six modulation rows.
enum Role : std::size_t {
    // The values index modulation_order, which names the row that holds each role. They are not
    // row positions themselves, so weights may store their six rows in another order.
    attention_shift = 0,
    attention_scale = 1,
    attention_gate = 2,
    feed_forward_shift = 3,
    feed_forward_scale = 4,
    feed_forward_gate = 5,
};

TensorValue dense(ModuleBuildContext& context, const TensorValue& value) {
    return core::ensure_backend_addressable_layout(context, value);
}

// The layout step comes first because ggml refuses to reshape a tensor that is not contiguous, as
// a slice or a transpose can be.
TensorValue reshaped(ModuleBuildContext& context, const TensorValue& value, std::initializer_list<std::int64_t> dims) {
    return core::reshape_tensor(context, dense(context, value), TensorShape::from_dims(dims));
}

TensorValue slice(ModuleBuildContext& context, const TensorValue& value, std::int32_t axis, std::int64_t start,
                  std::int64_t length) {
    return SliceModule({axis, start, length}).build(context, value);
}

TensorValue add(ModuleBuildContext& context, const TensorValue& lhs, const TensorValue& rhs) {
    return AddModule().build(context, lhs, rhs);
}

// lhs * rhs with rhs [B, 1, H] broadcast over the rows of lhs [B, N, H].
TensorValue scaled(ModuleBuildContext& context, const TensorValue& lhs, const TensorValue& rhs) {
    MulModule mul;
    mul.broadcast_rhs = true;
    return mul.build(context, lhs, rhs);
}

TensorValue silu(ModuleBuildContext& context, const TensorValue& value) { return SiluModule{}.build(context, value); }

// Modulation rows read in place: rows [W, B] (each row's values side by side) and one_plus, the
// same with one added to every value; a block's rows start at value `first` of each row.
struct RowSource {
    // Null means the modulation is not read in place; modulated_norm and gated test this pointer
    // before they look at Modulation::rows.
    ggml_tensor* rows = nullptr;
    ggml_tensor* one_plus = nullptr;
    std::int64_t first = 0;
};

// A block's modulation: its six rows [B, 6, H], or rows read in place, or neither.
struct Modulation {
    TensorValue rows;
    RowSource in_place;
};

// The graph of one build: the configuration, the weights and the inputs every step reads.
class DitGraph {
public:
    // Config, inputs and weights are held by reference and must outlive the object. It serves a
    // single call, as a temporary in DitModule::build and build_modulations.
    DitGraph(ModuleBuildContext& context, const DitConfig& config, const DitForwardInputs& inputs,
             const DitWeights& weights)
        : ctx_(context), config_(config), in_(inputs), w_(weights), hidden_(config.hidden_size) {}

    // Sums the time embedding with the optional global and auxiliary ones; a finished embedding
    // takes precedence over the features its MLP would read. Nothing that build sets is used here,
    // which is what lets build_modulations call this on a fresh DitGraph.
    TensorValue condition() const {
        TensorValue c = in_.time_embedding.valid()
                            ? in_.time_embedding
                            : mlp(ctx_, in_.time_features, w_.time_mlp, config_, false, DitEmbeddingActivation::silu);
        if (in_.global_condition.valid()) {
            TensorValue g = mlp(ctx_, in_.global_condition, w_.global_mlp, config_, true, DitEmbeddingActivation::silu);
            // One global row can serve a whole batch: [1, H] beside a time embedding [2, H] is
            // repeated to [2, H] before the sum.
            if (g.shape.dims[0] != c.shape.dims[0]) {
                g = RepeatModule({c.shape}).build(ctx_, g);
            }
            c = add(ctx_, g, c);
        }
        if (in_.auxiliary_embedding.valid() || in_.auxiliary_condition.valid()) {
            const TensorValue a = in_.auxiliary_embedding.valid() ? in_.auxiliary_embedding
                                                                  : mlp(ctx_, in_.auxiliary_condition, w_.auxiliary_mlp,
                                                                        config_, false, DitEmbeddingActivation::silu);
            c = add(ctx_, c, a);
        }
        return c;
    }

    TensorValue build(ggml_cgraph* graph) {
        // The block loop runs over the weight list while the bank check and the offset of the
        // final rows use num_layers, so the two counts have to agree or the final norm would read
        // another block's values.
        if (static_cast<std::int64_t>(w_.layers.size()) != config_.num_layers) {
            throw std::invalid_argument("DiT layer count mismatch");
        }
        TensorValue h = project(ctx_, input_rows(), w_.input_projection, config_, true);
        // Added before the learned tokens are prepended, so the convolutions run over frames
        // alone.
        if (!w_.position_convs.empty()) {
            h = add(ctx_, h, position_embedding(h));
        }
        // Both sizes are taken before the tokens join, because frames is needed to cut them off
        // again. With 4 tokens and 100 frames the blocks see 104 positions, and the slice after
        // the loop keeps 100 from position 4.
        const std::int64_t batch = h.shape.dims[0];
        const std::int64_t frames = h.shape.dims[1];
        const std::int64_t tokens = w_.learned_token_table.valid() ? w_.learned_token_table.shape.dims[0] : 0;
        if (tokens > 0) {
            const TensorValue table = reshaped(ctx_, w_.learned_token_table, {1, tokens, hidden_});
            h = ConcatModule({1}).build(
                ctx_, RepeatModule({TensorShape::from_dims({batch, tokens, hidden_})}).build(ctx_, table), h);
        }
        // A bank already holds the projected condition, so the time, global and auxiliary inputs
        // are not read when one is given, and c_, silu_c_ and shared_ stay empty. Otherwise the
        // order matters: shared_modulation reads both c_ and silu_c_.
        if (!in_.modulations.valid()) {
            c_ = reshaped(ctx_, condition(), {batch, 1, hidden_});
            silu_c_ = silu(ctx_, c_);
            shared_ = shared_modulation();
        }
        if (in_.modulations.valid() && rows_in_place()) {
            const TensorShape& bank = in_.modulations.shape;
            // The width is a lower bound, not an exact match, because the final rows follow those
            // of the blocks. With 24 blocks and H = 1024 the blocks take 6 * 24 * 1024 = 147456
            // values.
            if (bank.rank != 2 || bank.dims[0] != batch || bank.dims[1] < 6 * config_.num_layers * hidden_) {
                throw std::runtime_error("DiT modulation bank " + bank.to_string() +
                                         " does not hold every block's rows");
            }
            // The addition of one is done once for the whole bank; each block later copies this
            // source and only moves its `first`.
            bank_ = row_source(in_.modulations, batch, graph);
        }
        // The context passes its MLP once and all blocks share the result. Without context tokens
        // k stays empty, which suits a caller that supplies context_kv.
        const TensorValue k = in_.context.valid()
                                  ? mlp(ctx_, in_.context, w_.context_mlp, config_, true, config_.context_activation)
                                  : TensorValue{};
        for (std::size_t i = 0; i < w_.layers.size(); ++i) {
            h = block(h, i, k, tokens, graph);
        }
        if (tokens > 0) {
            h = slice(ctx_, h, 1, tokens, frames);
        }
        // The learned tokens are gone by now, so output_start counts latent frames: start 100 with
        // 50 output frames keeps frames 100 to 149. Cropping here, after the last block, leaves
        // attention its full view and spares the final norm and projection the dropped frames.
        // Zero output_frames keeps everything.
        if (in_.output_frames > 0) {
            h = slice(ctx_, h, 1, in_.output_start, in_.output_frames);
        }
        if (w_.final_modulation.weight.valid() || w_.final_modulation_table.valid()) {
            h = final_norm(h, graph);
        }
        TensorValue out = project(ctx_, h, w_.output_projection, config_, true);
        if (w_.output_residual.weight.valid()) {
            // The residual projection reads the output itself, so the result is out + P(out).
            out = add(ctx_, out, project(ctx_, out, w_.output_residual, config_, true));
        }
        return out;
    }

private:
    // The latent with the frame and vector conditions joined along channels.
    TensorValue input_rows() const {
        // Channels are joined in a fixed order: latent, frame conditions, vector conditions, each
        // list in the caller's order. The input projection's weights depend on that order. A
        // latent of 64, a frame condition of 64 and a vector of 192 make in_channels 320.
        TensorValue x = in_.latent;
        core::validate_rank_between(x, 3, 3, "DiT latent");
        const ConcatModule join({2});
        for (const TensorValue& condition : in_.frame_conditions) {
            x = join.build(ctx_, x, condition);
        }
        const std::int64_t batch = x.shape.dims[0];
        const std::int64_t frames = x.shape.dims[1];
        for (const TensorValue& condition : in_.vector_conditions) {
            const std::int64_t width = condition.shape.last_dim();
            // A vector condition has one row per batch entry, so it is repeated over the frames
            // before it can be joined along channels.
            const TensorValue row = reshaped(ctx_, condition, {batch, 1, width});
            x = join.build(ctx_, x, RepeatModule({TensorShape::from_dims({batch, frames, width})}).build(ctx_, row));
        }
        x = dense(ctx_, x);
        // Checked only after all joins, so a condition that was left out or has the wrong width is
        // caught here and not inside the projection.
        core::validate_last_dim(x, config_.in_channels, "DiT input");
        if (w_.input_residual.weight.valid()) {
            x = add(ctx_, project(ctx_, x, w_.input_residual, config_, true), x);
        }
        return x;
    }

    // Grouped causal convolutions over frames, each followed by Mish: p * tanh(softplus(p)).
    TensorValue position_embedding(const TensorValue& h) const {
        ggml_context* ctx = require_ggml(ctx_);
        const std::int64_t groups = config_.position_conv_groups;
        const std::int64_t kernel = config_.position_conv_kernel;
        // validate_dit_config has made sure that this division is exact: 1024 channels in 16
        // groups give 64 each. The convolutions work on [B, H, T], hence the transposes at both
        // ends.
        const std::int64_t width = hidden_ / groups;
        TensorValue p = TransposeModule({{0, 2, 1, 0}, 3}).build(ctx_, h);
        for (const Conv1dWeights& conv : w_.position_convs) {
            const TensorValue x = dense(ctx_, p);
            // The direct kernel does the padding, grouping and Mish itself, so this path must skip
            // everything below. It is taken only when the left reach, kernel - 1, is within the
            // kernel's limit.
            if (cpu_direct_conv1d_applies(ctx_, conv.weight) && kernel - 1 <= kCpuDirectConvMaxPaddedReach) {
                p = direct_group_conv_mish(x, conv);
                continue;
            }
            // Left padding only: a frame sees itself and the frames before it.
            const TensorShape padded_shape = with_dim(x.shape, 2, x.shape.dims[2] + kernel - 1);
            // ggml's first dimension is the frame axis here, so only its left side grows. With
            // kernel 31, 100 frames become 130 and the convolution returns 130 - 31 + 1 = 100,
            // which keeps the length for the next convolution and for the sum with h.
            const TensorValue padded =
                core::wrap_tensor(ggml_pad_ext(ctx, x.tensor, static_cast<int>(kernel - 1), 0, 0, 0, 0, 0, 0, 0),
                                  padded_shape, GGML_TYPE_F32);
            const Conv1dModule group_conv({width, width, kernel, 1, 0, 1, conv.bias.has_value(), false, false});
            TensorValue joined;
            // Group g maps channels g * width up to (g + 1) * width onto the same range of output
            // channels. Weight and bias are cut along the output channels, the input along its
            // own, and joining the results in group order restores the channel order.
            for (std::int64_t g = 0; g < groups; ++g) {
                Conv1dWeights part{slice(ctx_, conv.weight, 0, g * width, width), std::nullopt};
                if (conv.bias) {
                    part.bias = slice(ctx_, *conv.bias, 0, g * width, width);
                }
                const TensorValue y = group_conv.build(ctx_, slice(ctx_, padded, 1, g * width, width), part);
                joined = g == 0 ? y : ConcatModule({1}).build(ctx_, joined, y);
            }
            // Mish works on single values, so applying it once after the join equals applying it
            // to each group.
            p = mish(dense(ctx_, joined));
        }
        return TransposeModule({{0, 2, 1, 0}, 3}).build(ctx_, p);
    }

    TensorValue mish(const TensorValue& y) const {
        ggml_context* ctx = require_ggml(ctx_);
        return core::wrap_tensor(ggml_mul(ctx, y.tensor, ggml_tanh(ctx, ggml_softplus(ctx, y.tensor))), y.shape,
                                 GGML_TYPE_F32);
    }

    // The grouped causal convolution of x [B, H, T] on the CPU with its Mish, one node: each group
    // reads its channels of x in place and pads on the left inside the kernel (no column matrix,
    // no padded copy, no bias broadcast, no joining of the groups' results).
    TensorValue direct_group_conv_mish(const TensorValue& x, const Conv1dWeights& conv) const {
        ggml_context* ctx = require_ggml(ctx_);
        const std::int64_t kernel = config_.position_conv_kernel;
        ggml_tensor* bias = conv.bias ? dense(ctx_, *conv.bias).tensor : nullptr;
        ggml_cpu_conv_1d_direct_extras extras{};
        extras.groups = static_cast<int>(config_.position_conv_groups);
        extras.mish = true;
        // The result can take the shape of x: a left reach of kernel - 1 keeps the frame count,
        // and each group has as many output as input channels.
        return core::wrap_tensor(ggml_cpu_conv_1d_direct_ext(ctx, dense(ctx_, conv.weight).tensor, x.tensor, bias, 1,
                                                             static_cast<int>(kernel - 1), &extras),
                                 x.shape, GGML_TYPE_F32);
    }

    TensorValue shared_modulation() const {
        if (config_.modulation != 2) {
            return {};
        }
        const std::int64_t batch = c_.shape.dims[0];
        TensorValue s;
        // The MLP takes the plain condition, the single projection the one after SiLU. When both
        // sets of weights are present, the projection's result replaces the MLP's.
        if (!w_.modulation_mlp.empty()) {
            s = reshaped(ctx_, mlp(ctx_, c_, w_.modulation_mlp, config_, false, DitEmbeddingActivation::silu),
                         {batch, 6, hidden_});
        }
        if (w_.shared_modulation.weight.valid()) {
            s = reshaped(ctx_, project(ctx_, silu_c_, w_.shared_modulation, config_, false), {batch, 6, hidden_});
        }
        return s;
    }

    // The six rows [B, 6, H] of block i, or nothing without modulation.
    TensorValue block_modulation(std::size_t i, const DitLayerWeights& layer, std::int64_t batch) const {
        // Called only when rows_in_place() is false. A bank takes precedence over the configured
        // modulation kind; with H = 1024, block 3 starts at value 6 * 3 * 1024 = 18432.
        if (in_.modulations.valid()) {
            const auto start = static_cast<std::int64_t>(6 * i) * hidden_;
            return reshaped(ctx_, slice(ctx_, in_.modulations, 1, start, 6 * hidden_), {batch, 6, hidden_});
        }
        if (config_.modulation == 1) {
            return reshaped(ctx_, project(ctx_, silu_c_, layer.modulation, config_, false), {batch, 6, hidden_});
        }
        if (config_.modulation == 2) {
            TensorValue table = layer.modulation_table;
            // The block's table is learned per layer and not per batch entry, so it is repeated to
            // the batch of the shared modulation before the two are added.
            if (table.shape.dims[0] != shared_.shape.dims[0]) {
                table = RepeatModule({shared_.shape}).build(ctx_, table);
            }
            return add(ctx_, table, shared_);
        }
        return {};
    }

    // Blocks read their modulation rows in place (views, no copies) where the gate is the row
    // itself and the rows are the step's bank or the block's own projection.
    bool rows_in_place() const {
        // Gate mode 1 needs a computed gate, and kind 2 without a bank needs the sum of table and
        // shared rows; neither exists in memory to be viewed. build and block both ask this
        // question and must get the same answer, since build fills bank_ only when it holds.
        return config_.gate_mode == 0 && (in_.modulations.valid() || config_.modulation == 1);
    }

    // The rows of t [B, ..., W] as [W, B], and the same rows plus one (the norms' 1 + scale) in one
    // node for every row they hold; graph nodes before the blocks' steps.
    RowSource row_source(const TensorValue& t, std::int64_t batch, ggml_cgraph* graph) const {
        ggml_context* ctx = require_ggml(ctx_);
        const TensorValue d = dense(ctx_, t);
        RowSource source;
        // ggml lists the row length first, so the [B, W] of a TensorShape is ne = [W, B]. A bank
        // and a block's own projection [B, 1, 6 * H] both end up in this form.
        source.rows = ggml_reshape_2d(ctx, d.tensor, ggml_nelements(d.tensor) / batch, batch);
        const TensorShape shape = TensorShape::from_dims({batch, source.rows->ne[0]});
        source.one_plus =
            ScaleBiasModule({1.0f, 1.0f}).build(ctx_, core::wrap_tensor(source.rows, shape, GGML_TYPE_F32)).tensor;
        if (graph != nullptr) {
            // Expanding one_plus brings in rows as well, since it is computed from them, so both
            // are in the graph before any view of them.
            ggml_build_forward_expand(graph, source.one_plus);
        }
        return source;
    }

    // The source's [B, 1, H] row of `role` (of rows or of one_plus), read in place; with a graph
    // its view goes in first, so the steps that read it stay consecutive nodes.
    TensorValue row_view(const RowSource& source, ggml_tensor* of, Role role, ggml_cgraph* graph) const {
        const std::int64_t batch = of->ne[1];
        // Counted in values and turned into bytes below, which relies on F32 rows. For block 2
        // with H = 1024, `first` is 12288; a role stored in row 1 starts at value 13312, byte
        // 53248.
        const auto first = static_cast<std::size_t>(source.first + w_.modulation_order.at(role) * hidden_);
        // The middle dimension has length 1 and the batch stride is the source's full row stride,
        // so batch entry b reads from its own row and not from the neighbouring modulation row.
        ggml_tensor* v = ggml_view_3d(require_ggml(ctx_), of, hidden_, 1, batch, of->nb[1], of->nb[1],
                                      first * sizeof(float));
        if (graph != nullptr) {
            ggml_build_forward_expand(graph, v);
        }
        return core::wrap_tensor(v, TensorShape::from_dims({batch, 1, hidden_}), GGML_TYPE_F32);
    }

    // x [B, N, H] times a row view [B, 1, H], the view read where it lies.
    TensorValue times_row(const TensorValue& x, const TensorValue& row) const {
        MulModule mul;
        mul.broadcast_rhs = true;
        mul.inputs_as_is = true;
        return mul.build(ctx_, dense(ctx_, x), row);
    }

    TensorValue row(const TensorValue& m, Role role) const {
        const std::int32_t index = w_.modulation_order.at(role);
        return dense(ctx_, slice(ctx_, m, 1, index, 1));
    }

    TensorValue gate(const TensorValue& m, Role role) const {
        TensorValue g = row(m, role);
        // Forms 1 - g and then the sigmoid, so a gate of 0 lets sigmoid(1), about 0.73, of the
        // branch through, and a gate of 1 lets 0.5 through. The stored row is therefore not usable
        // as the factor, which rules out reading it in place.
        if (config_.gate_mode == 1) {
            g = SigmoidModule{}.build(ctx_, ScaleBiasModule({-1.0f, 1.0f}).build(ctx_, g));
        }
        return g;
    }

    TensorValue norm(const TensorValue& x, const NormWeights& weights) const {
        // Whether the norm has a scale or bias follows from the weights supplied, not from the
        // configuration.
        const NormConfig norm_config{hidden_, config_.norm_eps, weights.has_weight, weights.has_bias};
        return config_.norm_type == 1 ? RMSNormModule(norm_config).build(ctx_, x, weights)
                                      : LayerNormModule(norm_config).build(ctx_, x, weights);
    }

    TensorValue modulated_norm(const TensorValue& x, const NormWeights& weights, const Modulation& mod, Role shift,
                               Role scale, ggml_cgraph* graph) const {
        const TensorValue y = norm(x, weights);
        if (mod.in_place.rows != nullptr) {
            // y * (1 + scale) + shift, as the adaptive norm forms it
            const TensorValue one_plus = row_view(mod.in_place, mod.in_place.one_plus, scale, graph);
            // Both views are made before the product, so with a graph they are already in it and
            // do not fall between the multiplication and the addition. For y = 2, scale 0.2 and
            // shift 0.5 the result is 2 * 1.2 + 0.5 = 2.9.
            const TensorValue shifted = row_view(mod.in_place, mod.in_place.rows, shift, graph);
            const TensorValue m = times_row(y, one_plus);
            return core::wrap_tensor(ggml_add(require_ggml(ctx_), m.tensor, shifted.tensor), y.shape, GGML_TYPE_F32);
        }
        const TensorValue& m = mod.rows;
        if (!m.valid()) {
            return y;
        }
        const AdaptiveLayerNormModule adaptive({hidden_, config_.norm_eps, 0, -1, 0});
        return adaptive.build(ctx_, y, AdaptiveLayerNormParameters{row(m, shift), row(m, scale)}, graph);
    }

    // The gate row goes into the graph first (with a graph), so the gate and the residual sum
    // follow the branch as consecutive nodes.
    TensorValue gated(const TensorValue& h, const TensorValue& branch, const Modulation& mod, Role role,
                      ggml_cgraph* graph) const {
        if (mod.in_place.rows != nullptr) {
            return add(ctx_, h, times_row(branch, row_view(mod.in_place, mod.in_place.rows, role, graph)));
        }
        const TensorValue& m = mod.rows;
        // Without modulation the branch is added at full strength, as a plain residual.
        if (!m.valid()) {
            return add(ctx_, h, branch);
        }
        const TensorValue g = gate(m, role);
        if (graph != nullptr) {
            ggml_build_forward_expand(graph, g.tensor);
        }
        return add(ctx_, h, scaled(ctx_, branch, g));
    }

    TensorValue feed_forward(const TensorValue& y, const DitLayerWeights& layer) const {
        const FeedForwardWeights& ff = layer.feed_forward;
        if (config_.feed_forward_type == 1) {
            const GatedFeedForwardConfig gated_config{hidden_,
                                                      config_.ffn_hidden_size,
                                                      ff.up.has_bias,
                                                      1,
                                                      config_.gelu_approximation,
                                                      config_.matmul_precision,
                                                      false,
                                                      false};
            return GatedFeedForwardModule(gated_config).build(ctx_, y, {{}, {}, ff.down, ff.up});
        }
        const FeedForwardConfig plain{hidden_,
                                      config_.ffn_hidden_size,
                                      ff.up.has_bias,
                                      config_.gelu_approximation,
                                      config_.matmul_precision,
                                      0,
                                      config_.precision_mode == 1 ? 1 : 0};
        return FeedForwardModule(plain).build(ctx_, y, ff);
    }

    // Adds up to four branches to h in turn: self-attention, context attention, the per-frame
    // condition and the feed-forward. Only self-attention and feed-forward are modulated and
    // gated; each later branch reads the h that the earlier ones have changed.
    TensorValue block(TensorValue h, std::size_t i, const TensorValue& k, std::int64_t tokens,
                      ggml_cgraph* graph) const {
        const DitLayerWeights& layer = w_.layers[i];
        const std::int64_t batch = h.shape.dims[0];
        const std::int64_t positions = h.shape.dims[1];
        Modulation m;
        if (!rows_in_place()) {
            m.rows = block_modulation(i, layer, batch);
        } else if (in_.modulations.valid()) {
            m.in_place = bank_;
            m.in_place.first = static_cast<std::int64_t>(6 * i) * hidden_;
        } else {
            // Here the rows belong to this block alone, so `first` stays 0. row_source puts them
            // into the graph ahead of the attention steps that view them.
            m.in_place = row_source(project(ctx_, silu_c_, layer.modulation, config_, false), batch, graph);
        }

        dit_graph::DitAttentionInputs self;
        self.positions = in_.positions;
        self.value_mask = in_.value_mask;
        self.attention_mask = in_.attention_mask;
        self.row_scale = in_.attention_row_scale;
        DitContextKV captured;
        if (in_.self_cache) {
            // An empty `past` means there are no earlier keys and values to attend to. Otherwise
            // it needs an entry per block, and at(i) throws std::out_of_range if one is lacking.
            if (!in_.self_cache->past.empty()) {
                self.past = &in_.self_cache->past.at(i);
            }
            self.cast = in_.self_cache->cache_type;
            // The attention call below fills `captured`, which append_cache reads at the end of
            // this function; the pointer to a local is used only within that span.
            self.capture = &captured;
        }
        TensorValue y = modulated_norm(h, layer.attention_norm, m, attention_shift, attention_scale, graph);
        h = gated(h, dit_graph::attention(ctx_, y, self, layer.attention, config_.attention, config_), m,
                  attention_gate, graph);

        if (config_.context_width != 0) {
            dit_graph::DitAttentionInputs cross;
            cross.source = k;
            // Keys from build_context are matched to blocks by index, so the list must keep the
            // order of the layer weights.
            if (!in_.context_kv.empty()) {
                cross.precomputed = &in_.context_kv.at(i);
            }
            y = norm(h, layer.context_norm);
            h = add(ctx_, h,
                    dit_graph::attention(ctx_, y, cross, layer.context_attention, config_.context_attention, config_));
        }
        if (!layer.condition_mlp.empty()) {
            TensorValue z =
                mlp(ctx_, in_.layer_condition, layer.condition_mlp, config_, false, DitEmbeddingActivation::silu);
            if (tokens > 0) {
                // The learned tokens have no per-frame condition.
                const TensorValue d = dense(ctx_, z);
                // Zero rows are put in front to line z up with h: 4 tokens and 100 frames give 104
                // rows, the first 4 of which add nothing.
                z = core::wrap_tensor(
                    ggml_pad_ext(require_ggml(ctx_), d.tensor, 0, 0, static_cast<int>(tokens), 0, 0, 0, 0, 0),
                    with_dim(d.shape, 1, d.shape.dims[1] + tokens), GGML_TYPE_F32);
            }
            h = add(ctx_, h, z);
        }
        y = modulated_norm(h, layer.feed_forward_norm, m, feed_forward_shift, feed_forward_scale, graph);
        // Batch and positions are folded into one axis, so [2, 104, 1024] enters the feed-forward
        // as [208, 1024] and is unfolded afterwards. Each row is processed on its own, so no
        // values mix.
        const TensorValue f = reshaped(ctx_, feed_forward(reshaped(ctx_, y, {batch * positions, hidden_}), layer),
                                       {batch, positions, hidden_});
        h = gated(h, f, m, feed_forward_gate, graph);
        if (in_.self_cache) {
            append_cache(captured, in_.self_cache->targets.at(i), graph);
        }
        return h;
    }

    // Writes the first `tokens` current positions of each captured tensor into its cache tensor.
    void append_cache(const DitContextKV& captured, const DitContextKV& target, ggml_cgraph* graph) const {
        const DitSelfCacheInputs& cache = *in_.self_cache;
        const auto write = [&](const TensorValue& current, const TensorValue& destination) {
            // Swapping axes 1 and 2 brings the positions next to the batch, which the slice and
            // the fold below depend on.
            const TensorValue rows_first = TransposeModule({{0, 2, 1, 3}, 4}).build(ctx_, current);
            const auto& d = rows_first.shape.dims;
            const TensorValue kept = cast_to_f32(ctx_, dense(ctx_, slice(ctx_, rows_first, 1, 0, cache.tokens)));
            // The batch is folded into the row axis: 2 entries with 10 tokens make 20 rows, the
            // ten of entry 0 first. cache.rows has to name the destination rows in that same
            // order.
            const TensorValue rows = reshaped(ctx_, kept, {1, d[0] * cache.tokens, d[2], d[3]});
            const TensorValue written = FastKVSetRowsModule({1}).build_block(ctx_, destination, rows, cache.rows);
            // The network's output does not depend on this write, so it would never run unless it
            // were expanded into the graph here.
            ggml_build_forward_expand(graph, written.tensor);
        };
        write(captured.key, target.key);
        write(captured.value, target.value);
        if (captured.second_key.valid()) {
            write(captured.second_key, target.second_key);
        }
    }

    TensorValue final_norm(const TensorValue& h, ggml_cgraph* graph) const {
        const std::int64_t batch = h.shape.dims[0];
        TensorValue v;
        if (in_.modulations.valid()) {
            // The final rows lie directly behind those of all blocks, where build_modulations
            // appends them. Without a bank they come from the final projection, or else the plain
            // condition is used, to be combined with the table.
            const std::int64_t start = 6 * config_.num_layers * hidden_;
            v = slice(ctx_, in_.modulations, 1, start, 2 * hidden_);
        } else if (w_.final_modulation.weight.valid()) {
            v = project(ctx_, silu_c_, w_.final_modulation, config_, false);
        } else {
            v = c_;
        }
        TensorValue f;
        if (w_.final_modulation_table.valid()) {
            const TensorShape rows = TensorShape::from_dims({batch, 2, hidden_});
            // The condition is one row and is added to both table rows, so shift and scale differ
            // only by what the table learned.
            f = add(ctx_, RepeatModule({rows}).build(ctx_, w_.final_modulation_table),
                    RepeatModule({rows}).build(ctx_, reshaped(ctx_, v, {batch, 1, hidden_})));
        } else {
            f = reshaped(ctx_, v, {batch, 2, hidden_});
        }
        // The final rows have an order of their own: entry 0 names the shift row, entry 1 the
        // scale row.
        const TensorValue shift = slice(ctx_, f, 1, w_.final_modulation_order.at(0), 1);
        const TensorValue scale = dense(ctx_, slice(ctx_, f, 1, w_.final_modulation_order.at(1), 1));
        // h arrives unnormalized, unlike in modulated_norm, and normalizing is left to the
        // LayerNormAffine mode. norm_type therefore has no effect on the final norm.
        const AdaptiveLayerNormModule adaptive(
            {hidden_, config_.norm_eps, static_cast<std::int32_t>(AdaptiveLayerNormMode::LayerNormAffine), -1, 0});
        return adaptive.build(ctx_, h, AdaptiveLayerNormParameters{shift, scale}, graph);
    }

    ModuleBuildContext& ctx_;
    const DitConfig& config_;
    const DitForwardInputs& in_;
    const DitWeights& w_;
    std::int64_t hidden_;
    TensorValue c_;       // [B, 1, H] condition, absent with a modulation bank
    TensorValue silu_c_;  // SiLU(c), the input of every modulation projection
    TensorValue shared_;  // [B, 6, H] shared modulation of modulation kind 2
    RowSource bank_;      // the step's modulation bank read in place
};

}  // namespace

// A bad configuration throws here, so no module exists whose divisions by heads or groups could
// fail later.
DitModule::DitModule(DitConfig config) : config_(config) { validate_dit_config(config_); }

TensorValue DitModule::build(ModuleBuildContext& context, const DitForwardInputs& inputs, const DitWeights& weights,
                             ggml_cgraph* graph) const {
    require_ggml(context);
    // Cache writes are side effects that need a graph to be expanded into, and a count below 1
    // would leave no row to write.
    if (inputs.self_cache && (graph == nullptr || inputs.self_cache->tokens < 1)) {
        throw std::invalid_argument("DiT cache append requires an allocation graph and positive token count");
    }
    return DitGraph(context, config_, inputs, weights).build(graph);
}

TensorValue DitModule::build_modulations(ModuleBuildContext& context, const DitForwardInputs& inputs,
                                         const DitWeights& weights) const {
    // Only kind 1 has a projection of the condition in each layer, which is what a bank stores.
    if (config_.modulation != 1) {
        throw std::invalid_argument("DiT modulation banks require per-layer conditioning");
    }
    require_ggml(context);
    // Needs just the time, global and auxiliary inputs; the latent is not read, so a bank can be
    // built apart from the network's own graph.
    const TensorValue s = silu(context, DitGraph(context, config_, inputs, weights).condition());
    const auto projected = [&](const LinearWeights& w) {
        // Weights are stored as [out, in], so the dimensions are swapped for the module: [6144,
        // 1024] maps 1024 values to 6144.
        return LinearModule({w.weight.shape.dims[1], w.weight.shape.dims[0], w.has_bias, config_.matmul_precision})
            .build(context, s, w);
    };
    const ConcatModule join({static_cast<std::int32_t>(s.shape.rank - 1)});
    TensorValue bank;
    // The order is the layout that DitGraph reads: block i at 6 * i * H, then the final rows.
    // Changing it here means changing the offsets in block, block_modulation and final_norm.
    for (const DitLayerWeights& layer : weights.layers) {
        const TensorValue r = projected(layer.modulation);
        bank = bank.valid() ? join.build(context, bank, r) : r;
    }
    const TensorValue final_rows = projected(weights.final_modulation);
    return bank.valid() ? join.build(context, bank, final_rows) : final_rows;
}

std::vector<DitContextKV> DitModule::build_context(ModuleBuildContext& context, const TensorValue& context_tokens,
                                                   const DitWeights& weights) const {
    require_ggml(context);
    // The MLP gets the same arguments as in DitGraph::build, so ready keys match those computed
    // during a build. They depend only on the context and the weights, so they can be reused while
    // both stay the same.
    const TensorValue k0 = mlp(context, context_tokens, weights.context_mlp, config_, true, config_.context_activation);
    std::vector<DitContextKV> result;
    for (const DitLayerWeights& layer : weights.layers) {
        result.push_back(
            dit_graph::context_keys(context, k0, layer.context_attention, config_.context_attention, config_));
    }
    return result;
}

}  // namespace engine::modules
