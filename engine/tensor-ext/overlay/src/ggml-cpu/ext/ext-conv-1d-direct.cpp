// Direct 1-D convolutions on the CPU (ggml-cpu-ext-conv.h).
//
// Both kernels are register-tiled products whose vector lanes run along time: a tile holds the
// running sums of MR rows (output channels) by NV vectors of frames, and each step broadcasts
// one weight per row and loads the input frames once for all rows. The convolution copies each
// work item's input frames of a panel of (channel, tap) pairs side by side first
// (ext-panel-tile.h); the transposed convolution takes input channels in blocks so that a block of
// input rows stays in cache while the tiles of one work item pass over it. The sums wait (in the
// output, or in the transposed kernel's buffer of chains) between panels or blocks, which leaves
// every chain as it would be without the blocking.

#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-libm.h"
#include "ggml-cpu-ext-products.h"

#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ext-dense-f32.h"
#include "ext-f32-lanes.h"
#include "ext-frame-limit.h"
#include "ext-item-claims.h"
#include "ext-panel-tile.h"
#include "ext-snake-lanes.h"

namespace {

using lanes = ggml_f32_lanes;
using ggml_panel::MR;
using ggml_panel::NV;
using ggml_panel::TW;  // frames per tile

constexpr int64_t kChannelBlock = 64;  // input channels per block
constexpr int64_t kRowGroup     = 8 * MR;
constexpr int64_t kFrameGroup   = 4 * TW;

using ggml_panel::rows_per_item;

// The node's own settings, after the custom-node record in op_params.
constexpr int kDilationParam = 8;
constexpr int kPadParam      = 9;
static_assert(sizeof(ggml_custom_op_params) <= kDilationParam * sizeof(int32_t), "settings overlap the record");
static_assert(kPadParam < kItemClaimParam, "settings overlap the item claims");

// Sources of the convolution node beyond the kernel and the input; absent ones are null.
enum conv_source {
    kBiasSource = 2, kHistorySource, kResidualSource, kSnakeASource, kSnakeBSource, kPriorSource, kSources
};
// A grouped convolution's group count (0 or 1: none) and its Mish after the bias (1: applied).
constexpr int kGroupsParam = 11;
constexpr int kMishParam   = 12;
static_assert(kMishParam < kItemClaimParam, "the settings overlap the item claims");
// The last steps after everything else (ggml_cpu_conv_1d_direct_extras): which of them apply
// (kTailParam: kTailScale | kTailLeaky), and the scale's and the leaky slope's bits in the two
// words the custom-node record leaves free before the dilation.
constexpr int kTailParam       = 13;
constexpr int kTailScaleParam  = 6;
constexpr int kTailSlopeParam  = 7;
constexpr int32_t kTailScale   = 1;
constexpr int32_t kTailLeaky   = 2;
static_assert(kTailParam < kItemClaimParam, "the settings overlap the item claims");
static_assert(sizeof(ggml_custom_op_params) <= kTailScaleParam * sizeof(int32_t), "the record overlaps the tail");

std::atomic<uint64_t> tail_nodes_run{0};

std::atomic<uint64_t> grouped_nodes_run{0};
std::atomic<uint64_t> in_place_items_run{0};
std::atomic<uint64_t> pieces_run{0};
static_assert(kSources <= kFrameLimitSource, "the sources overlap the frame limit");
// The transposed convolution's: the overlap carried from an earlier run.
constexpr int kTailSource = 3;

// Rows of a convolution's work item at most: the more rows share one packed panel, the less
// the copy costs per multiply-add.
constexpr int64_t kPanelRowGroup = 16 * MR;
// On one thread, where no share waits for another's item, AVX2 items are larger: up to 258 rows
// (the flow decoder's 256 outputs, each panel copied once for all of them; at 96 rows the copies
// took a tenth of the node) by four tiles of frames, a panel each, each tile of rows running over
// all four while its weights are in L1 (read from L2 or further once per four tiles, not once
// per tile). On several threads such items ran slower: fewer, longer items keep fewer shares busy.
#if defined(__AVX2__) && !defined(__AVX512F__)
constexpr int64_t kAloneRowGroup = 43 * MR;
constexpr int64_t kAloneTiles    = 4;
#elif defined(__AVX512F__)
// AVX-512 items on one thread hold as many rows, by one tile of frames: each panel copied once
// for all the rows took the flow decoder's convolutions from about 182 to 188 GFLOP/s over 800
// frames, and from 165 to 174 over 200; items of two or four tiles ran no faster.
constexpr int64_t kAloneRowGroup = 43 * MR;
constexpr int64_t kAloneTiles    = 1;
#else
constexpr int64_t kAloneRowGroup = kPanelRowGroup;
constexpr int64_t kAloneTiles    = 1;
#endif
// Floats of a cache line: the panel starts on one, so that no load of a panel row (TW floats,
// whole lines) falls across two lines, which costs the load a second access.
constexpr int64_t kLineFloats = 64 / (int64_t) sizeof(float);
#if defined(__AVX2__) && !defined(__AVX512F__)
// Rows of the tiles of one vector of frames (a span's last few): with 6 rows their sums would
// wait on the multiply-add's latency. They run as tail tiles (below): the panel tile's own form
// for a part of a vector keeps its sums in memory through its loop, and ran at half the rate.
constexpr int kNarrowRows = 8;
#endif
#if defined(__AVX512F__)
// Rows of the tiles of a span's last frames short of a whole tile, by their vectors of frames
// (1 to NV): with one vector 8 rows, the sums the two multiply-add pipes need in flight to hide
// its latency (6 waited on it); two vectors ran a little faster in 8 rows than in 6 or 12; three
// and four, the panel tile's rows. More rows (16 or 24 by one vector) ran no faster.
constexpr int kTailRows[NV] = {8, 8, MR, MR};
#define GGML_CONV_TAIL_TILES 1
#elif defined(GGML_PANEL_SHORT_ROWS)
// On NEON the same tail tiles (it has no masked load either), in the rows the panel tiles take
// over as many vectors.
constexpr const int (&kTailRows)[NV] = ggml_panel::kShortRows;
#define GGML_CONV_TAIL_TILES 1
#endif

// The sums of mr rows by nv vectors of frames over `depth` steps of a packed panel (row r's
// weight for step p at w[r*w_stride + p], the step's frames at panel[p*TW], zeros past the last
// frame): the panel tile's chains, started at 0 when `first`, else from y (row r's first `count`
// frames at y[r*y_stride]), and left in y. Whole vectors of the panel are read, only the last
// vector's first frames of y; the panel tile's own form for a part of a vector keeps its sums in
// memory through its loop.
template <int mr, int nv>
void tail_sums(const float * w, int64_t w_stride, const float * panel, int64_t depth, float * y, int64_t y_stride,
               bool first, int count) {
    const int last = count - (nv - 1)*lanes::n;
    lanes::v acc[mr][nv];
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) {
            acc[r][v] = first ? lanes::zero()
                              : v == nv - 1 ? lanes::load(y + r*y_stride + v*lanes::n, last)
                                            : lanes::load(y + r*y_stride + v*lanes::n);
        }
    }
    for (int64_t p = 0; p < depth; ++p) {
        lanes::v xv[nv];
        for (int v = 0; v < nv; ++v) {
            xv[v] = lanes::load(panel + p*TW + v*lanes::n);
            ggml_panel::in_register(xv[v]);
        }
        for (int r = 0; r < mr; ++r) {
            const lanes::v wv = lanes::bcast(w[r*w_stride + p]);
            for (int v = 0; v < nv; ++v) {
                acc[r][v] = lanes::fma(wv, xv[v], acc[r][v]);
            }
        }
    }
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv - 1; ++v) {
            lanes::store(y + r*y_stride + v*lanes::n, acc[r][v]);
        }
        lanes::store(y + r*y_stride + (nv - 1)*lanes::n, acc[r][nv - 1], last);
    }
}

