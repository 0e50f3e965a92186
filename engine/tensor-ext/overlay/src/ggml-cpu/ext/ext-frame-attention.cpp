// Attention products on the CPU (ggml-cpu-ext-attention.h).
//
// Register-tiled products of ext-slice-products.h: scores, their softmax and the context.

#include "ggml-cpu-ext-attention.h"

#include "ggml-cpu-ext-libm.h"
#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../ggml-cpu-impl.h"
#include "../simd-mappings.h"
#include "../vec.h"
#include "ext-dense-f32.h"
#include "ext-f32-lanes.h"
#include "ext-item-claims.h"
#include "ext-panel-tile.h"
#include "ext-slice-products.h"
#include "ext-rope-row.h"
#include "ext-transpose-block.h"

#if defined(__AVX512F__) || defined(__F16C__)
#include <immintrin.h>
#endif
#if defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

using lanes = ggml_f32_lanes;

using ggml_slice::accumulate;
using ggml_slice::kTileColumns;
using ggml_slice::MR;
using ggml_slice::NV;
using ggml_slice::rows;
using ggml_slice::Slice;
constexpr std::int64_t kRowBlock = 4 * MR;  // query rows whose scores wait in the cache together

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

// Where a block's scores go: row r's scores at p[r * stride] onwards, scaled as they leave the
// registers, its mask row added (mask_f32 or mask_f16 rows mask_row elements apart, or neither),
// and each row's largest value kept as it is stored, lane by lane in max[r * lanes::n] onwards.
// Which maximum a run of comparisons keeps does not depend on their order, so the lanes may take
// it apart.
struct ScoreRows {
    float* p;
    std::int64_t stride;
    float scale;
    const float* mask_f32;
    const ggml_fp16_t* mask_f16;
    std::int64_t mask_row;
    float* max;
};

// How a block's scores are masked: not at all, or by an F32 or F16 mask.
enum class MaskKind { none, f32, f16 };

#if defined(__ARM_NEON) && defined(__aarch64__)
// A lane vector's half-precision values widened: four at once where the lanes are NEON's, else
// the one value. V is the lanes' vector type, a parameter so that only the form in use compiles.
template <typename V>
V widened_halves(const ggml_fp16_t* m) {
    static_assert(lanes::n == 1 || (lanes::n == 4 && std::is_same_v<V, float32x4_t>), "an arm64 lane form of its own");
    if constexpr (std::is_same_v<V, float32x4_t>) {
        return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(m)));
    } else {
        return GGML_CPU_FP16_TO_FP32(*m);
    }
}

// The first `count` of them, zeros past them: reads none of the rest.
template <typename V>
V widened_halves(const ggml_fp16_t* m, int count) {
    if constexpr (std::is_same_v<V, float32x4_t>) {
        uint16x4_t h = vdup_n_u16(0);
        switch (count) {
            case 4: h = vld1_u16(m); break;
            case 3: h = vld1_lane_u16(m + 2, h, 2); [[fallthrough]];
            case 2: h = vld1_lane_u16(m + 1, h, 1); [[fallthrough]];
            case 1: h = vld1_lane_u16(m, h, 0); break;
            default: break;
        }
        return vcvt_f32_f16(vreinterpret_f16_u16(h));
    } else {
        return count > 0 ? GGML_CPU_FP16_TO_FP32(*m) : 0.0f;
    }
}
#endif

// The mask's whole vector at element k of a row: half precision widens exactly, so the sum is
// the one the library's softmax forms.
template <MaskKind kind>
lanes::v mask_lanes(const void* row, std::int64_t k) {
    if constexpr (kind == MaskKind::f32) {
        return lanes::load(static_cast<const float*>(row) + k);
    } else {
        const ggml_fp16_t* m = static_cast<const ggml_fp16_t*>(row) + k;
#if defined(__AVX512F__)
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)));
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m)));
#elif defined(__AVX2__) && defined(__FMA__)
        float wide[lanes::n];
        for (int i = 0; i < lanes::n; ++i) wide[i] = GGML_CPU_FP16_TO_FP32(m[i]);
        return lanes::load(wide);
#elif defined(__ARM_NEON) && defined(__aarch64__)
        return widened_halves<lanes::v>(m);
#else
        return GGML_CPU_FP16_TO_FP32(*m);
#endif
    }
}

// The mask's first m values at element k of a row, zeros past them: reads none of the rest, so a
// mask's last row may end a mapping. A tile's last, partial vector of keys takes them.
template <MaskKind kind>
lanes::v mask_lanes(const void* row, std::int64_t k, int m) {
    if constexpr (kind == MaskKind::f32) {
        return lanes::load(static_cast<const float*>(row) + k, m);
    } else {
        const ggml_fp16_t* h = static_cast<const ggml_fp16_t*>(row) + k;
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(lanes::mask(m), h));
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__) && !defined(__AVX512F__)
        // pairs of halves as 32-bit lanes, an odd last half on its own
        __m128i halves = _mm_maskload_epi32(reinterpret_cast<const int*>(h),
                                            _mm_cmpgt_epi32(_mm_set1_epi32(m / 2), _mm_setr_epi32(0, 1, 2, 3)));
        if (m % 2 != 0) {
            const __m128i at = _mm_cmpeq_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<short>(m - 1)));
            halves = _mm_or_si128(halves, _mm_and_si128(at, _mm_set1_epi16(static_cast<short>(h[m - 1]))));
        }
        return _mm256_cvtph_ps(halves);
#elif defined(__ARM_NEON) && defined(__aarch64__)
        return widened_halves<lanes::v>(h, m);
#else
        float wide[lanes::n] = {};
        for (int i = 0; i < m; ++i) wide[i] = GGML_CPU_FP16_TO_FP32(h[i]);
        return lanes::load(wide);
#endif
    }
}

// A column tile's keys: each channel's values of the tile's keys at b + channel * b_row.
struct TileKeys {
    const float* b;
    std::int64_t b_row;
};

#if defined(__AVX512F__)
// The head dimension whose whole tiles of scores go through unrolled_accumulate (on NEON
// accumulate already takes four steps to an iteration).
constexpr std::int64_t kUnrolledDepth = 64;
#endif

// accumulate's sums of a tile of whole vectors over a depth known when compiled, eight steps to an
// iteration: the same chains. A tile of scores over a head's 64 channels is a loop of some 800
// cycles, whose ends cost more beside it than beside the context's 400 steps: alone in the cache,
// at the flow estimator's strides, such tiles ran at 197 GFLOP/s with the loop and 214 with eight
// steps to an iteration (all 64 unrolled: no faster, and eight times the code); in the attention
// at 400 and 800 frames, about 1 % of the node.
template <int mr, int nv, int depth>
inline __attribute__((always_inline)) void unrolled_accumulate(const float* a, std::int64_t a_row, const float* b,
                                                               std::int64_t b_row, lanes::v (&acc)[mr][nv]) {
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) acc[r][v] = lanes::zero();
    }
#pragma GCC unroll 8
    for (int i = 0; i < depth; ++i) {
        lanes::v bv[nv];
        for (int v = 0; v < nv; ++v) bv[v] = lanes::load(b + i * b_row + v * lanes::n);
        for (int r = 0; r < mr; ++r) {
            const lanes::v av = lanes::bcast(a[r * a_row + i]);
            for (int v = 0; v < nv; ++v) acc[r][v] = lanes::fma(av, bv[v], acc[r][v]);
        }
    }
}

