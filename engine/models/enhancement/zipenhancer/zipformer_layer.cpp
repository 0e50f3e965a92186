/*
 * Builds the ggml nodes of one Zipformer layer over [L, N, C] sequences and computes its attention
 * scores in a custom CPU node. Building a graph appends one GraphConstant per head and scores
 * node; fill_graph_constants must then write the projected relative-position tables into those
 * tensors, after they have memory and before the graph is computed. The custom node reads the
 * tables together with channel views of the attention projection. The resulting weights are
 * computed once per layer and shared by the nonlinear attention and both self-attentions.
 */
#include "engine/models/enhancement/zipenhancer/zipformer_layer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/core/cpu_features.h"
#include "engine/models/enhancement/zipenhancer/zipenhancer_network.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conv/depthwise_conv1d_module.h"
#include "ggml-backend.h"
#include "ggml.h"

#if QUILLMARSH_X86_DISPATCH
#include <immintrin.h>
#endif
#if QUILLMARSH_ARM_NEON
#include <arm_neon.h>
#endif

namespace engine::audio::zipenhancer {
namespace {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

// The query and key size per head. The attention projection holds the queries of all heads, then
// the keys of all heads, then the positional projections, and the channel offsets below rely on
// that order.
constexpr std::int64_t kQueryDims = 12;
constexpr std::int64_t kValueDims = 8;
constexpr std::int64_t kNonlinearHidden = 48;
constexpr std::int64_t kDepthwiseKernel = 15;
constexpr float kCompression = 4.8989797f;     // sqrt(24)
// Subtracting this makes the compressed offset start from 0 at x = 0, so both signs join smoothly.
constexpr float kLogCompression = 1.5890269f;  // ln sqrt(24)
constexpr float kLengthScale = 3.8197186f;     // 24 / (2 pi)

// The dims are logical, outermost first, the reverse of ggml's ne: a tensor with ne [C, N, L] is
// passed as {L, N, C}. They are taken as given, so they must agree with the tensor.
TensorValue value_of(ggml_tensor* tensor, std::initializer_list<std::int64_t> dims) {
    return TensorValue{tensor, TensorShape::from_dims(dims), GGML_TYPE_F32};
}

// Channels [offset, offset + width) of a contiguous [L, N, C] tensor, as a strided view.
ggml_tensor* channel_view(ggml_context* ctx, const TensorValue& x, std::int64_t offset, std::int64_t width) {
    // The view keeps the parent's strides, so its rows have gaps between them; steps that need
    // contiguous data wrap it in ggml_cont.
    ggml_tensor* t = x.tensor;
    return ggml_view_3d(ctx, t, width, t->ne[1], t->ne[2], t->nb[1], t->nb[2],
                        static_cast<std::size_t>(offset) * sizeof(float));
}

std::int64_t seq_length(const TensorValue& x) { return x.shape.dims[0]; }
std::int64_t seq_count(const TensorValue& x) { return x.shape.dims[1]; }

TensorValue add(ModuleBuildContext& context, const TensorValue& a, const TensorValue& b) {
    return TensorValue{ggml_add(context.ggml, a.tensor, b.tensor), a.shape, GGML_TYPE_F32};
}

}  // namespace

// Row r describes the offset r - (length - 1): for length 3 the five rows stand for -2, -1, 0, 1,
// 2. Each row is a Fourier series in an angle derived from the offset.
std::vector<float> relative_position_table(std::int64_t length) {
    if (length < 1) return {};
    const std::int64_t rows = 2 * length - 1;
    std::vector<float> table(static_cast<std::size_t>(rows * kPositionEmbedding));
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto x = static_cast<float>(r - (length - 1));
        float compressed = 0.0f;
        if (x != 0.0f) {
            const float sign = x > 0.0f ? 1.0f : -1.0f;
            // Grows almost linearly near zero and logarithmically far out, keeping the sign: an
            // offset of 1 becomes about 0.91 and 100 about 15.0. Near neighbours stay well
            // separated while distant ones crowd together.
            compressed = kCompression * sign * (std::log(std::fabs(x) + kCompression) - kLogCompression);
        }
        // The arctangent bounds the angle to (-pi/2, pi/2) for any length, so longer sequences
        // need no larger embedding.
        const float theta = std::atan(compressed / kLengthScale);
        float* row = table.data() + r * kPositionEmbedding;
        for (std::int64_t k = 1; k <= kPositionEmbedding / 2; ++k) {
            const float angle = static_cast<float>(k) * theta;
            row[2 * (k - 1)] = std::cos(angle);
            row[2 * (k - 1) + 1] = std::sin(angle);
        }
        // Has to follow the loop: with an even embedding size the last sine falls in this column,
        // and the constant 1 replaces it to act as a bias term in the projection.
        row[kPositionEmbedding - 1] = 1.0f;
    }
    return table;
}