// The tail tile of mr rows by nv vectors, then the bias and the steps after it on the finished
// sums as the panel tile's end applies them.
template <int mr, int nv>
void tail_tile(const ggml_panel::operands<float> & a, int64_t depth, float * y, int64_t y_stride, bool first,
               const float * bias, int count, const ggml_panel::epilogue * post) {
    tail_sums<mr, nv>(a.w, a.row_stride, a.panel, depth, y, y_stride, first, count);
    if (bias != nullptr || post != nullptr) {
        ggml_panel::tile_count<float, mr, nv>(a, 0, y, y_stride, false, bias, count, post);
    }
}

#if defined(GGML_CONV_TAIL_TILES)
// A tail tile of kTailRows[nv - 1] rows, or up to MR of the rows left over.
template <int nv>
void tail_tile_rows(int mr, const ggml_panel::operands<float> & a, int64_t depth, float * y, int64_t y_stride,
                    bool first, const float * bias, int count, const ggml_panel::epilogue * post) {
    constexpr int R = kTailRows[nv - 1];
    if constexpr (R > MR) {
        if (mr == R) {
            tail_tile<R, nv>(a, depth, y, y_stride, first, bias, count, post);
            return;
        }
    }
    switch (mr) {
        case 1: tail_tile<1, nv>(a, depth, y, y_stride, first, bias, count, post); break;
        case 2: tail_tile<2, nv>(a, depth, y, y_stride, first, bias, count, post); break;
        case 3: tail_tile<3, nv>(a, depth, y, y_stride, first, bias, count, post); break;
        case 4: tail_tile<4, nv>(a, depth, y, y_stride, first, bias, count, post); break;
        case 5: tail_tile<5, nv>(a, depth, y, y_stride, first, bias, count, post); break;
        case 6: tail_tile<6, nv>(a, depth, y, y_stride, first, bias, count, post); break;
        default: GGML_ABORT("fatal error");
    }
}
#endif
// Channels ahead of the copy whose frames it asks for: each channel's row of frames starts a
// stride of its own, which the core's prefetchers seldom follow.
constexpr int64_t kCopyAhead = 8;

