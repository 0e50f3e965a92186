#pragma once

// The register tile of the CPU's panel products (the direct convolution, the f32 and f16 matrix
// products of frame sequences): MR rows by NV vectors of lanes, each row's running sums of one
// fused multiply-add chain per lane. Each step broadcasts one value of each row (the rows'
// operand, f32 or f16 widened) and loads one depth step of the lanes' operand, usually a packed
// panel: TW floats per depth step side by side, zeros past the last lane, contiguous, so the tile
// streams it from cache without the conflicts a strided walk has.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "ggml-impl.h"

#include "ext-f32-lanes.h"
#include "ext-snake-lanes.h"

namespace ggml_panel {

using lanes = ggml_f32_lanes;

// vectors per tile row: AVX-512 and NEON hold 6 x 4 sums, 4 inputs and a weight in their 32
// registers (NEON's of 4 lanes, so its panels are 16 lanes wide, as AVX2's), AVX2 6 x 2 sums,
// 2 inputs and a weight in 16
constexpr int     NV = lanes::n == 8 ? 2 : 4;
constexpr int     MR = 6;               // rows per tile
constexpr int64_t TW = lanes::n * NV;   // lanes per tile: floats per depth step of a panel

#if defined(__ARM_NEON) && defined(__aarch64__) && !defined(__AVX2__)
// Rows of a tile over fewer than NV vectors of lanes (a short panel's, read in whole vectors), by
// its vectors: the target cores have four multiply-add pipes four cycles deep, so 16 chains keep
// them busy where 6 rows by one vector would leave most idle; three vectors take the tile's rows.
#define GGML_PANEL_SHORT_ROWS 1
constexpr int kShortRows[NV] = {16, 8, MR, MR};
#endif

// Depth steps of a panel: deep enough that a tile's sums wait in memory rarely (once per
// panel), shallow enough that a panel stays in the core's L2.
constexpr int64_t kDepth = 512;

// What follows the bias on a row's finished sums, in this order: a bias per lane added (the
// tile's lanes' values at lane_bias onwards), a residual added (residual row r's lanes at
// residual[r*residual_stride] onwards), then SnakeBeta with row r's snake_a[r] and snake_b[r];
// any may be absent.
struct epilogue {
    const float * residual;
    int64_t       residual_stride;
    const float * snake_a;
    const float * snake_b;
    const float * lane_bias;
};

inline float widen(float x) { return x; }
inline float widen(ggml_fp16_t x) {
#if defined(__F16C__)
    return _cvtsh_ss(x);
#else
    return GGML_FP16_TO_FP32(x);
#endif
}

// Where a tile reads: row r's value for depth step p at w[r*row_stride + p*w_step], the step's
// lanes at panel[p*panel_step] onwards (a packed panel: w_step 1, panel_step TW).
template <typename W>
struct operands {
    const W *     w;
    int64_t       row_stride;
    int64_t       w_step;
    const float * panel;
    int64_t       panel_step;
};

// Keeps a loaded vector in a register: with few rows, registers to spare make the compiler fold
// the lanes' loads into every row's multiply-add instead, a load per multiply-add rather than
// per vector, and the tile waits on loads.
template <typename V>
inline void in_register(V & x) {
#if defined(__x86_64__) || defined(__i386__)
    __asm__("" : "+v"(x));
#elif defined(__aarch64__)
    __asm__("" : "+w"(x));
#else
    (void) x;
#endif
}

#if defined(GGML_PANEL_SHORT_ROWS)
#define GGML_PANEL_ROW_VALUES_IN_LANES 1
// f(std::integral_constant<int, i>) for i in [0, count), in order
template <typename F, int... i>
inline void each(F && f, std::integer_sequence<int, i...>) {
    (f(std::integral_constant<int, i>{}), ...);
}
template <int count, typename F>
inline void each(F && f) {
    each(f, std::make_integer_sequence<int, count>{});
}
#endif

// Sums of a tile's first `count` lanes over `depth` steps of its operands. Starts the chains at
// 0 when `first`, else continues them from y (row r's lanes at y[r*y_stride] onwards); adds
// bias[r] to the finished sums when `bias` is given, then applies `post` when given. Reads only
// the tile's own lanes of the panel and of y, and writes only its own lanes of y. The vector
// count is part of the type so the sums stay in registers.
template <typename W, int mr, int nv, bool tail>
void tile(const operands<W> & a, int64_t depth, float * y, int64_t y_stride, bool first, const float * bias,
          int64_t count, const epilogue * post) {
    const int last = tail ? (int) (count - (nv - 1)*lanes::n) : lanes::n;
    const auto load = [&](const float * p, int v) {
        return tail && v == nv - 1 ? lanes::load(p, last) : lanes::load(p);
    };
    typename lanes::v acc[mr][nv];
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) {
            acc[r][v] = first ? lanes::zero() : load(y + r*y_stride + v*lanes::n, v);
        }
    }
