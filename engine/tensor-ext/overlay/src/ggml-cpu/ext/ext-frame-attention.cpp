// Attention products on the CPU (ggml-cpu-ext-attention.h).
//
// Register-tiled products whose vector lanes run along the contiguous axis of the right-hand
// operand (keys for the scores, the head's channels for the context); each step broadcasts one
// value per row (a query's channel, or a query's probability of one key).

#include "ggml-cpu-ext-attention.h"

#include "ggml-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../ggml-cpu-impl.h"
#include "../simd-mappings.h"
#include "../vec.h"
#include "ext-f32-lanes.h"
#include "ext-item-claims.h"

#if defined(__AVX512F__) || defined(__F16C__)
#include <immintrin.h>
#endif

namespace {

using lanes = ggml_f32_lanes;

// A tile holds MR rows (one broadcast value each per step) by NV vectors of columns: 24 sums,
// four loaded vectors and a broadcast in AVX-512's 32 registers.
constexpr int NV = lanes::n == 8 ? 2 : 4;
constexpr int MR = 6;
constexpr std::int64_t kTileColumns = lanes::n * NV;
constexpr std::int64_t kRowBlock = 4 * MR;  // query rows whose scores wait in the cache together

// row += the mask's half-precision row: the widening is exact, so the vector form adds the same
// values as one element at a time (which the scalar form costs as much as the score products).
void add_f16_row(float* row, const ggml_fp16_t* m, std::int64_t n) {
    std::int64_t k = 0;
#if defined(__AVX512F__)
    for (; k + 16 <= n; k += 16) {
        const __m512 v = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + k)));
        _mm512_storeu_ps(row + k, _mm512_add_ps(_mm512_loadu_ps(row + k), v));
    }
#elif defined(__F16C__) && defined(__AVX__)
    for (; k + 8 <= n; k += 8) {
        const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + k)));
        _mm256_storeu_ps(row + k, _mm256_add_ps(_mm256_loadu_ps(row + k), v));
    }
#endif
    for (; k < n; ++k) row[k] += GGML_CPU_FP16_TO_FP32(m[k]);
}

// c[r * c_row + j] = sum over i < depth of a[r * a_row + i] * b[i * b_row + j], for the
// slice's rows and its `columns` columns; each sum times `scale` when that is not 1.
struct Slice {
    const float* a;
    std::int64_t a_row;
    const float* b;
    std::int64_t b_row;
    float* c;
    std::int64_t c_row;
    std::int64_t depth;
    std::int64_t columns;
    float scale = 1.0f;
};

// Rows r0.. (mr of them) by columns j0.. (count of them, in nv vectors).
template <int mr, int nv, bool whole>
void tile(const Slice& s, std::int64_t r0, std::int64_t j0, std::int64_t count) {
    int m[nv];
    for (int v = 0; v < nv; ++v) {
        m[v] = whole ? lanes::n : static_cast<int>(std::clamp<std::int64_t>(count - v * lanes::n, 0, lanes::n));
    }
    lanes::v acc[mr][nv];
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) acc[r][v] = lanes::zero();
    }
    const float* a = s.a + r0 * s.a_row;
    const float* b = s.b + j0;
    for (std::int64_t i = 0; i < s.depth; ++i) {
        lanes::v bv[nv];
        for (int v = 0; v < nv; ++v) {
            bv[v] = whole ? lanes::load(b + i * s.b_row + v * lanes::n) : lanes::load(b + i * s.b_row + v * lanes::n, m[v]);
        }
        for (int r = 0; r < mr; ++r) {
            const lanes::v av = lanes::bcast(a[r * s.a_row + i]);
            for (int v = 0; v < nv; ++v) acc[r][v] = lanes::fma(av, bv[v], acc[r][v]);
        }
    }
    if (s.scale != 1.0f) {
        const lanes::v scale = lanes::bcast(s.scale);
        for (int r = 0; r < mr; ++r) {
            for (int v = 0; v < nv; ++v) acc[r][v] = lanes::mul(acc[r][v], scale);
        }
    }
    float* c = s.c + r0 * s.c_row + j0;
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) {
            if (whole) {
                lanes::store(c + r * s.c_row + v * lanes::n, acc[r][v]);
            } else {
                lanes::store(c + r * s.c_row + v * lanes::n, acc[r][v], m[v]);
            }
        }
    }
}