// The convolution as a product of the weights [OC, IC*K] by the input's (channel, tap) pairs:
// pair p = c*K + k of output frame t reads input frame t + k*d - P of channel c, so the pairs in
// increasing order are the chain's channels in increasing order, each channel's taps in
// increasing order. A work item holds a group of rows (output channels) by one or more tiles of
// TW frames; for each panel of pairs it copies each tile's pairs' frames side by side (zeros, or
// the history's frames, where they fall before the input; zeros past it and past the item's
// frames), then runs its tiles over the panels, the sums waiting in the output between panels. A
// grouped convolution's items hold rows of one group, whose pairs are its own channels': every
// row's chain is the one a convolution of the group alone gives it.
void conv_1d_direct(ggml_tensor * dst, int ith, int nth, void * userdata) {
    GGML_UNUSED(userdata);
    GGML_UNUSED(ith);
    const ggml_tensor * a        = dst->src[0];
    const ggml_tensor * b        = dst->src[1];
    const ggml_tensor * bias     = dst->src[kBiasSource];
    const ggml_tensor * history  = dst->src[kHistorySource];
    const ggml_tensor * residual = dst->src[kResidualSource];
    const ggml_tensor * snake_a  = dst->src[kSnakeASource];
    const ggml_tensor * snake_b  = dst->src[kSnakeBSource];
    const bool mish = ggml_get_op_params_i32(dst, kMishParam) != 0;
    const ggml_tensor * prior = dst->src[kPriorSource];
    const int32_t tail = ggml_get_op_params_i32(dst, kTailParam);
    const float tail_scale = ggml_get_op_params_f32(dst, kTailScaleParam);
    const float tail_slope = ggml_get_op_params_f32(dst, kTailSlopeParam);
    const int64_t G  = std::max<int32_t>(1, ggml_get_op_params_i32(dst, kGroupsParam));
    const int64_t d  = ggml_get_op_params_i32(dst, kDilationParam);
    const int64_t P  = ggml_get_op_params_i32(dst, kPadParam);
    const int64_t K  = a->ne[0];
    const int64_t IC = a->ne[1];
    const int64_t OC = a->ne[2];
    const int64_t GC = OC / G;  // output channels per group
    const int64_t IW = b->ne[0];
    const int64_t OW = dst->ne[0];
    const int64_t N  = dst->ne[2];
    const int64_t PP = IC*K;  // pairs per row (IC: input channels of a group)
    const int64_t x_stride = (int64_t) (b->nb[1] / sizeof(float));

    const ggml_frame_span span = ggml_limited_frames(dst, OW);
    if (span.lo == span.hi) {
        return;
    }
    const int64_t item_frames  = (nth == 1 ? kAloneTiles : 1) * TW;
    const int64_t frame_groups = (span.hi - span.lo + item_frames - 1) / item_frames;
    const int64_t widest       = nth == 1 ? kAloneRowGroup : kPanelRowGroup;
    const int64_t row_group    = rows_per_item(GC, G * N * frame_groups, nth, widest);
    const int64_t group_items  = (GC + row_group - 1) / row_group;  // row groups of one group
    const int64_t row_groups   = G * group_items;
    const float * weights = (const float *) a->data;
    const float * bias_data = bias != nullptr ? (const float *) bias->data : nullptr;

    // a panel per tile of the item's frames
    static thread_local std::vector<float> panel_buffer;
    panel_buffer.resize((size_t) (item_frames * ggml_panel::kDepth + kLineFloats));
    float * panels = panel_buffer.data();
    panels += (kLineFloats - (int64_t) ((uintptr_t) panels / sizeof(float) % kLineFloats)) % kLineFloats;

    // The last round in pieces: four where the rows read their input in place, two where each
    // piece copies its panel again.
    const ggml_item_pieces claims =
        ggml_last_round_in_pieces(N * row_groups * frame_groups, nth, K == 1 && P == 0 ? 4 : 2);

    ggml_claim_items(dst, claims.claims(), nth, [&](int64_t claim) {
        int64_t piece;
        int64_t pieces;
        const int64_t item = claims.item_of(claim, &piece, &pieces);
        const int64_t n  = item / (row_groups * frame_groups);
        const int64_t g  = item / frame_groups % row_groups / group_items;
        const int64_t first_row = g*GC + (item / frame_groups % group_items) * row_group;
        int64_t o0;
        int64_t o1;
        ggml_item_piece_rows(first_row, std::min(first_row + row_group, (g + 1)*GC), MR, piece, pieces, &o0, &o1);
        if (o0 == o1) {
            return;
        }
        if (pieces > 1) {
            pieces_run.fetch_add(1, std::memory_order_relaxed);
        }
        const int64_t t  = span.lo + (item % frame_groups) * item_frames;
        const int64_t count = std::min(item_frames, span.hi - t);
        const int64_t tiles = (count + TW - 1) / TW;  // tiles of frames: all whole but the last
        const float * x = (const float *) ((const char *) b->data + n*b->nb[2] + g*IC*b->nb[1]);
        float * y = (float *) ((char *) dst->data + n*dst->nb[2]);
        const float * before = history != nullptr ? (const float *) ((const char *) history->data + n*history->nb[2])
                                                  : nullptr;
        const int64_t before_stride = history != nullptr ? (int64_t) (history->nb[1] / sizeof(float)) : 0;
        const float * res = residual != nullptr ? (const float *) ((const char *) residual->data + n*residual->nb[2])
                                                : nullptr;
        const int64_t res_stride = residual != nullptr ? (int64_t) (residual->nb[1] / sizeof(float)) : 0;

        // One tap read in place (its lanes are frames, already side by side in each input row) needs
        // no copy: the tiles stream the input's rows as they would the panel.
        const bool in_place = K == 1 && P == 0 && t + count <= IW;
        if (in_place) {
            in_place_items_run.fetch_add(1, std::memory_order_relaxed);
        }
        for (int64_t p0 = 0; p0 < PP; p0 += ggml_panel::kDepth) {
            const int64_t p1 = std::min(p0 + ggml_panel::kDepth, PP);
            const bool first = p0 == 0;
            const bool last  = p1 == PP;
#if defined(GGML_CONV_TAIL_TILES)
            // the first tile copied: with the input read in place, a last tile short of a whole one
            // still is, as its tail tiles read whole vectors of a panel (a masked load in their loop
            // leaves the compiler keeping the sums in memory, as in the panel tile's form for a part
            // of a vector; copied, a 2 s chunk's pointwise convolution ran at 1.7x sgemm, not 0.97x)
            const int64_t copied = !in_place ? 0 : count % TW != 0 ? tiles - 1 : tiles;
#else
            const int64_t copied = !in_place ? 0 : tiles;
#endif
            for (int64_t f = copied; f < tiles; ++f) {
                const int64_t tf = t + f*TW;
                const int64_t cf = std::min(TW, t + count - tf);
                float * panel = panels + f*ggml_panel::kDepth*TW;
                // every pair's frames a whole tile inside the input (all tiles but the edges' few)
                const bool inside = cf == TW && tf - P >= 0 && tf + TW + (K - 1)*d - P <= IW;
                // pair p is tap k of channel c, counted on rather than divided out
                int64_t c = p0 / K;
                int64_t k = p0 % K;
                if (inside) {
                    // the pairs' rows by a pointer counted on, the channels ahead asked for
                    const float * in = x + c*x_stride + tf + k*d - P;
                    float * row = panel;
                    for (int64_t p = p0; p < p1; ++p, row += TW) {
                        if (k == 0) {
                            __builtin_prefetch(in + kCopyAhead*x_stride);
                            __builtin_prefetch(in + kCopyAhead*x_stride + (K - 1)*d + TW - 1);
                        }
                        for (int v = 0; v < NV; ++v) {
                            lanes::store(row + v*lanes::n, lanes::load(in + v*lanes::n));
                        }
                        if (++k == K) {
                            k = 0;
                            in += x_stride - (K - 1)*d;
                        } else {
                            in += d;
                        }
                    }
                }
                for (int64_t p = inside ? p1 : p0; p < p1; ++p) {
                    // input frame of the tile's first output at this tap
                    const int64_t from = tf + k*d - P;
                    float * row = panel + (p - p0)*TW;
                    // lanes [0, lo) fall before the input, [lo, hi) inside it, [hi, cf) after it
                    const int64_t lo = std::clamp<int64_t>(-from, 0, cf);
                    const int64_t hi = std::clamp<int64_t>(IW - from, lo, cf);
                    if (lo == 0 && hi == TW) {
                        // a whole tile of frames inside the input: vector by vector, no call
                        const float * in = x + c*x_stride + from;
                        for (int v = 0; v < NV; ++v) {
                            lanes::store(row + v*lanes::n, lanes::load(in + v*lanes::n));
                        }
                    } else {
                        for (int64_t j = 0; j < lo; ++j) {
                            row[j] = before != nullptr ? before[c*before_stride + P + from + j] : 0.0f;
                        }
                        if (hi > lo) {
                            memcpy(row + lo, x + c*x_stride + from + lo, (size_t) (hi - lo) * sizeof(float));
                        }
                        std::fill(row + hi, row + TW, 0.0f);
                    }
                    if (++k == K) {
                        k = 0;
                        ++c;
                    }
                }
            }
            if (first) {
                ggml_panel::prefetch_rows_for_writing(y + o0*OW + t, OW, (int) std::min<int64_t>(MR, o1 - o0), count);
            }
            // the tile of rows [o, o + mr) (mr up to MR, or kNarrowRows for one vector of frames, or
            // kTailRows for a last tile short of a whole one) and frames [tf, tf + TW) of tile f
            const auto tile = [&](int64_t o, int mr, int64_t f) {
                const int64_t tf = t + f*TW;
                const int64_t cf = std::min(TW, t + count - tf);
                const ggml_panel::epilogue epilogue = {
                    res != nullptr ? res + o*res_stride + tf : nullptr, res_stride,
                    snake_a != nullptr ? (const float *) snake_a->data + o : nullptr,
                    snake_b != nullptr ? (const float *) snake_b->data + o : nullptr,
                    nullptr,
                };
                const bool finish = last && (res != nullptr || snake_a != nullptr);
                float * panel = panels + f*ggml_panel::kDepth*TW;
#if defined(GGML_CONV_TAIL_TILES)
                const bool read_in_place = in_place && cf == TW;
#else
                const bool read_in_place = in_place;
#endif
                const ggml_panel::operands<float> operands =
                    read_in_place ? ggml_panel::operands<float>{ weights + o*PP + p0, PP, 1, x + p0*x_stride + tf, x_stride }
                                  : ggml_panel::operands<float>{ weights + o*PP + p0, PP, 1, panel, TW };
                const float * row_bias = last && bias_data != nullptr ? bias_data + o : nullptr;
#if defined(__AVX2__) && !defined(__AVX512F__)
                if (mr == kNarrowRows) {
                    tail_tile<kNarrowRows, 1>(operands, p1 - p0, y + o*OW + tf, OW, first, row_bias, (int) cf,
                                              finish ? &epilogue : nullptr);
                    return;
                }
#endif
#if defined(GGML_CONV_TAIL_TILES)
                if (cf < TW) {
                    const ggml_panel::epilogue * post = finish ? &epilogue : nullptr;
                    float * out = y + o*OW + tf;
                    switch ((cf + lanes::n - 1) / lanes::n) {
                        case 1: tail_tile_rows<1>(mr, operands, p1 - p0, out, OW, first, row_bias, (int) cf, post); break;
                        case 2: tail_tile_rows<2>(mr, operands, p1 - p0, out, OW, first, row_bias, (int) cf, post); break;
                        case 3: tail_tile_rows<3>(mr, operands, p1 - p0, out, OW, first, row_bias, (int) cf, post); break;
                        default: tail_tile_rows<4>(mr, operands, p1 - p0, out, OW, first, row_bias, (int) cf, post); break;
                    }
                    return;
                }
#endif
                ggml_panel::tile_rows(mr, operands, p1 - p0, y + o*OW + tf, OW, first, row_bias, cf,
                                      finish ? &epilogue : nullptr);
            };
            // the rows of every tile of frames: each row tile's weights, read once, serve them all
            int64_t wide = tiles;  // tiles in MR rows
            int64_t o = o0;
#if defined(__AVX2__) && !defined(__AVX512F__)
            // a last tile of one vector of frames in rows of its own
            if (!in_place && count - (tiles - 1)*TW <= lanes::n) {
                --wide;
                for (; o + kNarrowRows <= o1; o += kNarrowRows) {
                    tile(o, kNarrowRows, tiles - 1);
                }
            }
#endif
#if defined(GGML_CONV_TAIL_TILES)
            // a last tile short of a whole one in rows of its own
            const int64_t tail_frames = count - (tiles - 1)*TW;
            if (tail_frames < TW) {
                --wide;
                const int rows = kTailRows[(tail_frames + lanes::n - 1) / lanes::n - 1];
                for (; o + rows <= o1; o += rows) {
                    tile(o, rows, tiles - 1);
                }
            }
#endif
            for (int64_t r = o0; r < o1; r += MR) {
                const int mr = (int) std::min<int64_t>(MR, o1 - r);
                // the next tile's rows, while this one runs
                if (first && r + MR < o1) {
                    ggml_panel::prefetch_rows_for_writing(y + (r + MR)*OW + t, OW,
                                                          (int) std::min<int64_t>(MR, o1 - r - MR), count);
                }
                for (int64_t f = 0; f < wide; ++f) {
                    tile(r, mr, f);
                }
            }
            // the narrowed last tile's rows left over
            for (; wide < tiles && o < o1; o += MR) {
                tile(o, (int) std::min<int64_t>(MR, o1 - o), tiles - 1);
            }
        }
        if (mish) {
            for (int64_t o = o0; o < o1; ++o) {
                ggml_cpu_vec_mish(count, y + o*OW + t, y + o*OW + t);
            }
        }
        if (prior != nullptr || tail != 0) {
            // the separate nodes' steps on the item's rows while they are in cache: prior + y, then
            // the scale, then leaky ReLU as ggml computes it
            const int64_t prior_stride = prior != nullptr ? (int64_t) (prior->nb[1] / sizeof(float)) : 0;
            for (int64_t o = o0; o < o1; ++o) {
                float * row = y + o*OW + t;
                const float * before_row =
                    prior != nullptr ? (const float *) ((const char *) prior->data + n*prior->nb[2]) + o*prior_stride + t
                                     : nullptr;
                for (int64_t j = 0; j < count; ++j) {
                    float v = row[j];
                    if (before_row != nullptr) {
                        v = before_row[j] + v;
                    }
                    if (tail & kTailScale) {
                        v = v * tail_scale;
                    }
                    if (tail & kTailLeaky) {
                        v = (v > 0.0f ? v : 0.0f) + tail_slope * (v < 0.0f ? v : 0.0f);
                    }
                    row[j] = v;
                }
            }
        }
    }, [&] {
        if (G > 1) grouped_nodes_run.fetch_add(1, std::memory_order_relaxed);
        if (prior != nullptr || tail != 0) tail_nodes_run.fetch_add(1, std::memory_order_relaxed);
    });
}