std::vector<float> relative_position_projection(const std::vector<float>& table, std::int64_t length, std::int64_t head,
                                                const Param& linear_pos) {
    // Each head owns kPositionDims consecutive rows of this weight, so the shape is checked before
    // the raw pointer arithmetic below.
    require_shape(linear_pos, {kHeads * kPositionDims, kPositionEmbedding}, "ZipEnhancer relative position weight");
    const std::int64_t rows = 2 * length - 1;
    std::vector<float> projected(static_cast<std::size_t>(kPositionDims * rows));
    for (std::int64_t d = 0; d < kPositionDims; ++d) {
        const float* w = linear_pos.values.data() + (kPositionDims * head + d) * kPositionEmbedding;
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* t = table.data() + r * kPositionEmbedding;
            float sum = 0.0f;
            for (std::int64_t c = 0; c < kPositionEmbedding; ++c) sum += w[c] * t[c];
            // Stored with the offset running fastest, one contiguous run per positional dim. This
            // is the layout of the [4, 2L - 1] constant, and it lets the scores node read
            // consecutive key positions with plain vector loads.
            projected[static_cast<std::size_t>(d * rows + r)] = sum;
        }
    }
    return projected;
}

void fill_graph_constants(const std::vector<GraphConstant>& constants) {
    std::vector<float> table;
    // No valid length equals -1, so the first constant normally builds its table.
    std::int64_t table_length = -1;
    for (const GraphConstant& constant : constants) {
        if (constant.tensor == nullptr || constant.linear_pos == nullptr) {
            throw std::runtime_error("ZipEnhancer relative-position constant is incomplete");
        }
        // The table depends on the length alone, so consecutive constants of equal length share
        // it; a change of length rebuilds it, even for a length seen earlier.
        if (constant.seq_len != table_length) {
            table = relative_position_table(constant.seq_len);
            table_length = constant.seq_len;
        }
        // An empty sequence has no table, and 2L - 1 would be negative in the projection.
        if (constant.seq_len < 1) continue;
        const std::vector<float> values =
            relative_position_projection(table, constant.seq_len, constant.head, *constant.linear_pos);
        // The tensor must already have backend memory here; the byte count matches the 4 by 2L - 1
        // floats it was created with.
        ggml_backend_tensor_set(constant.tensor, values.data(), 0, values.size() * sizeof(float));
    }
}