// Scores of rows r0.. (mr of them) by keys j0.. (count of them, in nv vectors, read from `keys`):
// the chains over the head's channels (`depth` of them when not 0, else the slice's), then scale,
// mask and maximum as ScoreRows says. The sums stay in registers only while every loop over them is
// unrolled, and the stores through float pointers must not make the compiler read ScoreRows again:
// hence the copies into locals.
template <int mr, int nv, bool whole, MaskKind kind, int depth = 0>
void score_tile(const Slice& s, const ScoreRows& o, std::int64_t r0, std::int64_t j0, std::int64_t count,
                TileKeys keys) {
    const int last = whole ? lanes::n : static_cast<int>(count - (nv - 1) * lanes::n);
    lanes::v acc[mr][nv];
    if constexpr (depth > 0) {
        static_assert(whole, "a partial tile takes the loop");
        unrolled_accumulate<mr, nv, depth>(s.a + r0 * s.a_row, s.a_row, keys.b, keys.b_row, acc);
    } else {
        accumulate<mr, nv, whole>(s.a + r0 * s.a_row, s.a_row, keys.b, keys.b_row, s.depth, last, acc);
    }
    const lanes::v scale = lanes::bcast(o.scale);
    float* const p = o.p + r0 * o.stride + j0;
    const std::int64_t stride = o.stride;
    float* const max = o.max + r0 * lanes::n;
    const std::size_t mask_row = static_cast<std::size_t>(o.mask_row) *
                                 (kind == MaskKind::f16 ? sizeof(ggml_fp16_t) : sizeof(float));
    const char* const mask = kind == MaskKind::f32   ? reinterpret_cast<const char*>(o.mask_f32 + r0 * o.mask_row + j0)
                             : kind == MaskKind::f16 ? reinterpret_cast<const char*>(o.mask_f16 + r0 * o.mask_row + j0)
                                                     : nullptr;
#pragma GCC unroll 16
    for (int r = 0; r < mr; ++r) {
        lanes::v row_max = lanes::load(max + r * lanes::n);
#pragma GCC unroll 8
        for (int v = 0; v < nv; ++v) {
            lanes::v x = lanes::mul(acc[r][v], scale);
            if (whole || v < nv - 1) {
                if constexpr (kind != MaskKind::none) x = lanes::add(x, mask_lanes<kind>(mask + r * mask_row, v * lanes::n));
                lanes::store(p + r * stride + v * lanes::n, x);
                row_max = lanes::max(row_max, x);
            } else {
                // the last, partial vector: its unused lanes count towards no maximum
                if constexpr (kind != MaskKind::none) x = lanes::add(x, mask_lanes<kind>(mask + r * mask_row, v * lanes::n, last));
                lanes::store(p + r * stride + v * lanes::n, x, last);
                row_max = lanes::max(row_max, x, last);
            }
        }
        lanes::store(max + r * lanes::n, row_max);
    }
}

template <int mr, MaskKind kind>
void score_column_tile(const Slice& s, const ScoreRows& o, std::int64_t r0, std::int64_t j0, TileKeys keys) {
    const std::int64_t count = std::min(kTileColumns, s.columns - j0);
    if (count % lanes::n == 0) {
        // whole vectors: none of them masked
        switch (count / lanes::n) {
            case 1: score_tile<mr, 1, true, kind>(s, o, r0, j0, count, keys); break;
            case 2: score_tile<mr, 2, true, kind>(s, o, r0, j0, count, keys); break;
            case 3: score_tile<mr, 3, true, kind>(s, o, r0, j0, count, keys); break;
            default:
#if defined(__AVX512F__)
                if constexpr (mr == MR) {
                    if (s.depth == kUnrolledDepth) {
                        score_tile<MR, NV, true, kind, kUnrolledDepth>(s, o, r0, j0, count, keys);
                        break;
                    }
                }
#endif
                score_tile<mr, NV, true, kind>(s, o, r0, j0, count, keys);
                break;
        }
        return;
    }
    switch (std::min<std::int64_t>((count + lanes::n - 1) / lanes::n, NV)) {
        case 1: score_tile<mr, 1, false, kind>(s, o, r0, j0, count, keys); break;
        case 2: score_tile<mr, 2, false, kind>(s, o, r0, j0, count, keys); break;
        case 3: score_tile<mr, 3, false, kind>(s, o, r0, j0, count, keys); break;
        default: score_tile<mr, NV, false, kind>(s, o, r0, j0, count, keys); break;
    }
}

// The line holding *p into the cache. As an asm statement: the compiler dropped the builtin's
// hint from these loops.
inline void prefetch_line(const char* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*p));
#elif defined(__aarch64__)
    asm volatile("prfm pldl1keep, %0" : : "Q"(*p));
#else
    __builtin_prefetch(p);
#endif
}

// Every line of the bytes [p, p + bytes) into the cache, the last byte's line included.
inline void prefetch_bytes(const void* p, std::size_t bytes) {
    const char* at = static_cast<const char*>(p);
    for (std::size_t offset = 0; offset < bytes + 63; offset += 64) prefetch_line(at + std::min(offset, bytes - 1));
}

inline void prefetch_floats(const float* p, std::int64_t n) {
    prefetch_bytes(p, static_cast<std::size_t>(n) * sizeof(float));
}

// Asks for the mask's values of rows [0, n) and keys [j0, j0 + kTileColumns) ahead of their use.
// A per-head mask is read once, a few lines per row of every tile, one row after another: no
// stream the hardware follows, so each tile waited on memory in its last steps.
template <MaskKind kind>
void prefetch_mask(const ScoreRows& o, std::int64_t n, std::int64_t j0, std::int64_t columns) {
    if constexpr (kind != MaskKind::none) {
        if (j0 >= columns) return;
        using E = std::conditional_t<kind == MaskKind::f16, ggml_fp16_t, float>;
        const E* base = kind == MaskKind::f16 ? reinterpret_cast<const E*>(o.mask_f16) : reinterpret_cast<const E*>(o.mask_f32);
        const std::size_t bytes = static_cast<std::size_t>(std::min(kTileColumns, columns - j0)) * sizeof(E);
        for (std::int64_t r = 0; r < n; ++r) prefetch_bytes(base + r * o.mask_row + j0, bytes);
    }
}

#if defined(__AVX512F__) || (defined(__ARM_NEON) && defined(__aarch64__))
// Rows of a block in tiles of kTallRows by the last column tile's keys where those are one vector
// or less. A tile of MR rows by one vector is only MR chains, fewer than the multiply-adds in
// flight need (each waits on its row's last), so it ran at two thirds of the whole tiles' rate;
// kTallRows rows are as many chains as a whole tile's rows by two vectors. NEON's four pipes four
// steps deep want 16 chains, so the same shape serves there. Returns the rows done, the rows past
// the last whole group of kTallRows left to the tiles of MR rows.
constexpr int kTallRows = 2 * MR;