// Largest kernel of the transposed convolution.
constexpr int64_t kTransposeMaxTaps = 64;
// Floats of a worker's buffer for the running chains of one work item, every tap's.
constexpr int64_t kTransposeChainFloats = 64 * 1024;
static_assert(kTransposeMaxTaps * TW * MR <= kTransposeChainFloats, "one tile of rows must fit for every kernel");

// The transposed convolution by phases: output frame u = t*s + p (phase p < s) takes tap
// p + j*s of input frame t - j for every j whose tap exists. For one tap that is a product of
// the output channels (rows) by the frames t (vector lanes), one chain over the input channels,
// computed by the direct convolution's tiles; no zero-stuffed input, no column matrix, and the
// lanes run over whole vectors of frames however wide the stride. A work item holds a group of
// output channels by a group of frames t; its input channels are taken in blocks, and each
// block serves every tap before the next one is read (a block of a channel's weights for all
// taps and the item's rows is one contiguous run), the chains waiting in the worker's buffer.
// Then, per phase, a frame's sum is 0 plus its taps' chains in increasing input-frame order
// (decreasing j), plus the bias.
void conv_transpose_1d_direct(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * a    = dst->src[0];
    const ggml_tensor * b    = dst->src[1];
    const ggml_tensor * bias = dst->src[kBiasSource];
    const ggml_tensor * tail = dst->src[kTailSource];
    const int64_t s  = (int64_t) (intptr_t) userdata;
    const int64_t K  = a->ne[0];
    const int64_t OC = a->ne[1];
    const int64_t IC = a->ne[2];
    const int64_t IW = b->ne[0];
    const int64_t OW = dst->ne[0];
    const int64_t x_stride = (int64_t) (b->nb[1] / sizeof(float));
    const float * weights = (const float *) a->data;
    const float * input = (const float *) b->data;
    const float * bias_data = bias != nullptr ? (const float *) bias->data : nullptr;
    // with a tail, the last D frames are the overlap left for the next run: no tail, no bias
    const int64_t D = tail != nullptr ? tail->ne[0] : 0;
    const int64_t kept = OW - D;

    // frames t of the phases whose output frames u = t*s + p fall in the computed span [lo, hi);
    // as many vectors of them per item as the chains of every tap for a full group of rows leave
    // room for
    const ggml_frame_span span = ggml_limited_frames(dst, OW);
    if (span.lo == span.hi) {
        return;
    }
    const int64_t T0 = span.lo / s;
    const int64_t TT = (span.hi + s - 1) / s;
    const int64_t group_frames = std::clamp<int64_t>(kTransposeChainFloats / (K * kRowGroup) / TW, 1, 4) * TW;
    const int64_t frame_groups = (TT - T0 + group_frames - 1) / group_frames;
    const int64_t widest       = std::min(kRowGroup, kTransposeChainFloats / (K * group_frames) / MR * MR);
    const int64_t row_group    = rows_per_item(OC, frame_groups, nth, widest);
    const int64_t row_groups   = (OC + row_group - 1) / row_group;
    const int64_t chain_stride = group_frames;            // floats between rows of a tap's chains
    const int64_t tap_stride   = row_group * chain_stride;  // floats between taps' chains

    static thread_local std::vector<float> chains;
    chains.resize(kTransposeChainFloats);
    float sums[kTransposeMaxTaps * kFrameGroup];

    GGML_UNUSED(ith);
    ggml_claim_items(dst, row_groups * frame_groups, nth, [&](int64_t item) {
        const int64_t o0 = (item / frame_groups) * row_group;
        const int64_t o1 = std::min(o0 + row_group, OC);
        const int64_t g0 = T0 + (item % frame_groups) * group_frames;
        const int64_t g1 = std::min(g0 + group_frames, TT);
        for (int64_t c0 = 0; c0 < IC; c0 += kChannelBlock) {
            const int64_t c1 = std::min(c0 + kChannelBlock, IC);
            for (int64_t tt = g0; tt < g1; tt += TW) {
                const int64_t te = std::min(tt + TW, g1);
                for (int64_t k = 0; k < K; ++k) {
                    const int64_t j = k / s;
                    // frames t whose input frame t - j exists
                    const int64_t t0 = std::max(tt, j);
                    const int64_t t1 = std::min(te, IW + j);
                    if (t0 >= t1) {
                        continue;
                    }
                    for (int64_t o = o0; o < o1; o += MR) {
                        // channels counted from the block's first
                        const ggml_panel::operands<float> operands = {
                            weights + (c0*OC + o)*K + k, K, OC*K, input + c0*x_stride + (t0 - j), x_stride,
                        };
                        ggml_panel::tile_rows((int) std::min<int64_t>(MR, o1 - o), operands, c1 - c0,
                                              chains.data() + k*tap_stride + (o - o0)*chain_stride + (t0 - g0),
                                              chain_stride, c0 == 0, nullptr, t1 - t0);
                    }
                }
            }
        }
        // output frames [g0 s, g1 s): per phase, 0 plus the chains that reach each frame in
        // increasing input-frame order (decreasing j), then the phases interleaved, plus the bias
        const int64_t live = std::min(s, K);  // phases with taps
        for (int64_t o = o0; o < o1; ++o) {
            for (int64_t p = 0; p < live; ++p) {
                float * sum = sums + p*kFrameGroup;
                std::fill(sum, sum + (g1 - g0), 0.0f);
                for (int64_t k = p + (K - 1 - p) / s * s; k >= p; k -= s) {
                    const int64_t j = k / s;
                    const float * part = chains.data() + k*tap_stride + (o - o0)*chain_stride;
                    const int64_t t1 = std::min(g1, IW + j) - g0;
                    for (int64_t t = std::max(g0, j) - g0; t < t1; ++t) {
                        sum[t] = sum[t] + part[t];
                    }
                }
            }
            float * y = (float *) dst->data + o*OW;
            const float * over = tail != nullptr ? (const float *) ((const char *) tail->data + o*tail->nb[1]) : nullptr;
            const float b = bias_data != nullptr ? bias_data[o] : 0.0f;
            for (int64_t t = g0; t < g1; ++t) {
                const int64_t phases = std::min(s, span.hi - t*s);
                for (int64_t p = t*s < span.lo ? span.lo - t*s : 0; p < phases; ++p) {
                    const int64_t u = t*s + p;
                    float v = p < live ? sums[p*kFrameGroup + (t - g0)] : 0.0f;
                    if (u < D) {
                        v = v + over[u];
                    }
                    y[u] = bias_data != nullptr && u < kept ? v + b : v;
                }
            }
        }
    });
}

} // namespace