namespace {

// Sources of the scores node: the head's constant [4, 2L - 1], its positional projection p as a
// channel view of the attention projection, and (for the full scores) the keys [L, 12, N]
// contiguous and the queries as a channel view.
struct ScoreRow {
    const float* keys[kQueryDims];  // key dim e over positions j, or null without content
    float query[kQueryDims];
    // Already shifted for query i: with L = 3 and i = 1 the pointer starts at entry 1, so j = 0,
    // 1, 2 reads the offsets -1, 0, 1.
    const float* positions[kPositionDims];  // c_e(L - 1 + j - i) over j
    float projection[kPositionDims];
};

// One row over j: (sum_e k_e[j] q_e, a fused chain from 0) + (sum_d c_d[j] p_d, the same);
// each a chain in dim order as a product over the dims would run it.
__attribute__((always_inline)) inline float score_at(const ScoreRow& r, bool content, std::int64_t j) {
    // Each fma rounds once, as a vector lane does, so a position gets the same result in the
    // scalar tail as in a vector block. Replacing it with a separate multiply and add would break
    // that match.
    float acc = 0.0f;
    if (content) {
        for (std::int64_t e = 0; e < kQueryDims; ++e) acc = std::fma(r.keys[e][j], r.query[e], acc);
    }
    float pos = 0.0f;
    for (std::int64_t d = 0; d < kPositionDims; ++d) pos = std::fma(r.positions[d][j], r.projection[d], pos);
    return acc + pos;
}

// Goes unused in a NEON build, where the vector version is called unconditionally.
[[maybe_unused]] void score_row_portable(const ScoreRow& r, bool content, std::int64_t length, float* out) {
    for (std::int64_t j = 0; j < length; ++j) out[j] = score_at(r, content, j);
}

#if QUILLMARSH_X86_DISPATCH
// May run only after the CPU has been found to support AVX2 and FMA. Whole blocks of eight go
// through vectors and the rest through score_at: length 21 takes two blocks and five single
// positions.
QUILLMARSH_X86_TARGET("avx2,fma") void score_row_avx2(const ScoreRow& r, bool content, std::int64_t length,
                                                        float* out) {
    std::int64_t j = 0;
    for (; j + 8 <= length; j += 8) {
        __m256 acc = _mm256_setzero_ps();
        if (content) {
            for (std::int64_t e = 0; e < kQueryDims; ++e) {
                // Unaligned loads are required, above all for the positions, whose start moves by
                // one float from query to query.
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(r.keys[e] + j), _mm256_set1_ps(r.query[e]), acc);
            }
        }
        __m256 pos = _mm256_setzero_ps();
        for (std::int64_t d = 0; d < kPositionDims; ++d) {
            pos = _mm256_fmadd_ps(_mm256_loadu_ps(r.positions[d] + j), _mm256_set1_ps(r.projection[d]), pos);
        }
        // Content and position are summed in separate chains and joined once at the end, in the
        // same order as score_at, because floating-point addition is not associative.
        _mm256_storeu_ps(out + j, _mm256_add_ps(acc, pos));
    }
    for (; j < length; ++j) out[j] = score_at(r, content, j);
}
#endif

#if QUILLMARSH_ARM_NEON
// The same chains, eight positions in two NEON registers at a time.
void score_row_neon(const ScoreRow& r, bool content, std::int64_t length, float* out) {
    std::int64_t j = 0;
    for (; j + 8 <= length; j += 8) {
        // Each chain spans two registers: v = 0 holds positions j to j + 3 and v = 1 holds j + 4
        // to j + 7.
        float32x4_t acc[2] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
        if (content) {
            for (std::int64_t e = 0; e < kQueryDims; ++e) {
                const float32x4_t q = vdupq_n_f32(r.query[e]);
                // vfmaq_f32 takes the accumulator first, so this is acc + key * query with a
                // single rounding.
                for (std::int64_t v = 0; v < 2; ++v) acc[v] = vfmaq_f32(acc[v], vld1q_f32(r.keys[e] + j + 4 * v), q);
            }
        }
        float32x4_t pos[2] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
        for (std::int64_t d = 0; d < kPositionDims; ++d) {
            const float32x4_t p = vdupq_n_f32(r.projection[d]);
            for (std::int64_t v = 0; v < 2; ++v) {
                pos[v] = vfmaq_f32(pos[v], vld1q_f32(r.positions[d] + j + 4 * v), p);
            }
        }
        for (std::int64_t v = 0; v < 2; ++v) vst1q_f32(out + j + 4 * v, vaddq_f32(acc[v], pos[v]));
    }
    for (; j < length; ++j) out[j] = score_at(r, content, j);
}
#endif