#if defined(GGML_PANEL_ROW_VALUES_IN_LANES)
    {
        // NEON multiplies by one lane of a register: the rows' values four to a register leave the
        // 24 sums, 4 lane vectors and 2 registers of values in the 32 registers, where a register
        // per row's value takes 34. The depth steps run on a copy of the sums indexed by constants
        // only: acc, indexed at run time below, is memory, and the compiler would store it at
        // every step.
        float32x4_t s[mr][nv];
        each<mr>([&](auto r) { each<nv>([&](auto v) { s[r][v] = acc[r][v]; }); });
        const W * w[mr];
        each<mr>([&](auto r) { w[r] = a.w + r*a.row_stride; });
        const float * panel = a.panel;
        for (int64_t p = 0; p < depth; ++p, panel += a.panel_step) {
            // NEON's multiply-add takes no memory operand, so the loads need no keeping in registers
            float32x4_t xv[nv];
            each<nv>([&](auto v) { xv[v] = load(panel + v*lanes::n, v); });
            float32x4_t wq[(mr + 3) / 4];
            if constexpr (std::is_same_v<W, ggml_fp16_t>) {
                // halves four to a register, widened together (exactly, as one by one)
                uint16x4_t hq[(mr + 3) / 4];
                each<mr>([&](auto r) {
                    if constexpr (r % 4 == 0) {
                        hq[r / 4] = vld1_dup_u16(w[r]);
                    } else {
                        hq[r / 4] = vld1_lane_u16(w[r], hq[r / 4], r % 4);
                    }
                    w[r] += a.w_step;
                });
                each<(mr + 3) / 4>([&](auto i) { wq[i] = vcvt_f32_f16(vreinterpret_f16_u16(hq[i])); });
            } else {
                each<mr>([&](auto r) {
                    if constexpr (r % 4 == 0) {
                        wq[r / 4] = vdupq_n_f32(widen(*w[r]));
                    } else {
                        wq[r / 4] = vsetq_lane_f32(widen(*w[r]), wq[r / 4], r % 4);
                    }
                    w[r] += a.w_step;
                });
            }
            each<mr>([&](auto r) {
                each<nv>([&](auto v) { s[r][v] = vfmaq_laneq_f32(s[r][v], xv[v], wq[r / 4], r % 4); });
            });
        }
        each<mr>([&](auto r) { each<nv>([&](auto v) { acc[r][v] = s[r][v]; }); });
    }
#else
    for (int64_t p = 0; p < depth; ++p) {
        typename lanes::v xv[nv];
        for (int v = 0; v < nv; ++v) {
            xv[v] = load(a.panel + p*a.panel_step + v*lanes::n, v);
            in_register(xv[v]);
        }
        for (int r = 0; r < mr; ++r) {
            const typename lanes::v wv = lanes::bcast(widen(a.w[r*a.row_stride + p*a.w_step]));
            for (int v = 0; v < nv; ++v) {
                acc[r][v] = lanes::fma(wv, xv[v], acc[r][v]);
            }
        }
    }
#endif
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) {
            typename lanes::v out = acc[r][v];
            if (bias != nullptr) {
                out = lanes::add(out, lanes::bcast(bias[r]));
            }
            if (post != nullptr) {
                if (post->lane_bias != nullptr) {
                    out = lanes::add(out, load(post->lane_bias + v*lanes::n, v));
                }
                if (post->residual != nullptr) {
                    out = lanes::add(load(post->residual + r*post->residual_stride + v*lanes::n, v), out);
                }
                if (post->snake_a != nullptr) {
                    out = ggml_snake_lanes::snake(out, lanes::bcast(post->snake_a[r]), lanes::bcast(post->snake_b[r]));
                }
            }
            if (tail && v == nv - 1) {
                lanes::store(y + r*y_stride + v*lanes::n, out, last);
            } else {
                lanes::store(y + r*y_stride + v*lanes::n, out);
            }
        }
    }
}