ggml_tensor * ggml_cpu_conv_1d_direct(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * bias, int d0,
                                      int p0) {
    return ggml_cpu_conv_1d_direct_ext(ctx, a, b, bias, d0, p0, nullptr);
}

ggml_tensor * ggml_cpu_conv_1d_direct_ext(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * bias,
                                          int d0, int p0, const ggml_cpu_conv_1d_direct_extras * extras) {
    GGML_ASSERT(ggml_ext_dense_f32(a));
    GGML_ASSERT(b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float) && b->nb[1] % sizeof(float) == 0);
    const int groups = extras != nullptr && extras->groups > 1 ? extras->groups : 1;
    GGML_ASSERT(b->ne[1] == a->ne[1] * groups && a->ne[2] % groups == 0 && b->ne[3] == 1 && a->ne[3] == 1);
    GGML_ASSERT(d0 >= 1);
    GGML_ASSERT(bias == nullptr || (ggml_ext_dense_f32(bias) && ggml_nelements(bias) == a->ne[2]));
    // each panel row reads zeros wherever its frames fall outside the input, so any padding on
    // either side is read in place
    const int pad_right = extras != nullptr ? extras->pad_right : 0;
    GGML_ASSERT(p0 >= 0 && pad_right >= 0);
    const int64_t ow = b->ne[0] + p0 + pad_right - (a->ne[0] - 1) * d0;
    GGML_ASSERT(ow >= 1);
    const auto rows_of_floats = [](const ggml_tensor * t) {
        return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 && t->ne[3] == 1;
    };
    ggml_tensor * args[kSources] = { a, b, bias, nullptr, nullptr, nullptr, nullptr, nullptr };
    int n_args = bias != nullptr ? 3 : 2;
    if (extras != nullptr) {
        if (extras->history != nullptr) {
            const ggml_tensor * h = extras->history;
            GGML_ASSERT(rows_of_floats(h) && h->ne[0] == p0 && h->ne[1] == b->ne[1] && h->ne[2] == b->ne[2]);
            GGML_ASSERT(p0 == (a->ne[0] - 1) * d0);
        }
        if (extras->residual != nullptr) {
            const ggml_tensor * r = extras->residual;
            GGML_ASSERT(rows_of_floats(r) && r->ne[0] == ow && r->ne[1] == a->ne[2] && r->ne[2] == b->ne[2]);
        }
        GGML_ASSERT((extras->snake_a == nullptr) == (extras->snake_b == nullptr));
        if (extras->snake_a != nullptr) {
            GGML_ASSERT(ggml_ext_dense_f32(extras->snake_a) && ggml_nelements(extras->snake_a) == a->ne[2]);
            GGML_ASSERT(ggml_ext_dense_f32(extras->snake_b) && ggml_nelements(extras->snake_b) == a->ne[2]);
        }
        GGML_ASSERT(!extras->mish || (extras->residual == nullptr && extras->snake_a == nullptr));
        GGML_ASSERT(extras->history == nullptr || groups == 1);
        if (extras->prior != nullptr) {
            const ggml_tensor * r = extras->prior;
            GGML_ASSERT(rows_of_floats(r) && r->ne[0] == ow && r->ne[1] == a->ne[2] && r->ne[2] == b->ne[2]);
        }
        args[kPriorSource]    = extras->prior;
        args[kHistorySource]  = extras->history;
        args[kResidualSource] = extras->residual;
        args[kSnakeASource]   = extras->snake_a;
        args[kSnakeBSource]   = extras->snake_b;
        for (int i = kHistorySource; i < kSources; ++i) {
            if (args[i] != nullptr) {
                n_args = i + 1;
            }
        }
    }
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, a->ne[2], b->ne[2], 1, args, n_args, conv_1d_direct,
                                        GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_i32(node, kDilationParam, d0);
    ggml_set_op_params_i32(node, kPadParam, p0);
    ggml_set_op_params_i32(node, kGroupsParam, groups);
    ggml_set_op_params_i32(node, kMishParam, extras != nullptr && extras->mish ? 1 : 0);
    if (extras != nullptr) {
        ggml_set_op_params_i32(node, kTailParam, (extras->scaled ? kTailScale : 0) | (extras->leaky ? kTailLeaky : 0));
        ggml_set_op_params_f32(node, kTailScaleParam, extras->scale);
        ggml_set_op_params_f32(node, kTailSlopeParam, extras->leaky_slope);
    }
    ggml_set_name(node, "conv_1d_direct");
    return node;
}