// dst [L(j), L(i), N] = S[n, i, j] + T[n, i, j], rows (i, n) split over the threads. Only the L
// relative positions a query uses are read; no [2L - 1, N, L] product is ever held.
void attention_scores(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    // Looked up once per thread call rather than once per row; builds without x86 dispatch leave
    // it unread.
    [[maybe_unused]] const bool avx2 = core::cpu_has_avx2_fma();
    const ggml_tensor* constant = dst->src[0];
    const ggml_tensor* p = dst->src[1];
    const ggml_tensor* keys = dst->src[2];
    const ggml_tensor* queries = dst->src[3];
    // A node built with two sources has null in the remaining slots, which selects the positional
    // scores alone; queries must then stay untouched.
    const bool content = keys != nullptr;
    const std::int64_t length = dst->ne[0];
    const std::int64_t count = dst->ne[2];
    const std::int64_t rows = length * count;
    // Rounded up so that no row is left over: 10 rows on 4 threads give 3, 3, 3 and 1. With 5 rows
    // on 4 threads the last one starts at 6, beyond its end of 5, and its loop does not run.
    const std::int64_t per_thread = (rows + nth - 1) / nth;
    const std::int64_t first = per_thread * ith;
    const std::int64_t last = std::min(rows, first + per_thread);
    // Goes through the byte strides because the projection and the queries are channel views whose
    // rows are not adjacent in memory.
    const auto element = [](const ggml_tensor* t, std::int64_t i0, std::int64_t i1, std::int64_t i2) {
        return *reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] +
                                               i2 * t->nb[2]);
    };
    // Local to the thread and refilled for every row; the key pointers stay null when there is no
    // content.
    ScoreRow r{};
    for (std::int64_t row = first; row < last; ++row) {
        // Rows are numbered sequence by sequence: with length 50, row 120 is query 20 of sequence
        // 2.
        const std::int64_t n = row / length;
        const std::int64_t i = row % length;
        for (std::int64_t d = 0; d < kPositionDims; ++d) {
            r.positions[d] = reinterpret_cast<const float*>(static_cast<const char*>(constant->data) +
                                                            d * constant->nb[1]) +
                             (length - 1 - i);
            r.projection[d] = element(p, d, n, i);
        }
        if (content) {
            for (std::int64_t e = 0; e < kQueryDims; ++e) {
                // The keys were made contiguous with the position fastest, so one pointer per dim
                // covers the whole row. A plain channel view would not do here.
                r.keys[e] = reinterpret_cast<const float*>(static_cast<const char*>(keys->data) + e * keys->nb[1] +
                                                           n * keys->nb[2]);
                r.query[e] = element(queries, e, n, i);
            }
        }
        // Every (i, n) pair belongs to one thread, so the threads write disjoint rows and need no
        // locking.
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i * dst->nb[1] + n * dst->nb[2]);
#if QUILLMARSH_X86_DISPATCH
        if (avx2) {
            score_row_avx2(r, content, length, out);
            // Skips the portable call after the conditional block, which would otherwise compute
            // the same row again.
            continue;
        }
#endif
#if QUILLMARSH_ARM_NEON
        score_row_neon(r, content, length, out);
#else
        score_row_portable(r, content, length, out);
#endif
    }
}

// The scores node of one head: positional alone, or with the content scores of `keys` (contiguous
// [L, 12, N]) and `queries` (a channel view [12, N, L]). Appends the head's constant.
TensorValue graph_scores(ModuleBuildContext& context, std::vector<GraphConstant>& constants, const TensorValue& proj,
                         const Param& linear_pos, std::int64_t head, ggml_tensor* keys, ggml_tensor* queries) {
    ggml_context* ctx = context.ggml;
    const std::int64_t length = seq_length(proj);
    const std::int64_t count = seq_count(proj);
    ggml_tensor* constant = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * length - 1, kPositionDims);
    // The output flag keeps the graph allocator from giving this memory to another node, which
    // would overwrite the values written from the host before the scores node reads them.
    ggml_set_output(constant);
    // Keeps the address of the weight, not a copy, so the parameters must outlive the call to
    // fill_graph_constants.
    constants.push_back(GraphConstant{constant, length, head, &linear_pos});
    // Skips the query and key channels of all heads, then the positional channels of the heads
    // before this one.
    ggml_tensor* args[4] = {constant, channel_view(ctx, proj, 2 * kHeads * kQueryDims + kPositionDims * head,
                                                   kPositionDims),
                            keys, queries};
    // The source count tells the callback which case it has: four sources with content, two
    // without. GGML_N_TASKS_MAX lets it split its rows over all the threads of the run.
    ggml_tensor* scores = ggml_custom_4d(ctx, GGML_TYPE_F32, length, length, count, 1, args, keys != nullptr ? 4 : 2,
                                         attention_scores, GGML_N_TASKS_MAX, nullptr);
    return value_of(scores, {count, length, length});
}

}  // namespace