// A narrower last column tile loads and sums only the vectors it covers.
template <int mr>
void column_tile(const Slice& s, std::int64_t r0, std::int64_t j0) {
    const std::int64_t count = std::min(kTileColumns, s.columns - j0);
    if (count == kTileColumns) {
        tile<mr, NV, true>(s, r0, j0, count);
        return;
    }
    switch (std::min<std::int64_t>((count + lanes::n - 1) / lanes::n, NV)) {
        case 1: tile<mr, 1, false>(s, r0, j0, count); break;
        case 2: tile<mr, 2, false>(s, r0, j0, count); break;
        case 3: tile<mr, 3, false>(s, r0, j0, count); break;
        default: tile<mr, NV, false>(s, r0, j0, count); break;
    }
}

void row_group(const Slice& s, std::int64_t r0, std::int64_t rows_left, std::int64_t j0) {
    switch (std::min<std::int64_t>(rows_left, MR)) {
        case 1: column_tile<1>(s, r0, j0); break;
        case 2: column_tile<2>(s, r0, j0); break;
        case 3: column_tile<3>(s, r0, j0); break;
        case 4: column_tile<4>(s, r0, j0); break;
        case 5: column_tile<5>(s, r0, j0); break;
        default: column_tile<MR>(s, r0, j0); break;
    }
}

// Rows [r0, r1): each column tile for all the rows in turn, so that its columns of b stay in
// cache while every group of rows reads them.
void rows(const Slice& s, std::int64_t r0, std::int64_t r1) {
    for (std::int64_t j = 0; j < s.columns; j += kTileColumns) {
        for (std::int64_t r = r0; r < r1; r += MR) row_group(s, r, r1 - r, j);
    }
}

// Items (slice, block of rows), claimed by the running shares: an item is computed the same way
// whichever share runs it.
template <typename MakeSlice>
void run_items(ggml_tensor* dst, std::int64_t slices, std::int64_t row_count, int nth, MakeSlice make_slice) {
    const std::int64_t blocks = (row_count + kRowBlock - 1) / kRowBlock;
    ggml_claim_items(dst, slices * blocks, nth, [&](std::int64_t item) {
        const std::int64_t r0 = (item % blocks) * kRowBlock;
        rows(make_slice(item / blocks), r0, std::min(r0 + kRowBlock, row_count));
    });
}

// Slice (h, b) is number b * heads + h.
void scores_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(ith);
    GGML_UNUSED(userdata);
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* kt = dst->src[1];
    const std::int64_t tk = dst->ne[0];
    const std::int64_t tq = dst->ne[1];
    const std::int64_t heads = dst->ne[2];
    const std::int64_t head_dim = kt->ne[1];
    const std::int64_t width = q->ne[0];
    run_items(dst, heads * dst->ne[3], tq, nth, [&](std::int64_t slice) {
        const std::int64_t h = slice % heads;
        const std::int64_t b = slice / heads;
        return Slice{static_cast<const float*>(q->data) + b * tq * width + h * head_dim, width,
                     static_cast<const float*>(kt->data) + slice * tk * head_dim, tk,
                     static_cast<float*>(dst->data) + slice * tq * tk, tk, head_dim, tk};
    });
}

void values_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(ith);
    const ggml_tensor* p = dst->src[0];
    const ggml_tensor* v = dst->src[1];
    const std::int64_t tk = p->ne[0];
    const std::int64_t tq = p->ne[1];
    GGML_UNUSED(userdata);
    const std::int64_t heads = p->ne[2];
    const std::int64_t width = v->ne[0];
    const std::int64_t head_dim = width / heads;
    run_items(dst, heads * p->ne[3], tq, nth, [&](std::int64_t slice) {
        const std::int64_t h = slice % heads;
        const std::int64_t b = slice / heads;
        return Slice{static_cast<const float*>(p->data) + slice * tq * tk, tk,
                     static_cast<const float*>(v->data) + b * tk * width + h * head_dim, width,
                     static_cast<float*>(dst->data) + b * tq * width + h * head_dim, width, tk, head_dim};
    });
}

// The largest of a row's n values, as the library's row maximum finds it: which maximum a
// run of comparisons keeps does not depend on their order, so lanes may take it apart.
float row_max(const float* x, std::int64_t n) {
    constexpr int kChains = 4;
    lanes::v acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = lanes::bcast(-INFINITY);
    std::int64_t i = 0;
    for (; i + kChains * lanes::n <= n; i += kChains * lanes::n) {
        for (int c = 0; c < kChains; ++c) acc[c] = lanes::max(acc[c], lanes::load(x + i + c * lanes::n));
    }
    float kept[kChains * lanes::n];
    for (int c = 0; c < kChains; ++c) lanes::store(kept + c * lanes::n, acc[c]);
    float max = -INFINITY;
    for (const float k : kept) max = MAX(max, k);
    for (; i < n; ++i) max = MAX(max, x[i]);
    return max;
}