template <MaskKind kind>
std::int64_t tall_tail_rows(const Slice& s, const ScoreRows& o, std::int64_t n, std::int64_t j0, TileKeys keys) {
    const std::int64_t count = s.columns - j0;
    std::int64_t r = 0;
    for (; r + kTallRows <= n; r += kTallRows) {
        if (count == lanes::n) {
            score_tile<kTallRows, 1, true, kind>(s, o, r, j0, count, keys);
        } else {
            score_tile<kTallRows, 1, false, kind>(s, o, r, j0, count, keys);
        }
    }
    return r;
}
#endif

// Where a block's scores read the head's keys: rows of every key (the slice's b, b_row apart) or
// panels of a column tile's keys, as pack_keys lays them.
template <MaskKind kind>
void score_tiles(const Slice& s, const ScoreRows& o, std::int64_t n, bool key_panels) {
    prefetch_mask<kind>(o, n, 0, s.columns);
    for (std::int64_t j = 0; j < s.columns; j += kTileColumns) {
        prefetch_mask<kind>(o, n, j + kTileColumns, s.columns);
        const TileKeys keys = key_panels ? TileKeys{s.b + j * s.depth, std::min(kTileColumns, s.columns - j)}
                                         : TileKeys{s.b + j, s.b_row};
        std::int64_t r = 0;
#if defined(__AVX512F__) || (defined(__ARM_NEON) && defined(__aarch64__))
        if (s.columns - j <= lanes::n) r = tall_tail_rows<kind>(s, o, n, j, keys);
#endif
        for (; r < n; r += MR) {
            switch (std::min<std::int64_t>(n - r, MR)) {
                case 1: score_column_tile<1, kind>(s, o, r, j, keys); break;
                case 2: score_column_tile<2, kind>(s, o, r, j, keys); break;
                case 3: score_column_tile<3, kind>(s, o, r, j, keys); break;
                case 4: score_column_tile<4, kind>(s, o, r, j, keys); break;
                case 5: score_column_tile<5, kind>(s, o, r, j, keys); break;
                default: score_column_tile<MR, kind>(s, o, r, j, keys); break;
            }
        }
    }
}

// The scores of rows [0, n) of a block, column tile by column tile as rows() goes, and each
// row's largest value in max_out[r].
void score_rows(const Slice& s, const ScoreRows& o, std::int64_t n, bool key_panels, float* max_out) {
    for (std::int64_t r = 0; r < n; ++r) lanes::store(o.max + r * lanes::n, lanes::bcast(-INFINITY));
    if (o.mask_f32 != nullptr) {
        score_tiles<MaskKind::f32>(s, o, n, key_panels);
    } else if (o.mask_f16 != nullptr) {
        score_tiles<MaskKind::f16>(s, o, n, key_panels);
    } else {
        score_tiles<MaskKind::none>(s, o, n, key_panels);
    }
    for (std::int64_t r = 0; r < n; ++r) {
        float max = -INFINITY;
        for (int k = 0; k < lanes::n; ++k) max = MAX(max, o.max[r * lanes::n + k]);
        max_out[r] = max;
    }
}

// The softmax four rows at a time where the build's lanes have a form of the library's own steps:
// the library's AVX-512 steps (GCC), its AVX2 ones (no AVX-512 at all) or its NEON ones (arm64
// without SVE, whose steps the library takes instead); the steps' vectors hold
// GGML_EXT_SOFTMAX_LANES floats.
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__GNUC__) && !defined(__clang__)
#define GGML_EXT_SOFTMAX_ROWS 1
#define GGML_EXT_SOFTMAX_LANES 16
#elif defined(__AVX2__) && defined(__FMA__) && !defined(__AVX512F__)
#define GGML_EXT_SOFTMAX_ROWS 1
#define GGML_EXT_SOFTMAX_LANES 8
#elif defined(__ARM_NEON) && defined(__aarch64__) && !defined(__ARM_FEATURE_SVE)
#define GGML_EXT_SOFTMAX_ROWS 1
#define GGML_EXT_SOFTMAX_LANES 4
#endif

#if defined(GGML_EXT_SOFTMAX_ROWS)
// Of g rows (up to four) from column i to n (fewer than a vector), each value's exponential by the
// C library's expf, computed in lanes by ggml_cpu_vec_expf (all the rows' at once), stored in
// place and added to its row's sums[r] one by one, as ggml_vec_soft_max_f32 ends a row.
template <int g>
void exp_tail(float* p, std::int64_t stride, std::int64_t i, std::int64_t n, const float* max, double* sums) {
    const std::int64_t tail = n - i;
    if (tail <= 0) return;
    float shifted[4 * GGML_EXT_SOFTMAX_LANES];
    for (int r = 0; r < g; ++r) {
        for (std::int64_t k = 0; k < tail; ++k) shifted[r * tail + k] = p[r * stride + i + k] - max[r];
    }
    ggml_cpu_vec_expf(g * tail, shifted, shifted);
    for (std::int64_t k = 0; k < tail; ++k) {
        for (int r = 0; r < g; ++r) {
            p[r * stride + i + k] = shifted[r * tail + k];
            sums[r] += static_cast<ggml_float>(shifted[r * tail + k]);
        }
    }
}
#endif

#if defined(GGML_EXT_SOFTMAX_ROWS)
// Each of g rows of n probabilities times the inverse of its row's sum, value by value (a
// product per value, the same in any lane width).
template <int g>
void scale_rows(float* p, std::int64_t stride, std::int64_t n, const double* sums) {
    for (int r = 0; r < g; ++r) {
        const lanes::v scale = lanes::bcast(static_cast<float>(1.0 / sums[r]));
        float* row = p + r * stride;
        std::int64_t k = 0;
        for (; k + lanes::n <= n; k += lanes::n) lanes::store(row + k, lanes::mul(lanes::load(row + k), scale));
        if (k < n) {
            const int last = static_cast<int>(n - k);
            lanes::store(row + k, lanes::mul(lanes::load(row + k, last), scale), last);
        }
    }
}
#endif

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__GNUC__) && !defined(__clang__)
// Sixteen vectors' sums, each by _mm512_reduce_add_ps's own tree (lanes i and i + 8, then i and
// i + 4, i and i + 2, i and i + 1), side by side: vector 4c + b's sum in lane 4b + c. In two
// steps: row_quarters folds one row's four vectors (4r .. 4r + 3) as far as they go alone, and
// reduce_quarters finishes the four rows' together.

// Vectors 4r .. 4r + 3's first two steps: each one's four partial sums in a 128-bit block, block b
// vector 4r + b's.
inline __attribute__((always_inline)) __m512 row_quarters(__m512 e0, __m512 e1, __m512 e2, __m512 e3) {
    // vectors 0 and 1, 2 and 3: lanes i + (i + 8), the first's in lanes 0-7
    const __m512 low = _mm512_add_ps(_mm512_shuffle_f32x4(e0, e1, 0xEE), _mm512_shuffle_f32x4(e0, e1, 0x44));
    const __m512 high = _mm512_add_ps(_mm512_shuffle_f32x4(e2, e3, 0xEE), _mm512_shuffle_f32x4(e2, e3, 0x44));
    return _mm512_add_ps(_mm512_shuffle_f32x4(low, high, 0xDD), _mm512_shuffle_f32x4(low, high, 0x88));
}