TensorValue graph_positional_scores(ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                    const TensorValue& proj, const Param& linear_pos, std::int64_t head) {
    // The null keys and queries leave only the positional term; no softmax is applied, so these
    // are raw scores.
    return graph_scores(context, constants, proj, linear_pos, head, nullptr, nullptr);
}

AttentionWeights graph_attention_weights(ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                         const TensorValue& x, const ZipEnhancerParams& params,
                                         const std::string& prefix) {
    ggml_context* ctx = context.ggml;
    // The width covers 12 query, 12 key and 4 positional channels per head.
    const TensorValue proj = graph_linear(context, x, params, prefix + ".self_attn_weights.in_proj",
                                          2 * kHeads * kQueryDims + kHeads * kPositionDims);
    const Param& linear_pos = require_param(params, prefix + ".self_attn_weights.linear_pos.weight");
    const std::int64_t length = seq_length(x);
    const std::int64_t count = seq_count(x);
    AttentionWeights weights;
    for (std::int64_t h = 0; h < kHeads; ++h) {
        // Scores S[n, i, j] = q[n, i] . k[n, j] plus the positional T[n, i, j] in one node, rows
        // along j: the keys by dim contiguous so each query dim scales one run of them.
        ggml_tensor* k = ggml_cont(
            ctx,
            ggml_permute(ctx, channel_view(ctx, proj, kHeads * kQueryDims + kQueryDims * h, kQueryDims), 1, 2, 0, 3));
        const TensorValue scores = graph_scores(context, constants, proj, linear_pos, h, k,
                                                channel_view(ctx, proj, kQueryDims * h, kQueryDims));
        // Softmax runs along ne[0], the key position j, so the weights of each query sum to 1.
        // Working in place is possible because nothing else reads the scores node.
        weights.heads.push_back(value_of(ggml_soft_max_inplace(ctx, scores.tensor), {count, length, length}));
    }
    return weights;
}

TensorValue graph_feed_forward(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                               const std::string& prefix, const std::string& block, std::int64_t hidden) {
    const TensorValue h = graph_linear(context, x, params, prefix + "." + block + ".in_proj", hidden);
    // Returns the update alone; the caller adds the residual.
    const TensorValue activated = modules::SwooshLModule().build(context, h);
    return graph_linear(context, activated, params, prefix + "." + block + ".out_proj", kChannels);
}

namespace {

// o[n, i] = sum_j A[n, i, j] v[n, j] for v given as [N, C, L] (contiguous); result [L, N, C].
ggml_tensor* weighted_values(ggml_context* ctx, ggml_tensor* values_by_channel, const TensorValue& attention) {
    // ggml_mul_mat contracts ne[0] of both operands, so the position j has to be innermost in the
    // values as well as in the attention. Values in the usual channel-first layout would not fit.
    ggml_tensor* out = ggml_mul_mat(ctx, values_by_channel, attention.tensor);  // (c, i, n)
    // Restores channels innermost and time outermost without copying, so the result is a permuted
    // view and not contiguous.
    return ggml_permute(ctx, out, 0, 2, 1, 3);                                  // (c, n, i)
}

}  // namespace