// count lanes in nv vectors or fewer, 1 <= count <= nv n
template <typename W, int mr, int nv>
void tile_count(const operands<W> & a, int64_t depth, float * y, int64_t y_stride, bool first, const float * bias,
                int64_t count, const epilogue * post) {
    if constexpr (nv > 1) {
        if (count <= (nv - 1)*lanes::n) {
            tile_count<W, mr, nv - 1>(a, depth, y, y_stride, first, bias, count, post);
            return;
        }
    }
    if (count == nv*lanes::n) {
        tile<W, mr, nv, false>(a, depth, y, y_stride, first, bias, count, post);
    } else {
        tile<W, mr, nv, true>(a, depth, y, y_stride, first, bias, count, post);
    }
}

// A tile of mr rows (1 <= mr <= MR).
template <typename W>
void tile_rows(int mr, const operands<W> & a, int64_t depth, float * y, int64_t y_stride, bool first,
               const float * bias, int64_t count, const epilogue * post = nullptr) {
    switch (mr) {
        case 1: tile_count<W, 1, NV>(a, depth, y, y_stride, first, bias, count, post); break;
        case 2: tile_count<W, 2, NV>(a, depth, y, y_stride, first, bias, count, post); break;
        case 3: tile_count<W, 3, NV>(a, depth, y, y_stride, first, bias, count, post); break;
        case 4: tile_count<W, 4, NV>(a, depth, y, y_stride, first, bias, count, post); break;
        case 5: tile_count<W, 5, NV>(a, depth, y, y_stride, first, bias, count, post); break;
        case 6: tile_count<W, 6, NV>(a, depth, y, y_stride, first, bias, count, post); break;
        default: GGML_ABORT("fatal error");
    }
}

// Asks for the cache lines of a tile's rows [0, mr) and first `count` lanes at y (row r at
// y[r*y_stride]) in a state the core can write, ahead of the tile's first stores to them. A line
// another core wrote last, or one evicted to memory, takes hundreds of nanoseconds to own, and a
// tile of a few hundred depth steps runs in about a microsecond: where each row's outputs are a
// thousand and more, so that the rows lie kilobytes apart, the tiles otherwise wait on their stores.
// Only a hint: nothing is read or written.
inline void prefetch_rows_for_writing(const float * y, int64_t y_stride, int mr, int64_t count) {
    for (int r = 0; r < mr; ++r) {
        for (int64_t j = 0; j < count; j += 64 / (int64_t) sizeof(float)) {
            __builtin_prefetch(y + r*y_stride + j, 1, 3);
        }
    }
}

// Rows of a work item: the widest whole number of tiles up to `widest` whose items keep at
// least 7 of 8 shares busy until the last item ends (the best balance when none does), so a
// product of few rows still spreads over every thread. The items are claimed in order, every
// row group's items_per_row_group items in turn, the short last row group's last: the whole
// groups' items end in rounds of nth, and the short group's items fill the shares that finished a
// round early. Work is counted in tiles, so a short last group weighs what it costs. Grouping
// never changes a sum's chain.
inline int64_t rows_per_item(int64_t rows, int64_t items_per_row_group, int nth, int64_t widest) {
    const auto tiles = [](int64_t r) { return (r + MR - 1) / MR; };
    int64_t best = widest;
    double best_busy = 0.0;
    for (int64_t group = widest; group >= MR; group -= MR) {
        const int64_t whole      = rows / group * items_per_row_group;
        const int64_t short_ones = rows % group != 0 ? items_per_row_group : 0;
        const int64_t t_whole    = tiles(group);
        const int64_t t_short    = tiles(rows % group);
        const int64_t rounds     = whole / nth;
        const int64_t later      = whole % nth;  // shares with one round more
        const int64_t low        = rounds * t_whole;
        // the short items over the shares a round ahead first (all of them when none is)
        const int64_t free_shares = nth - later;
        int64_t span = later > 0 ? low + t_whole : low;
        if (short_ones > 0) {
            span = std::max(span, low + t_short * ((short_ones + free_shares - 1) / free_shares));
        }
        const double work = (double) (whole * t_whole + short_ones * t_short);
        const double busy = work / ((double) span * nth);
        if (busy >= 0.875) {
            return group;
        }
        if (busy > best_busy) {
            best = group;
            best_busy = busy;
        }
    }
    return best;
}

} // namespace ggml_panel