// The fused node's scale, after the custom-node record in op_params.
constexpr int kScaleParam = 8;
static_assert(sizeof(ggml_custom_op_params) <= kScaleParam * sizeof(int32_t), "the scale overlaps the record");
static_assert(kScaleParam < kItemClaimParam, "the scale overlaps the item claims");

// Blocks of query rows per work item at most: a worker copies the item's head of the values
// once and reads that copy for every block.
constexpr std::int64_t kBlocksPerItem = 4;

// Blocks per item: up to kBlocksPerItem while the items still number at least 8 per share, so the
// last items claimed are short beside the rest.
std::int64_t blocks_per_item(std::int64_t slices, std::int64_t blocks, int nth) {
    return std::clamp<std::int64_t>(slices * blocks / (8 * static_cast<std::int64_t>(nth)), 1, kBlocksPerItem);
}

// The values of one head, rows of head_dim values apart by v_row, into rows side by side. Read
// in place, each key's row lies a whole projection row from the last; when that stride is a
// multiple of the page size (the DiT's [q k v] rows of 3 x 1024 floats, dense rows of 1024), all
// of a head's rows fall in a small share of the L2's sets and every key is a new page, so with
// many keys the context product waits on memory; the copy is read in order. Measured on the DiT's
// shapes, the copy saved 10 % of the node at 1000 keys and 5 % at 700, and nothing measurable at
// 400, where the rows still stay in the L2 where they are.
constexpr std::int64_t kCopiedKeys = 512;

void pack_head(const float* v, std::int64_t v_row, std::int64_t keys, std::int64_t head_dim, float* out) {
    for (std::int64_t k = 0; k < keys; ++k) {
        std::copy(v + k * v_row, v + k * v_row + head_dim, out + k * head_dim);
    }
}

// The whole attention of a block of query rows: its scores into the worker's own buffer (scaled
// as they leave the registers), each row through the library's softmax steps (mask, maximum,
// exponentials, normalisation), then the context from those probabilities. The scores never
// reach memory outside the cache, and every value is computed as by the three nodes it stands for.
// A work item is a few consecutive blocks of one head, which share the worker's copy of the
// head's values; the copy changes no value, and which blocks share an item changes no chain.
void attention_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(ith);
    GGML_UNUSED(userdata);
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* kt = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const float scale = ggml_get_op_params_f32(dst, kScaleParam);
    const std::int64_t tk = kt->ne[0];
    const std::int64_t head_dim = kt->ne[1];
    const std::int64_t heads = kt->ne[2];
    const std::int64_t tq = q->ne[1];
    const std::int64_t width = q->ne[0];
    const std::int64_t slices = heads * q->ne[2];
    const std::int64_t blocks = (tq + kRowBlock - 1) / kRowBlock;
    const std::int64_t per_item = blocks_per_item(slices, blocks, nth);
    const std::int64_t spans = (blocks + per_item - 1) / per_item;
    // Queries and values may be column slices of a wider product: rows apart by their own stride.
    const std::int64_t q_row = static_cast<std::int64_t>(q->nb[1] / sizeof(float));
    const std::int64_t q_batch = static_cast<std::int64_t>(q->nb[2] / sizeof(float));
    const std::int64_t v_row = static_cast<std::int64_t>(v->nb[1] / sizeof(float));
    const std::int64_t v_batch = static_cast<std::int64_t>(v->nb[2] / sizeof(float));
    // One head's values are already rows side by side when a row holds nothing else.
    const bool copy_values = v_row != head_dim && tk >= kCopiedKeys;

    // Grown once per worker to the longest key count it meets; bounded by the graph's shapes.
    thread_local std::vector<float> probabilities;
    thread_local std::vector<float> head_values;
    if (probabilities.size() < static_cast<std::size_t>(kRowBlock * tk)) {
        probabilities.resize(static_cast<std::size_t>(kRowBlock * tk));
    }
    if (copy_values && head_values.size() < static_cast<std::size_t>(tk * head_dim)) {
        head_values.resize(static_cast<std::size_t>(tk * head_dim));
    }
    float* rows_p = probabilities.data();

    ggml_claim_items(dst, slices * spans, nth, [&](std::int64_t item) {
        const std::int64_t slice = item / spans;
        const std::int64_t h = slice % heads;
        const std::int64_t b = slice / heads;
        const float* values = static_cast<const float*>(v->data) + b * v_batch + h * head_dim;
        std::int64_t values_row = v_row;
        if (copy_values) {
            pack_head(values, v_row, tk, head_dim, head_values.data());
            values = head_values.data();
            values_row = head_dim;
        }
        const std::int64_t first = (item % spans) * per_item * kRowBlock;
        const std::int64_t end = std::min(first + per_item * kRowBlock, tq);
        for (std::int64_t r0 = first; r0 < end; r0 += kRowBlock) {
            const std::int64_t n = std::min(r0 + kRowBlock, end) - r0;
            Slice scores{static_cast<const float*>(q->data) + b * q_batch + r0 * q_row + h * head_dim, q_row,
                         static_cast<const float*>(kt->data) + slice * tk * head_dim, tk, rows_p, tk, head_dim, tk};
            scores.scale = scale;
            rows(scores, 0, n);
            for (std::int64_t r = 0; r < n; ++r) {
                float* row = rows_p + r * tk;
                if (mask != nullptr) {
                    const char* m = static_cast<const char*>(mask->data) + (r0 + r) * mask->nb[1] +
                                    (h % mask->ne[2]) * mask->nb[2] + (b % mask->ne[3]) * mask->nb[3];
                    if (mask->type == GGML_TYPE_F16) {
                        add_f16_row(row, reinterpret_cast<const ggml_fp16_t*>(m), tk);
                    } else {
                        const float* m32 = reinterpret_cast<const float*>(m);
                        for (std::int64_t k = 0; k < tk; ++k) row[k] += m32[k];
                    }
                }
                ggml_float sum = ggml_vec_soft_max_f32(static_cast<int>(tk), row, row, row_max(row, tk));
                sum = 1.0 / sum;
                ggml_vec_scale_f32(static_cast<int>(tk), row, static_cast<float>(sum));
            }
            rows(Slice{rows_p, tk, values, values_row,
                       static_cast<float*>(dst->data) + (b * tq + r0) * width + h * head_dim, width, tk, head_dim},
                 0, n);
        }
    });
}