TensorValue graph_nonlinear_attention(ModuleBuildContext& context, const TensorValue& x,
                                      const AttentionWeights& attention, const ZipEnhancerParams& params,
                                      const std::string& prefix) {
    ggml_context* ctx = context.ggml;
    // Three slices of 48 channels: 0-47 feed the tanh gate, 48-95 are the values, and 96-143 gate
    // the result after mixing over time.
    const TensorValue proj =
        graph_linear(context, x, params, prefix + ".nonlin_attention.in_proj", 3 * kNonlinearHidden);
    ggml_tensor* s = ggml_tanh(ctx, ggml_cont(ctx, channel_view(ctx, proj, 0, kNonlinearHidden)));
    ggml_tensor* g = ggml_mul(ctx, channel_view(ctx, proj, kNonlinearHidden, kNonlinearHidden), s);  // (c, n, j)
    ggml_tensor* g_by_channel = ggml_cont(ctx, ggml_permute(ctx, g, 1, 2, 0, 3));                    // (j, c, n)
    // Mixes with the weights of head 0 alone; at() throws if the list of heads is empty.
    ggml_tensor* mixed = weighted_values(ctx, g_by_channel, attention.heads.at(0));
    // The product is a fresh contiguous tensor although both factors are strided views, so it can
    // go straight into the linear layer.
    ggml_tensor* gated = ggml_mul(ctx, channel_view(ctx, proj, 2 * kNonlinearHidden, kNonlinearHidden), mixed);
    return graph_linear(context, value_of(gated, {seq_length(x), seq_count(x), kNonlinearHidden}), params,
                        prefix + ".nonlin_attention.out_proj", kChannels);
}

TensorValue graph_self_attention(ModuleBuildContext& context, const TensorValue& x, const AttentionWeights& attention,
                                 const ZipEnhancerParams& params, const std::string& prefix, const std::string& block) {
    ggml_context* ctx = context.ggml;
    const std::int64_t length = seq_length(x);
    const std::int64_t count = seq_count(x);
    const TensorValue v = graph_linear(context, x, params, prefix + "." + block + ".in_proj", kHeads * kValueDims);
    // (c, h, n, j) -> (j, c, n, h): every head's values by channel, contiguous.
    ggml_tensor* heads = ggml_reshape_4d(ctx, v.tensor, kValueDims, kHeads, count, length);
    // One permute and copy serves all heads, which are then cut out as views instead of being
    // copied one by one.
    ggml_tensor* by_channel = ggml_cont(ctx, ggml_permute(ctx, heads, 1, 3, 2, 0));
    std::vector<TensorValue> outputs;
    for (std::int64_t h = 0; h < kHeads; ++h) {
        // The head is the outermost dim, so each one is a single block, nb[3] bytes after the one
        // before.
        ggml_tensor* head_values = ggml_view_3d(ctx, by_channel, length, kValueDims, count, by_channel->nb[1],
                                                by_channel->nb[2], static_cast<std::size_t>(h) * by_channel->nb[3]);
        outputs.push_back(value_of(weighted_values(ctx, head_values, attention.heads.at(static_cast<std::size_t>(h))),
                                   {length, count, kValueDims}));
    }
    // Joined in head order along the channel axis, giving the kHeads * 8 channels that the output
    // projection expects.
    const TensorValue joined = graph_concat_all(context, outputs, 2);
    return graph_linear(context, joined, params, prefix + "." + block + ".out_proj", kChannels);
}

TensorValue graph_conv_module(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                              const std::string& prefix, const std::string& block) {
    ggml_context* ctx = context.ggml;
    const std::string base = prefix + "." + block;
    const TensorValue h = graph_linear(context, x, params, base + ".in_proj", 2 * kChannels);
    // A gated linear unit: the second half of the channels goes through a sigmoid and scales the
    // first half. The copy gives the sigmoid contiguous input.
    ggml_tensor* gate = ggml_sigmoid(ctx, ggml_cont(ctx, channel_view(ctx, h, kChannels, kChannels)));
    ggml_tensor* g = ggml_mul(ctx, channel_view(ctx, h, 0, kChannels), gate);  // (c, n, l)
    const std::int64_t length = seq_length(x);
    const std::int64_t count = seq_count(x);
    // The convolution runs over time, so time becomes the innermost dim and each sequence acts as
    // a batch entry.
    const TensorValue by_time = value_of(ggml_cont(ctx, ggml_permute(ctx, g, 1, 2, 0, 3)), {count, kChannels, length});

    const std::string weight_name = base + ".depthwise_conv.weight";
    const std::string bias_name = base + ".depthwise_conv.bias";
    const Param& weight = require_param(params, weight_name);
    const Param& bias = require_param(params, bias_name);
    // A kernel of another size would no longer match the fixed padding below, so the shapes are
    // checked before the convolution is built.
    require_shape(weight, {kChannels, 1, kDepthwiseKernel}, weight_name);
    require_shape(bias, {kChannels}, bias_name);
    modules::DepthwiseConv1dConfig config;
    config.channels = kChannels;
    config.kernel_size = kDepthwiseKernel;
    // Half of 15 is 7, and L + 2 * 7 - 14 = L, so the length is unchanged and the residual can be
    // added.
    config.padding = static_cast<std::int32_t>(kDepthwiseKernel / 2);
    config.use_bias = true;
    const TensorValue convolved =
        modules::DepthwiseConv1dModule(config).build(context, by_time, {weight.tensor, bias.tensor});
    const TensorValue activated = modules::SwooshRModule().build(context, convolved);
    // (l, c, n) -> (c, n, l).
    ggml_tensor* back = ggml_cont(ctx, ggml_permute(ctx, activated.tensor, 2, 0, 1, 3));
    return graph_linear(context, value_of(back, {length, count, kChannels}), params, base + ".out_proj", kChannels);
}