ggml_tensor * ggml_cpu_conv_transpose_1d_direct(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * bias,
                                                int s0, int64_t ow) {
    GGML_ASSERT(ggml_ext_dense_f32(a));
    GGML_ASSERT(a->ne[0] <= kTransposeMaxTaps);
    GGML_ASSERT(b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float) && b->nb[1] % sizeof(float) == 0);
    GGML_ASSERT(b->ne[1] == a->ne[2] && b->ne[2] == 1 && b->ne[3] == 1 && a->ne[3] == 1);
    GGML_ASSERT(s0 >= 1);
    GGML_ASSERT(bias == nullptr || (ggml_ext_dense_f32(bias) && ggml_nelements(bias) == a->ne[1]));
    GGML_ASSERT(ow >= 1 && ow <= (b->ne[0] - 1) * s0 + a->ne[0]);
    ggml_tensor * args[3] = { a, b, bias };
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, a->ne[1], 1, 1, args, bias != nullptr ? 3 : 2,
                                        conv_transpose_1d_direct, GGML_N_TASKS_MAX, (void *) (intptr_t) s0);
    ggml_set_name(node, "conv_transpose_1d_direct");
    return node;
}

ggml_tensor * ggml_cpu_conv_transpose_1d_direct_tail(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b,
                                                     ggml_tensor * bias, int s0, ggml_tensor * tail) {
    const int64_t overlap = a->ne[0] - s0;
    GGML_ASSERT(overlap >= 1 && b->ne[0] * s0 >= overlap);
    GGML_ASSERT(tail->type == GGML_TYPE_F32 && tail->nb[0] == sizeof(float) && tail->nb[1] % sizeof(float) == 0);
    GGML_ASSERT(tail->ne[0] == overlap && tail->ne[1] == a->ne[1] && tail->ne[2] == 1 && tail->ne[3] == 1);
    ggml_tensor * node = ggml_cpu_conv_transpose_1d_direct(ctx, a, b, bias, s0, b->ne[0] * s0 + overlap);
    node->src[kBiasSource] = bias;
    node->src[kTailSource] = tail;
    return node;
}