bool dense_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }

// F32 rows of contiguous values, the rows and batches apart by any stride.
bool f32_rows(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[2] >= t->nb[1] * static_cast<size_t>(t->ne[1]);
}

}  // namespace

ggml_tensor* ggml_cpu_attention_scores(ggml_context* ctx, ggml_tensor* q, ggml_tensor* keys_t) {
    GGML_ASSERT(dense_f32(q) && dense_f32(keys_t));
    GGML_ASSERT(q->ne[0] == keys_t->ne[1] * keys_t->ne[2] && q->ne[2] == keys_t->ne[3] && q->ne[3] == 1);
    ggml_tensor* args[2] = {q, keys_t};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, keys_t->ne[0], q->ne[1], keys_t->ne[2], q->ne[2], args, 2, scores_node,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_cpu_attention_values(ggml_context* ctx, ggml_tensor* p, ggml_tensor* v) {
    GGML_ASSERT(dense_f32(p) && dense_f32(v));
    GGML_ASSERT(v->ne[0] % p->ne[2] == 0 && p->ne[0] == v->ne[1] && p->ne[3] == v->ne[2] && v->ne[3] == 1);
    ggml_tensor* args[2] = {p, v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], p->ne[1], v->ne[2], 1, args, 2, values_node,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_cpu_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* keys_t, ggml_tensor* v,
                                ggml_tensor* mask, float scale) {
    GGML_ASSERT(f32_rows(q) && dense_f32(keys_t) && f32_rows(v));
    GGML_ASSERT(q->ne[0] == keys_t->ne[1] * keys_t->ne[2] && q->ne[2] == keys_t->ne[3] && q->ne[3] == 1);
    GGML_ASSERT(v->ne[0] == q->ne[0] && v->ne[1] == keys_t->ne[0] && v->ne[2] == q->ne[2] && v->ne[3] == 1);
    GGML_ASSERT(mask == nullptr ||
                ((mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32) && mask->nb[0] == ggml_type_size(mask->type) &&
                 mask->ne[0] == keys_t->ne[0] && mask->ne[1] >= q->ne[1] && keys_t->ne[2] % mask->ne[2] == 0 &&
                 q->ne[2] % mask->ne[3] == 0));
    ggml_tensor* args[4] = {q, keys_t, v, mask};
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[1], q->ne[2], 1, args, mask != nullptr ? 4 : 3,
                                       attention_node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_f32(node, kScaleParam, scale);
    ggml_set_name(node, "frame_attention");  // profiles count its products by this name
    return node;
}