TensorValue graph_bias_norm(ModuleBuildContext& context, const TensorValue& x, const ZipEnhancerParams& params,
                            const std::string& prefix) {
    ggml_context* ctx = context.ggml;
    const Param& log_scale = require_param(params, prefix + ".norm.log_scale");
    if (log_scale.values.empty()) throw std::runtime_error("ZipEnhancer BiasNorm log_scale is empty");
    const Param& bias = require_param(params, prefix + ".norm.bias");
    const TensorValue bias_row = core::reshape_tensor(context, bias.tensor, TensorShape::from_dims({1, 1, kChannels}));
    // The bias enters only the measurement of the size; the division below uses the original x, so
    // the output is not shifted.
    ggml_tensor* centred = ggml_sub(ctx, x.tensor, bias_row.tensor);
    // ggml_mean averages along ne[0], the channels, giving one RMS per time step and sequence that
    // broadcasts over them.
    ggml_tensor* rms = ggml_sqrt(ctx, ggml_mean(ctx, ggml_sqr(ctx, centred)));
    ggml_tensor* y = ggml_div(ctx, x.tensor, rms);
    // The scale is read from the host values while the graph is built and becomes a constant of
    // the node, so a later change of the parameter has no effect on an existing graph.
    return TensorValue{ggml_scale(ctx, y, std::exp(log_scale.values[0])), x.shape, GGML_TYPE_F32};
}

TensorValue graph_zipformer_layer(ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                  const TensorValue& x_in, const ZipEnhancerParams& params, const std::string& prefix) {
    // Both bypasses and the attention weights refer to this tensor, so it has to stay separate
    // from the running x.
    const TensorValue input = core::ensure_backend_addressable_layout(context, x_in);
    // Taken from the layer input before any update, then reused by three blocks; only the values
    // they mix come from the running x.
    const AttentionWeights attention = graph_attention_weights(context, constants, input, params, prefix);
    TensorValue x = add(context, input, graph_feed_forward(context, input, params, prefix, "feed_forward1", 192));
    x = add(context, x, graph_nonlinear_attention(context, x, attention, params, prefix));
    x = add(context, x, graph_self_attention(context, x, attention, params, prefix, "self_attn1"));
    x = add(context, x, graph_conv_module(context, x, params, prefix, "conv_module1"));
    x = add(context, x, graph_feed_forward(context, x, params, prefix, "feed_forward2", 256));
    // Per channel, a scale of 0 falls back to the layer input and 1 keeps everything computed so
    // far; 0.25 moves a quarter of the way from the input.
    x = graph_bypass(context, input, x, require_param(params, prefix + ".bypass_mid.bypass_scale"));
    x = add(context, x, graph_self_attention(context, x, attention, params, prefix, "self_attn2"));
    x = add(context, x, graph_conv_module(context, x, params, prefix, "conv_module2"));
    x = add(context, x, graph_feed_forward(context, x, params, prefix, "feed_forward3", 320));
    // Normalised before the last bypass, so the raw input is blended with the normalised result
    // and is not itself rescaled.
    const TensorValue y = graph_bias_norm(context, x, params, prefix);
    return graph_bypass(context, input, y, require_param(params, prefix + ".bypass.bypass_scale"));
}

}  // namespace engine::audio::zipenhancer