uint64_t ggml_cpu_conv_1d_grouped_run(void) { return grouped_nodes_run.load(std::memory_order_relaxed); }

uint64_t ggml_cpu_conv_1d_tail_run(void) { return tail_nodes_run.load(std::memory_order_relaxed); }

uint64_t ggml_cpu_conv_1d_in_place_items_run(void) { return in_place_items_run.load(std::memory_order_relaxed); }

uint64_t ggml_cpu_conv_1d_pieces_run(void) { return pieces_run.load(std::memory_order_relaxed); }

bool ggml_cpu_frames_limitable(const ggml_tensor * node) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) {
        return false;
    }
    ggml_custom_op_params params;
    memcpy(&params, node->op_params, sizeof(params));
    // the streaming transposed form keeps its last frames as the next run's overlap: all of them
    return params.fun == conv_1d_direct || params.fun == ggml_ext_snake_beta_forward ||
           (params.fun == conv_transpose_1d_direct && node->src[kTailSource] == nullptr);
}

void ggml_cpu_limit_frames(ggml_tensor * node, ggml_tensor * limit) {
    GGML_ASSERT(ggml_cpu_frames_limitable(node));
    GGML_ASSERT(limit->type == GGML_TYPE_I32 && ggml_nelements(limit) == 2 && ggml_is_contiguous(limit));
    node->src[kFrameLimitSource] = limit;
}