// The last two steps over the four rows' quarters.
inline __attribute__((always_inline)) __m512 reduce_quarters(const __m512 (&quarters)[4]) {
    // in block b, lanes 0-1 vector 8p + b's two partial sums, lanes 2-3 vector 8p + 4 + b's
    __m512 pairs[2];
    for (int p = 0; p < 2; ++p) {
        pairs[p] = _mm512_add_ps(_mm512_shuffle_ps(quarters[2 * p], quarters[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm512_shuffle_ps(quarters[2 * p], quarters[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    }
    return _mm512_add_ps(_mm512_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// The exponentials of `whole` vectors (up to four) of each of the g rows at column i, stored in
// place, and each vector's sum added to its row's double sum in order (lane r of sum for row r).
// Vectors past those hold zero, and so do the quarters of rows past g (their tree adds +0 to +0):
// their sums add +0, which leaves a row's sum as it is. A row's vectors are folded as soon as they
// are made, so that the sixteen never wait in memory (the unrolled loop over all of them kept them
// on the stack) and every step is unrolled.
template <int g, int whole>
inline __attribute__((always_inline)) void exp_chunk(float* p, std::int64_t stride, std::int64_t i,
                                                     const __m512 (&m)[g], __m256d& sum) {
    __m512 quarters[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        if (r >= g) {
            quarters[r] = _mm512_setzero_ps();
            continue;
        }
        __m512 e[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            if (k < whole) {
                float* at = p + r * stride + i + 16 * k;
                e[k] = ggml_v_expf(_mm512_sub_ps(_mm512_loadu_ps(at), m[r]));
                _mm512_storeu_ps(at, e[k]);
            } else {
                e[k] = _mm512_setzero_ps();
            }
        }
        quarters[r] = row_quarters(e[0], e[1], e[2], e[3]);
    }
    const __m512 s = reduce_quarters(quarters);
    const __m512d first = _mm512_cvtps_pd(_mm512_castps512_ps256(s));
    const __m512d second = _mm512_cvtps_pd(_mm512_extractf32x8_ps(s, 1));
    sum = _mm256_add_pd(sum, _mm512_castpd512_pd256(first));
    sum = _mm256_add_pd(sum, _mm512_extractf64x4_pd(first, 1));
    sum = _mm256_add_pd(sum, _mm512_castpd512_pd256(second));
    sum = _mm256_add_pd(sum, _mm512_extractf64x4_pd(second, 1));
}

// ggml_vec_soft_max_f32 and the scaling by the inverse of its sum, on g rows (up to four) of n
// values each, value for value as this build compiles them: each vector's exponentials by the
// library's lanes, their sum by the same tree, added to the row's double sum in the same order;
// the elements past the last whole vector by the C library's expf, computed in lanes by
// ggml_cpu_vec_expf (all the rows' at once), added one by one. The rows go side by side so that
// sixteen vectors share one horizontal sum and the rows' chains of double sums overlap.
template <int g>
void softmax_rows(float* p, std::int64_t stride, std::int64_t n, const float* max) {
    __m512 m[g];
    for (int r = 0; r < g; ++r) m[r] = _mm512_set1_ps(max[r]);
    __m256d sum = _mm256_setzero_pd();
    std::int64_t i = 0;
    for (; i + 64 <= n; i += 64) exp_chunk<g, 4>(p, stride, i, m, sum);
    switch ((n - i) / 16) {
        case 1: exp_chunk<g, 1>(p, stride, i, m, sum); break;
        case 2: exp_chunk<g, 2>(p, stride, i, m, sum); break;
        case 3: exp_chunk<g, 3>(p, stride, i, m, sum); break;
        default: break;
    }
    i += (n - i) / 16 * 16;
    alignas(32) double sums[4];
    _mm256_store_pd(sums, sum);
    exp_tail<g>(p, stride, i, n, max, sums);
    scale_rows<g>(p, stride, n, sums);
}

#elif defined(__AVX2__) && defined(__FMA__) && !defined(__AVX512F__)
// Four vectors' sums, each by ggml_vec_soft_max_f32's AVX2 tree (lanes i and i + 4, then i and
// i + 2, then i and i + 1), side by side: vector r's sum in lane r.
inline __attribute__((always_inline)) __m128 reduce_add_4(const __m256 (&e)[4]) {
    // vectors 0 and 1, 2 and 3: each one's lanes i + (i + 4) in a 128-bit half
    const __m256 ab = _mm256_add_ps(_mm256_permute2f128_ps(e[0], e[1], 0x20), _mm256_permute2f128_ps(e[0], e[1], 0x31));
    const __m256 cd = _mm256_add_ps(_mm256_permute2f128_ps(e[2], e[3], 0x20), _mm256_permute2f128_ps(e[2], e[3], 0x31));
    // lanes i + (i + 2): vectors 0 and 2 in the low half, 1 and 3 in the high, two lanes each
    const __m256 pairs = _mm256_add_ps(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 2, 3, 2)));
    // lane 0 + lane 1: vectors 0 and 2 in lanes 0-1, 1 and 3 in lanes 4-5
    const __m256 sums = _mm256_add_ps(_mm256_shuffle_ps(pairs, pairs, _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm256_shuffle_ps(pairs, pairs, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128 low = _mm256_castps256_ps128(sums);  // 0, 2
    const __m128 high = _mm256_extractf128_ps(sums, 1);  // 1, 3
    return _mm_unpacklo_ps(low, high);
}

// ggml_vec_soft_max_f32 and the scaling by the inverse of its sum, on g rows (up to four) of n
// values each, value for value as this build compiles them: each vector's exponentials by the
// library's lanes, their sum by the same tree, added to the row's double sum in the same order;
// the values past the last whole vector by the C library's expf, computed in lanes by
// ggml_cpu_vec_expf (all the rows' at once), added one by one. The rows go side by side so that
// four vectors share one horizontal sum and the rows' chains of double sums overlap. Rows past g
// hold zero: their sums add +0 to a lane no row reads.
//
// A stretch of columns at a time, the exponentials first and then their sums, read back from the
// cache: with each vector's sum right after its exponentials, the chain from a score to its row's
// sum was longer than the scheduler's window reaches, and the pass ran at three quarters of the
// rate of the two apart.
template <int g>
void softmax_rows(float* p, std::int64_t stride, std::int64_t n, const float* max) {
    constexpr std::int64_t kStretch = 256;  // columns: four rows of them stay in the L1
    __m256 m[g];
    for (int r = 0; r < g; ++r) m[r] = _mm256_set1_ps(max[r]);
    __m256d sum = _mm256_setzero_pd();
    const std::int64_t whole = n / 8 * 8;
    for (std::int64_t i0 = 0; i0 < whole; i0 += kStretch) {
        const std::int64_t i1 = std::min(i0 + kStretch, whole);
        for (int r = 0; r < g; ++r) {
            float* row = p + r * stride;
            for (std::int64_t i = i0; i < i1; i += 8) {
                _mm256_storeu_ps(row + i, ggml_v_expf(_mm256_sub_ps(_mm256_loadu_ps(row + i), m[r])));
            }
        }
        for (std::int64_t i = i0; i < i1; i += 8) {
            __m256 e[4];
            for (int r = 0; r < 4; ++r) e[r] = r < g ? _mm256_loadu_ps(p + r * stride + i) : _mm256_setzero_ps();
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(reduce_add_4(e)));
        }
    }
    alignas(32) double sums[4];
    _mm256_store_pd(sums, sum);
    exp_tail<g>(p, stride, whole, n, max, sums);
    scale_rows<g>(p, stride, n, sums);
}

#elif defined(__ARM_NEON) && defined(__aarch64__) && !defined(__ARM_FEATURE_SVE)
// ggml_vec_soft_max_f32 and the scaling by the inverse of its sum, on g rows (up to four) of n
// values each, value for value as this build compiles them: each vector's exponentials by the
// library's lanes, their sum by vaddvq_f32's tree (lanes 0 and 1, 2 and 3, then the two pairs),
// added to the row's double sum in the same order; the values past the last whole vector by the C
// library's expf, computed in lanes by ggml_cpu_vec_expf (all the rows' at once), added one by
// one. The rows go side by side so that four vectors share the pairwise additions of one tree
// (row r's sum in lane r) and the rows' chains of double sums overlap. Rows past g hold zero:
// their sums add +0 to a lane no row reads.
template <int g>
void softmax_rows(float* p, std::int64_t stride, std::int64_t n, const float* max) {
    float32x4_t m[g];
    for (int r = 0; r < g; ++r) m[r] = vdupq_n_f32(max[r]);
    float64x2_t sum_low = vdupq_n_f64(0.0);   // rows 0 and 1
    float64x2_t sum_high = vdupq_n_f64(0.0);  // rows 2 and 3
    const std::int64_t whole = n / 4 * 4;
    for (std::int64_t i = 0; i < whole; i += 4) {
        float32x4_t e[4];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            if (r < g) {
                float* at = p + r * stride + i;
                e[r] = ggml_v_expf(vsubq_f32(vld1q_f32(at), m[r]));
                vst1q_f32(at, e[r]);
            } else {
                e[r] = vdupq_n_f32(0.0f);
            }
        }
        const float32x4_t s = vpaddq_f32(vpaddq_f32(e[0], e[1]), vpaddq_f32(e[2], e[3]));
        sum_low = vaddq_f64(sum_low, vcvt_f64_f32(vget_low_f32(s)));
        sum_high = vaddq_f64(sum_high, vcvt_high_f64_f32(s));
    }
    double sums[4];
    vst1q_f64(sums, sum_low);
    vst1q_f64(sums + 2, sum_high);
    exp_tail<g>(p, stride, whole, n, max, sums);
    scale_rows<g>(p, stride, n, sums);
}
#endif

#if defined(GGML_EXT_SOFTMAX_ROWS)
// Rows [0, n) of a block, rows `stride` apart, each of `count` scores turned into probabilities
// with its largest score max[r]: four rows at a time.
void probabilities(float* p, std::int64_t stride, std::int64_t n, std::int64_t count, const float* max) {
    std::int64_t r = 0;
    for (; r + 4 <= n; r += 4) softmax_rows<4>(p + r * stride, stride, count, max + r);
    switch (n - r) {
        case 1: softmax_rows<1>(p + r * stride, stride, count, max + r); break;
        case 2: softmax_rows<2>(p + r * stride, stride, count, max + r); break;
        case 3: softmax_rows<3>(p + r * stride, stride, count, max + r); break;
        default: break;
    }
}
#else
// ggml_vec_soft_max_f32 and the scaling by the inverse of its sum, row by row.
void probabilities(float* p, std::int64_t stride, std::int64_t n, std::int64_t count, const float* max) {
    for (std::int64_t r = 0; r < n; ++r) {
        float* row = p + r * stride;
        const ggml_float sum = 1.0 / ggml_vec_soft_max_f32(static_cast<int>(count), row, row, max[r]);
        ggml_vec_scale_f32(static_cast<int>(count), row, static_cast<float>(sum));
    }
}
#endif

// The fused node's scale, after the custom-node record in op_params.
constexpr int kScaleParam = 8;
static_assert(sizeof(ggml_custom_op_params) <= kScaleParam * sizeof(int32_t), "the scale overlaps the record");
static_assert(kScaleParam < kItemClaimParam, "the scale overlaps the item claims");

std::atomic<std::uint64_t> home_shares_run{0};

// NEON's tiles are AVX2's: 16 columns (four vectors of four, two of eight), at about the same
// multiply-adds per cycle on the target cores (four pipes of four lanes, two of eight). The
// choices below measured on AVX2 are taken for both.
constexpr bool kSixteenColumnTiles = kTileColumns == 16;

// On AVX2 the items of the attention nodes are short where the keys are many: the threads' homes
// (ggml_claim_home_items) keep a run of consecutive items of a few heads on one worker, which
// copies (or prepares) each head's keys and values once for all of them, and the items the homes
// give up at a node's end are the last ones. Four blocks of 1100 keys take about 0.4 ms, up to
// which the other shares waited for the last item of a node. The attention of heads takes one
// block per item; the attention node up to kItemKeys keys' worth of blocks (four blocks of 400
// keys, as before).
constexpr bool kBlockItems = kSixteenColumnTiles;
constexpr std::int64_t kItemKeys = 1600;

// Blocks of query rows per work item at most: a worker copies the item's head of the values
// once and reads that copy for every block.
constexpr std::int64_t kBlocksPerItem = 4;

// Blocks per item: one where no item copies its head's keys or values (`copies` false), else up to
// kBlocksPerItem while the items still number at least 8 per share, so the last items claimed are
// short beside the rest. Without copies a block costs the same in any item: a home runs its items
// in order anyway, and the ones it gives up cost the thread that takes them nothing more, so the
// shares end within a block of each other. With items of four blocks (about 60 us at 400 keys on
// AVX-512) the other seven shares of an 8-thread flow step waited 80 us on average at the end of
// each attention node, past their spin and asleep.
std::int64_t blocks_per_item(std::int64_t slices, std::int64_t blocks, std::int64_t keys, int nth, bool copies) {
    if (!copies) return 1;
    const std::int64_t most =
        kBlockItems ? std::clamp<std::int64_t>(kItemKeys / std::max<std::int64_t>(keys, 1), 1, kBlocksPerItem)
                    : kBlocksPerItem;
    return std::clamp<std::int64_t>(slices * blocks / (8 * static_cast<std::int64_t>(nth)), 1, most);
}

// The values of one head, rows of head_dim values apart by v_row, into rows side by side. Read
// in place, each key's row lies a whole projection row from the last; when that stride is a
// multiple of the page size (the DiT's [q k v] rows of 3 x 1024 floats, dense rows of 1024), all
// of a head's rows fall in a small share of the L2's sets and every key is a new page, so with
// many keys the context product waits on memory; the copy is read in order. Measured on the DiT's
// shapes, the copy saved 10 % of the node at 1000 keys and 5 % at 700, and nothing measurable at
// 400, where the rows still stay in the L2 where they are. An AVX2 tile reads half a vector's
// columns per row, so a head's 64 columns take it over the keys twice as often: there the copy
// saved 4 % of the flow estimator's node at 400 keys (rows of 1536 floats, a 32-set share of the
// L2 holding 256 of them).
#if defined(__AVX512F__)
constexpr std::int64_t kCopiedKeys = 512;
#else
constexpr std::int64_t kCopiedKeys = 256;
#endif

// On AVX2 a copied head's values go in panels of a column tile's width, panel after panel, each
// its keys' rows side by side: a tile's 16 columns are a quarter of a row of 64, and read in place
// those rows (256 bytes apart) fall in a quarter of the L1's sets, so each group of query rows
// fetched the tile's keys from the L2 again; a panel is read in order.
constexpr bool kValuePanels = kSixteenColumnTiles;

// One head's part of a product row plus the bias's same part, as the library's add forms it.
void biased(const float* row, const float* bias, std::int64_t dims, float* out) {
    if (bias == nullptr) {
        std::copy(row, row + dims, out);
        return;
    }
    for (std::int64_t i = 0; i < dims; ++i) out[i] = row[i] + bias[i];
}

// Key k's values (head_dim of them at `row`, plus `bias` when given) into a copy of a head's
// values for `keys` keys at `out`: a row of head_dim, or a row of each panel.
void put_values(const float* row, const float* bias, std::int64_t head_dim, std::int64_t k, std::int64_t keys,
                float* out) {
    if (!kValuePanels) {
        biased(row, bias, head_dim, out + k * head_dim);
        return;
    }
    for (std::int64_t j0 = 0; j0 < head_dim; j0 += kTileColumns) {
        const std::int64_t w = std::min(kTileColumns, head_dim - j0);
        float* to = out + j0 * keys + k * w;
        if (bias == nullptr && w == kTileColumns) {
            // by vectors: a library call per 64 bytes cost more than the copy
            for (std::int64_t c = 0; c < kTileColumns; c += lanes::n) lanes::store(to + c, lanes::load(row + j0 + c));
        } else {
            biased(row + j0, bias != nullptr ? bias + j0 : nullptr, w, to);
        }
    }
}

// Rows of a product asked for ahead of their use where each row lies a whole product row from the
// last: a stream the hardware does not follow.
constexpr std::int64_t kRowsAhead = 8;

void pack_head(const float* v, std::int64_t v_row, std::int64_t keys, std::int64_t head_dim, float* out) {
    for (std::int64_t k = 0; k < keys; ++k) {
        if (k + kRowsAhead < keys) prefetch_floats(v + (k + kRowsAhead) * v_row, head_dim);
        put_values(v + k * v_row, nullptr, head_dim, k, keys, out);
    }
}

// A head's values as the context product reads them: rows `row` floats apart, or in pack_head's
// panels.
struct HeadValues {
    const float* data;
    std::int64_t row;
    bool panels;
};

// On AVX2 the scores read a head's keys in panels too: a column tile's keys, each channel's 16
// values side by side, panel after panel, the last as wide as its keys. Read in place, each step
// of a tile loads a line a whole row of keys from the last, 64 lines no stream the hardware
// follows, and at 1100 keys the score tiles ran at 70 % of the context tiles' rate.
constexpr bool kKeyPanels = kSixteenColumnTiles;

// The transposed keys of one head (depth rows of `keys` values, key_row apart) into panels.
void pack_keys(const float* keys_t, std::int64_t key_row, std::int64_t keys, std::int64_t depth, float* out) {
    const std::int64_t whole = keys / kTileColumns * kTileColumns;
    for (std::int64_t d = 0; d < depth; ++d) {
        const float* row = keys_t + d * key_row;
        for (std::int64_t j0 = 0; j0 < whole; j0 += kTileColumns) {
            float* to = out + j0 * depth + d * kTileColumns;
            for (std::int64_t c = 0; c < kTileColumns; c += lanes::n) lanes::store(to + c, lanes::load(row + j0 + c));
        }
        std::copy(row + whole, row + keys, out + whole * depth + d * (keys - whole));
    }
}

// The attention of a block of n query rows once the scores' operands are set (the keys as rows of
// the slice's b, or in pack_keys' panels): scores as `o` says, each row's softmax, then the
// context from the head's values into rows of `out` out_row apart, column tile by column tile as
// rows() goes.
void attend(const Slice& scores, bool key_panels, const ScoreRows& o, std::int64_t n, const HeadValues& values,
            float* out, std::int64_t out_row) {
    float row_max[kRowBlock];
    const std::int64_t tk = scores.columns;
    const std::int64_t head_dim = scores.depth;
    score_rows(scores, o, n, key_panels, row_max);
    probabilities(o.p, o.stride, n, tk, row_max);
    if (!values.panels) {
        rows(Slice{o.p, o.stride, values.data, values.row, out, out_row, tk, head_dim}, 0, n);
        return;
    }
    for (std::int64_t j0 = 0; j0 < head_dim; j0 += kTileColumns) {
        const std::int64_t w = std::min(kTileColumns, head_dim - j0);
        rows(Slice{o.p, o.stride, values.data + j0 * tk, w, out + j0, out_row, tk, w}, 0, n);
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

    // Queries and values may be column slices of a wider product: rows apart by their own stride.
    // Values split into heads ([head_dim, Tk, heads, B]) have each head's rows apart by their own.
    const std::int64_t q_row = static_cast<std::int64_t>(q->nb[1] / sizeof(float));
    const std::int64_t q_batch = static_cast<std::int64_t>(q->nb[2] / sizeof(float));
    const bool values_by_head = v->ne[0] != width || v->ne[3] > 1;  // one head: both layouts alike
    const std::int64_t v_row = static_cast<std::int64_t>(v->nb[1] / sizeof(float));
    const std::int64_t v_head = values_by_head ? static_cast<std::int64_t>(v->nb[2] / sizeof(float)) : head_dim;
    const std::int64_t v_batch = static_cast<std::int64_t>((values_by_head ? v->nb[3] : v->nb[2]) / sizeof(float));
    // One head's values are already rows side by side when a row holds nothing else.
    const bool copy_values = v_row != head_dim && tk >= kCopiedKeys;
    const std::int64_t per_item = blocks_per_item(slices, blocks, tk, nth, copy_values || kKeyPanels);
    // Each head's whole spans of per_item blocks, then its short last span, head after head. A
    // thread's home (ggml_claim_home_items) so holds whole heads where the counts allow, whose keys
    // and values it then reads into its cache once instead of once per item, and the items a home
    // gives up to threads that ran out are its last, short ones, so the shares finish close together.
    const std::int64_t spans = blocks / per_item;
    const std::int64_t per_slice = spans + (blocks % per_item != 0 ? 1 : 0);
    const std::int64_t items = slices * per_slice;

    // Grown once per worker to the longest key count it meets; bounded by the graph's shapes.
    thread_local std::vector<float> probabilities;
    thread_local std::vector<float> head_values;
    thread_local std::vector<float> head_keys;
    if (probabilities.size() < static_cast<std::size_t>(kRowBlock * tk)) {
        probabilities.resize(static_cast<std::size_t>(kRowBlock * tk));
    }
    if (copy_values && head_values.size() < static_cast<std::size_t>(tk * head_dim)) {
        head_values.resize(static_cast<std::size_t>(tk * head_dim));
    }
    if (kKeyPanels && head_keys.size() < static_cast<std::size_t>(tk * head_dim)) {
        head_keys.resize(static_cast<std::size_t>(tk * head_dim));
    }
    float* rows_p = probabilities.data();
    float lane_max[kRowBlock * lanes::n];
    // The head whose keys and values the copies hold, within this run of the node only (the next
    // run may find others at the same address): consecutive items of one head copy them once.
    std::int64_t copied_slice = -1;

    const bool homes = ggml_claim_home_items(dst, items, nth, [&](std::int64_t item) {
        const std::int64_t slice = item / per_slice;
        const std::int64_t first = item % per_slice * per_item * kRowBlock;
        const std::int64_t h = slice % heads;
        const std::int64_t b = slice / heads;
        HeadValues values{static_cast<const float*>(v->data) + b * v_batch + h * v_head, v_row, false};
        const float* keys = static_cast<const float*>(kt->data) + slice * tk * head_dim;
        if (copied_slice != slice) {
            if (copy_values) pack_head(values.data, v_row, tk, head_dim, head_values.data());
            if (kKeyPanels) pack_keys(keys, tk, tk, head_dim, head_keys.data());
            copied_slice = slice;
        }
        if (copy_values) values = HeadValues{head_values.data(), head_dim, kValuePanels};
        if (kKeyPanels) keys = head_keys.data();
        const std::int64_t end = std::min(first + per_item * kRowBlock, tq);
        for (std::int64_t r0 = first; r0 < end; r0 += kRowBlock) {
            const std::int64_t n = std::min(r0 + kRowBlock, end) - r0;
            const Slice scores{static_cast<const float*>(q->data) + b * q_batch + r0 * q_row + h * head_dim, q_row,
                               keys, tk, rows_p, tk, head_dim, tk};
            ScoreRows out{rows_p, tk, scale, nullptr, nullptr, 0, lane_max};
            if (mask != nullptr) {
                const char* m = static_cast<const char*>(mask->data) + r0 * mask->nb[1] +
                                (h % mask->ne[2]) * mask->nb[2] + (b % mask->ne[3]) * mask->nb[3];
                out.mask_row = static_cast<std::int64_t>(mask->nb[1] / ggml_type_size(mask->type));
                if (mask->type == GGML_TYPE_F16) {
                    out.mask_f16 = reinterpret_cast<const ggml_fp16_t*>(m);
                } else {
                    out.mask_f32 = reinterpret_cast<const float*>(m);
                }
            }
            attend(scores, kKeyPanels, out, n, values, static_cast<float*>(dst->data) + (b * tq + r0) * width + h * head_dim,
                   width);
        }
    }, [] {});
    if (homes) home_shares_run.fetch_add(1, std::memory_order_relaxed);
}

// The settings of the attention of heads after the scale: the head count, the rotation's mode.
constexpr int kHeadsParam = kScaleParam + 1;
constexpr int kModeParam = kScaleParam + 2;
static_assert(kModeParam < kItemClaimParam, "the settings overlap the item claims");

std::atomic<std::uint64_t> heads_nodes_run{0};

// Spans of query blocks per head in the attention of heads. Each span's item first rotates and
// transposes its head's keys and gathers its values, so the fewer the better: as many as make
// the items come out even over the shares, or give each share eight.
std::int64_t spans_per_head(std::int64_t slices, std::int64_t blocks, int nth) {
    for (std::int64_t s = 1; s < blocks; ++s) {
        if ((slices * s) % nth == 0 || slices * s >= 8 * static_cast<std::int64_t>(nth)) return s;
    }
    return std::max<std::int64_t>(blocks, 1);
}

// The last round of spans (one per share) is claimed in this many pieces of whole blocks, each
// preparing its head again unless its worker holds it: a whole head of the DiT is half a
// millisecond, and a share stopped by the system for a while left the other shares idle for up to
// that long at the node's end.
constexpr std::int64_t kLastSpanPieces = 4;

// The frame-heads node's work and the attention in one: an item takes a head of one sequence
// and a span of its query blocks (on AVX2 one block, kBlockItems). It reads the head's keys and
// values straight from the [q k v] product: the keys with their bias, rotated and moved across the
// diagonal a tile of frames at a time (on AVX2 into panels, kKeyPanels), the values with their
// bias, both into the worker's buffers (its cache); then each
// block's queries, rotated as the block starts, and the block's attention as attention_node
// computes it. Every value passes the same operations as through the two nodes, so the bits are
// theirs; only the [q k v] planes between them are gone.
void heads_attention_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(ith);
    GGML_UNUSED(userdata);
    const ggml_tensor* p = dst->src[0];
    const float* angles = static_cast<const float*>(dst->src[1]->data);
    const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const float scale = ggml_get_op_params_f32(dst, kScaleParam);
    const std::int64_t heads = ggml_get_op_params_i32(dst, kHeadsParam);
    const std::int64_t width = dst->ne[0];
    const std::int64_t frames = dst->ne[1];
    const std::int64_t dims = width / heads;
    // the rotation of a row reads only the mode and the width; the angles come made
    ggml_rope_row rope(dims, ggml_get_op_params_i32(dst, kModeParam), 0.0f, 0.0f, 0.0f);
    const std::int64_t p_row = static_cast<std::int64_t>(p->nb[1] / sizeof(float));
    const std::int64_t p_sequence = static_cast<std::int64_t>(p->nb[2] / sizeof(float));
    const std::int64_t slices = heads * dst->ne[2];
    const std::int64_t blocks = (frames + kRowBlock - 1) / kRowBlock;
    constexpr std::int64_t kTile = ggml_square_blocks::kBlock;
    static_assert(!kKeyPanels || kTile == kTileColumns, "a tile of frames' keys is one panel");

    // Grown once per worker to the longest frame count it meets; bounded by the graph's shapes.
    thread_local std::vector<float> buffer;
    const std::size_t need = static_cast<std::size_t>(kRowBlock * frames + 2 * frames * dims + (kRowBlock + kTile + 1) * dims);
    if (buffer.size() < need) buffer.resize(need);
    float* rows_p = buffer.data();                  // a block's scores, then probabilities
    float* keys_t = rows_p + kRowBlock * frames;    // the head's rotated keys: a row per channel, or panels
    float* values = keys_t + frames * dims;         // the head's values, as put_values lays them
    float* queries = values + frames * dims;        // a block's rotated queries
    float* key_tile = queries + kRowBlock * dims;   // a tile of frames' rotated keys
    float* sums = key_tile + kTile * dims;          // a row's part with its bias
    float lane_max[kRowBlock * lanes::n];
    std::int64_t prepared = -1;  // the slice whose keys and values the buffers hold, this run only

    // Rows [first, end) of a slice: its head prepared unless the worker holds it, then each block.
    const auto attend_rows = [&](std::int64_t slice, std::int64_t first, std::int64_t end) {
        const std::int64_t h = slice % heads;
        const std::int64_t b = slice / heads;
        const float* product = static_cast<const float*>(p->data) + b * p_sequence;
        const auto part_bias = [&](std::int64_t part) { return bias != nullptr ? bias + part * width + h * dims : nullptr; };
        if (prepared != slice) {
            for (std::int64_t t0 = 0; t0 < frames; t0 += kTile) {
                const std::int64_t count = std::min(kTile, frames - t0);
                for (std::int64_t f = 0; f < count; ++f) {
                    const std::int64_t t = t0 + f;
                    const float* row = product + t * p_row + h * dims;
                    // A head's part of each row starts a new page: the hardware does not run ahead.
                    if (t + kRowsAhead < frames) {
                        prefetch_floats(row + kRowsAhead * p_row + width, dims);
                        prefetch_floats(row + kRowsAhead * p_row + 2 * width, dims);
                    }
                    biased(row + width, part_bias(1), dims, sums);
                    rope.rotate(sums, key_tile + f * dims, angles + t * dims);
                    put_values(row + 2 * width, part_bias(2), dims, t, frames, values);
                }
                if (kKeyPanels) {
                    ggml_square_blocks::transpose(key_tile, dims, keys_t + t0 * dims, count, count, dims);
                } else {
                    ggml_square_blocks::transpose(key_tile, dims, keys_t + t0, frames, count, dims);
                }
            }
            prepared = slice;
        }
        for (std::int64_t r0 = first; r0 < end; r0 += kRowBlock) {
            const std::int64_t n = std::min(r0 + kRowBlock, end) - r0;
            // the next block's queries, which this worker most likely takes next
            for (std::int64_t r = r0 + kRowBlock; r < std::min(r0 + 2 * kRowBlock, frames); ++r) {
                prefetch_floats(product + r * p_row + h * dims, dims);
            }
            for (std::int64_t r = 0; r < n; ++r) {
                biased(product + (r0 + r) * p_row + h * dims, part_bias(0), dims, sums);
                rope.rotate(sums, queries + r * dims, angles + (r0 + r) * dims);
            }
            const Slice scores{queries, dims, keys_t, frames, rows_p, frames, dims, frames};
            const ScoreRows out{rows_p, frames, scale, nullptr, nullptr, 0, lane_max};
            attend(scores, kKeyPanels, out, n, HeadValues{values, dims, kValuePanels}, static_cast<float*>(dst->data) + (b * frames + r0) * width + h * dims,
                   width);
        }
    };
    const auto last = [] { heads_nodes_run.fetch_add(1, std::memory_order_relaxed); };

    if (kBlockItems) {
        ggml_claim_home_items(dst, slices * blocks, nth, [&](std::int64_t item) {
            const std::int64_t first = item % blocks * kRowBlock;
            attend_rows(item / blocks, first, std::min(first + kRowBlock, frames));
        }, last);
        return;
    }
    const std::int64_t spans = spans_per_head(slices, blocks, nth);
    const std::int64_t span_rows = (blocks + spans - 1) / spans * kRowBlock;
    const ggml_item_pieces claims = ggml_last_round_in_pieces(slices * spans, nth, kLastSpanPieces);
    ggml_claim_items(dst, claims.claims(), nth, [&](std::int64_t claim) {
        std::int64_t piece;
        std::int64_t pieces;
        const std::int64_t item = claims.item_of(claim, &piece, &pieces);
        const std::int64_t span_first = (item % spans) * span_rows;
        std::int64_t first;
        std::int64_t end;
        ggml_item_piece_rows(span_first, std::min(span_first + span_rows, frames), kRowBlock, piece, pieces, &first, &end);
        if (first != end) attend_rows(item / spans, first, end);
    }, last);
}

// F32 rows of contiguous values, the rows and batches apart by any stride.
bool f32_rows(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[2] >= t->nb[1] * static_cast<size_t>(t->ne[1]);
}

}  // namespace

ggml_tensor* ggml_cpu_attention_scores(ggml_context* ctx, ggml_tensor* q, ggml_tensor* keys_t) {
    GGML_ASSERT(ggml_ext_dense_f32(q) && ggml_ext_dense_f32(keys_t));
    GGML_ASSERT(q->ne[0] == keys_t->ne[1] * keys_t->ne[2] && q->ne[2] == keys_t->ne[3] && q->ne[3] == 1);
    ggml_tensor* args[2] = {q, keys_t};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, keys_t->ne[0], q->ne[1], keys_t->ne[2], q->ne[2], args, 2, scores_node,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_cpu_attention_values(ggml_context* ctx, ggml_tensor* p, ggml_tensor* v) {
    GGML_ASSERT(ggml_ext_dense_f32(p) && ggml_ext_dense_f32(v));
    GGML_ASSERT(v->ne[0] % p->ne[2] == 0 && p->ne[0] == v->ne[1] && p->ne[3] == v->ne[2] && v->ne[3] == 1);
    ggml_tensor* args[2] = {p, v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], p->ne[1], v->ne[2], 1, args, 2, values_node,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_cpu_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* keys_t, ggml_tensor* v,
                                ggml_tensor* mask, float scale) {
    GGML_ASSERT(f32_rows(q) && ggml_ext_dense_f32(keys_t) && f32_rows(v));
    GGML_ASSERT(q->ne[0] == keys_t->ne[1] * keys_t->ne[2] && q->ne[2] == keys_t->ne[3] && q->ne[3] == 1);
    const bool values_by_head = v->ne[0] != q->ne[0] || v->ne[3] > 1;
    GGML_ASSERT(values_by_head ? v->ne[0] == keys_t->ne[1] && v->ne[2] == keys_t->ne[2] && v->ne[3] == q->ne[2] &&
                                     v->nb[3] >= v->nb[2] * static_cast<size_t>(v->ne[2])
                               : v->ne[2] == q->ne[2] && v->ne[3] == 1);
    GGML_ASSERT(v->ne[1] == keys_t->ne[0]);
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

ggml_tensor* ggml_cpu_attention_of_heads(ggml_context* ctx, ggml_tensor* p, ggml_tensor* bias, ggml_tensor* angles,
                                         int heads, const ggml_cpu_frame_heads_rope* rope, float scale) {
    GGML_ASSERT(p->type == GGML_TYPE_F32 && p->nb[0] == sizeof(float) && p->ne[3] == 1);
    GGML_ASSERT(heads > 0 && p->ne[0] % (3 * heads) == 0 && (p->ne[0] / (3 * heads)) % 2 == 0);
    GGML_ASSERT(bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) &&
                                    ggml_nelements(bias) == p->ne[0]));
    GGML_ASSERT(ggml_ext_dense_f32(angles) && angles->ne[0] == p->ne[0] / (3 * heads) && angles->ne[1] == p->ne[1] &&
                angles->ne[2] == 1 && angles->ne[3] == 1);
    GGML_ASSERT(rope->mode == GGML_ROPE_TYPE_NORMAL || rope->mode == GGML_ROPE_TYPE_NEOX);
    ggml_tensor* args[3] = {p, angles, bias};
    ggml_tensor* node = ggml_custom_4d(ctx, GGML_TYPE_F32, p->ne[0] / 3, p->ne[1], p->ne[2], 1, args,
                                       bias != nullptr ? 3 : 2, heads_attention_node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_f32(node, kScaleParam, scale);
    ggml_set_op_params_i32(node, kHeadsParam, heads);
    ggml_set_op_params_i32(node, kModeParam, rope->mode);
    ggml_set_name(node, "frame_attention");  // profiles count its products by this name
    return node;
}

uint64_t ggml_cpu_attention_of_heads_run(void) { return heads_nodes_run.load(std::memory_order_relaxed); }

uint64_t ggml_cpu_attention_home_shares_run(void) { return home_shares_run.load(std::memory_order_relaxed); }
