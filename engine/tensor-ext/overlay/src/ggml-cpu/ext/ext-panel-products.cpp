// The CPU matrix product of f32 and f16 weights by a frame sequence (ggml-cpu-ext-products.h).
//
// The tiles' lanes run along the columns (frames): src1 is copied into the work buffer transposed,
// TW columns side by side per panel (for f16 weights each value rounded to f16, as the dot
// kernels' conversion of src1 rounds it). Each work item (a group of weight rows by one panel of
// columns, claimed by whichever thread is free) runs its tiles over the panel, broadcasting the
// weights from their own rows, the sums waiting in the item's buffer between depth blocks, and
// writes the finished sums into dst's rows. Every result is one fused multiply-add chain over k
// in increasing order started at 0, whatever the threads or the blocking.
//
// The first item of each panel fills it and marks it ready; the panel's other items, claimed
// later, wait for that mark alone. No share waits for all the others inside the node: with a
// shallow depth the copy costs about as much as a barrier, and on a shared machine a barrier
// waits for whichever thread the system has stopped.

#include "ggml-cpu-ext-products.h"
#include "ggml-cpu-ext-libm.h"

#include "ext-ops.h"

#include "../ggml-cpu-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "ext-dense-f32.h"
#include "ext-frame-linear-tiles.h"
#include "ext-transpose-block.h"
#include "ext-item-claims.h"
#include "ext-layer-norm-row.h"
#include "ext-panel-tile.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// A spinning thread's hint to the core that it only waits, so that it leaves its resources to a
// sibling thread (pause on x86, yield on arm64).
inline void spin_pause() {
#if defined(__SSE2__)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

using ggml_panel::MR;
using ggml_panel::TW;

std::atomic<uint64_t> panel_products_run{0};

// Weight rows per work item at most.
constexpr int64_t kRowGroup = 16 * MR;
#if defined(__AVX2__) && !defined(__AVX512F__)
// Rows of the tiles over a panel of one vector of columns on AVX2.
constexpr int kNarrowRows = 8;

// A tile of kNarrowRows rows over one vector of lanes, in a call of its own so that its sums and
// row pointers keep the registers.
template <typename W>
__attribute__((noinline)) void narrow_tile(const ggml_panel::operands<W> & a, int64_t depth, float * sums, bool first) {
    ggml_panel::tile<W, kNarrowRows, 1, false>(a, depth, sums, TW, first, nullptr, ggml_panel::lanes::n, nullptr);
}
#endif
#if defined(GGML_PANEL_SHORT_ROWS)
// A tile of kShortRows[nv - 1] rows over nv whole vectors of lanes, in a call of its own as above.
template <typename W, int nv>
__attribute__((noinline)) void short_tile(const ggml_panel::operands<W> & a, int64_t depth, float * sums, bool first) {
    ggml_panel::tile<W, ggml_panel::kShortRows[nv - 1], nv, false>(a, depth, sums, TW, first, nullptr,
                                                                   nv * ggml_panel::lanes::n, nullptr);
}
#endif

struct product_shape {
    int64_t K;     // depth
    int64_t rows;  // weight rows: dst's row width
    int64_t cols;  // src1's rows, every batch entry's in turn: dst's rows
    int64_t panels;
};

product_shape shape_of(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const int64_t cols = src1->ne[1] * src1->ne[2] * src1->ne[3];
    return { src0->ne[0], src0->ne[1], cols, (cols + TW - 1) / TW };
}

float rounded_as_f16(float x) { return GGML_FP16_TO_FP32(GGML_FP32_TO_FP16(x)); }

// rounded_as_f16 over n values in place: four at a time on NEON, whose conversions round as the
// library's does (to nearest, ties to even, to infinity past the largest half); a NaN, whose
// payload the two treat differently, goes through the library's own
void round_as_f16(float * v, int64_t n) {
    int64_t j = 0;
#if defined(__ARM_NEON) && defined(__aarch64__)
    for (; j + 4 <= n; j += 4) {
        const float32x4_t x = vld1q_f32(v + j);
        if (vminvq_u32(vceqq_f32(x, x)) == 0) {
            for (int64_t i = j; i < j + 4; ++i) {
                v[i] = rounded_as_f16(v[i]);
            }
            continue;
        }
        vst1q_f32(v + j, vcvt_f32_f16(vcvt_f16_f32(x)));
    }
#endif
    for (; j < n; ++j) {
        v[j] = rounded_as_f16(v[j]);
    }
}

// Panel g of src1 into `panel`: columns [g TW, g TW + TW) of depth step p at panel[p TW + lane],
// zero past the last column.
void fill_panel(const ggml_tensor * dst, const product_shape & s, int64_t g, float * panel) {
    const bool round = dst->src[0]->type == GGML_TYPE_F16;
    const float * x = (const float *) dst->src[1]->data;
    const int64_t c0 = g*TW;
    const int64_t count = std::min(TW, s.cols - c0);
#if defined(GGML_SQUARE_BLOCKS_IN_REGISTERS) && !defined(__AVX512F__)
    // 16 x 16 blocks through the registers rather than value by value: the items of the panel's
    // other row groups wait for its fill
    ggml_square_blocks::transpose(x + c0*s.K, s.K, panel, TW, count, s.K);
    for (int64_t p = 0; p < s.K; ++p) {
        float * step = panel + p*TW;
        if (round) {
            round_as_f16(step, count);
        }
        std::fill(step + count, step + TW, 0.0f);
    }
#else
    // one cache line of each column's row at a time: each line is read once, whole
    constexpr int64_t kBlock = 16;
    for (int64_t b0 = 0; b0 < s.K; b0 += kBlock) {
        const int64_t b1 = std::min(b0 + kBlock, s.K);
        for (int64_t j = 0; j < count; ++j) {
            const float * row = x + (c0 + j)*s.K;
            for (int64_t p = b0; p < b1; ++p) {
                panel[p*TW + j] = round ? rounded_as_f16(row[p]) : row[p];
            }
        }
        for (int64_t p = b0; p < b1; ++p) {
            std::fill(panel + p*TW + count, panel + p*TW + TW, 0.0f);
        }
    }
#endif
}

// A panel's ready mark: one bit per panel in the product node's op_params, after the words the
// library and our hints use for a product (0 its precision, 1 its hint) and before the item
// claims. Products of more panels than the bits cover copy each further panel in every item that
// reads it, into the worker's own buffer.
constexpr int     kReadyParam  = 2;
constexpr int64_t kMarkedPanels = (int64_t) (kItemClaimParam - kReadyParam) * 32;
static_assert(kReadyParam < kItemClaimParam, "the ready marks overlap the item claims");

int32_t * ready_word(ggml_tensor * dst, int64_t g) { return dst->op_params + kReadyParam + g/32; }

void mark_ready(ggml_tensor * dst, int64_t g) {
    __atomic_fetch_or(ready_word(dst, g), (int32_t) (1u << (g % 32)), __ATOMIC_RELEASE);
}

// Whether the 32-bit word another thread sets comes to satisfy `reached` within `polls` polls.
template <typename Reached>
bool word_reaches_within(const int32_t * word, int polls, Reached && reached) {
    for (int i = 0; i < polls; ++i) {
        if (reached(__atomic_load_n(word, __ATOMIC_ACQUIRE))) {
            return true;
        }
        spin_pause();
    }
    return reached(__atomic_load_n(word, __ATOMIC_ACQUIRE));
}

// Whether a mark bit is set within `polls` polls.
bool mark_set_within(const int32_t * word, int32_t bit, int polls) {
    return word_reaches_within(word, polls, [bit](int32_t v) { return (v & bit) != 0; });
}

// A panel's fill takes microseconds; past a few thousand polls its filler has most likely been
// stopped by the system, and the waiting thread gives its core up instead of holding it.
void wait_ready(ggml_tensor * dst, int64_t g) {
    constexpr int kPolls = 4096;
    for (int polls = 0; (__atomic_load_n(ready_word(dst, g), __ATOMIC_ACQUIRE) & (int32_t) (1u << (g % 32))) == 0;
         ++polls) {
        if (polls >= kPolls) {
            std::this_thread::yield();
        } else {
            spin_pause();
        }
    }
}

template <typename W>
void run_items(const ggml_compute_params * params, ggml_tensor * dst, const product_shape & s, float * panels) {
    const ggml_tensor * src0 = dst->src[0];
    const W * weights = (const W *) src0->data;
    const int64_t w_stride = (int64_t) (src0->nb[1] / sizeof(W));
    const int64_t group = ggml_panel::rows_per_item(s.rows, s.panels, params->nth, kRowGroup);
    const int64_t groups = (s.rows + group - 1) / group;
    const int64_t y_stride = (int64_t) (dst->nb[1] / sizeof(float));
    float * y = (float *) dst->data;

    static thread_local std::vector<float> sums_buffer;
    sums_buffer.resize((size_t) (kRowGroup * TW));
    float * sums = sums_buffer.data();
    static thread_local std::vector<float> own_panel;

    // Item i is row group i / panels of panel i % panels: the first `panels` items, claimed
    // before any other, fill the panels, so a waiting item never waits for one not yet claimed.
    const auto item = [&](int64_t i) {
        const int64_t g  = i % s.panels;
        const int64_t r0 = (i / s.panels) * group;
        const int64_t r1 = std::min(r0 + group, s.rows);
        const int64_t c0 = g*TW;
        const int64_t count = std::min(TW, s.cols - c0);
        float * panel = g < kMarkedPanels ? panels + g*s.K*TW : nullptr;
        if (panel == nullptr) {
            own_panel.resize((size_t) (s.K*TW));
            panel = own_panel.data();
            fill_panel(dst, s, g, panel);
        } else if (r0 == 0) {
            fill_panel(dst, s, g, panel);
            mark_ready(dst, g);
        } else {
            wait_ready(dst, g);
        }
        for (int64_t p0 = 0; p0 < s.K; p0 += ggml_panel::kDepth) {
            const int64_t p1 = std::min(p0 + ggml_panel::kDepth, s.K);
            int64_t r = r0;
            int64_t lanes_used = count;
#if defined(__AVX2__) && !defined(__AVX512F__)
            // Whole vectors of lanes: the panel's lanes past the last column are zeros and the sums
            // buffer is TW wide, so a short panel's tiles need no masked loads, which on AVX2 cost
            // the tile its registers (a 10-column panel took 2.6 times a whole one). A panel of one
            // vector runs in tiles of 8 rows: 6 sums wait on the multiply-add's latency.
            lanes_used = count <= ggml_panel::lanes::n ? ggml_panel::lanes::n : TW;
            for (; lanes_used == ggml_panel::lanes::n && r + kNarrowRows <= r1; r += kNarrowRows) {
                narrow_tile<W>({ weights + r*w_stride + p0, w_stride, 1, panel + p0*TW, TW }, p1 - p0,
                               sums + (r - r0)*TW, p0 == 0);
            }
#elif defined(GGML_PANEL_SHORT_ROWS)
            // Whole vectors of lanes, as on AVX2: NEON has no masked load, and a part of a vector
            // in the tile's loop costs it its registers. A panel of fewer vectors than a tile's
            // runs in tiles of more rows, enough chains to fill the multiply-add pipes.
            const int nv = (int) ((count + ggml_panel::lanes::n - 1) / ggml_panel::lanes::n);
            lanes_used = nv * ggml_panel::lanes::n;
            if (nv < ggml_panel::NV) {
                const int rows = ggml_panel::kShortRows[nv - 1];
                for (; r + rows <= r1; r += rows) {
                    const ggml_panel::operands<W> a = { weights + r*w_stride + p0, w_stride, 1, panel + p0*TW, TW };
                    float * out = sums + (r - r0)*TW;
                    switch (nv) {
                        case 1:  short_tile<W, 1>(a, p1 - p0, out, p0 == 0); break;
                        case 2:  short_tile<W, 2>(a, p1 - p0, out, p0 == 0); break;
                        default: short_tile<W, 3>(a, p1 - p0, out, p0 == 0); break;
                    }
                }
            }
#endif
            for (; r < r1; r += MR) {
                const int mr = (int) std::min<int64_t>(MR, r1 - r);
                const ggml_panel::operands<W> a = { weights + r*w_stride + p0, w_stride, 1, panel + p0*TW, TW };
                ggml_panel::tile_rows(mr, a, p1 - p0, sums + (r - r0)*TW, TW, p0 == 0, nullptr, lanes_used);
            }
        }
        // the item's sums [row][column] into dst's rows [column][row]
        ggml_square_blocks::transpose(sums, TW, y + c0*y_stride + r0, y_stride, r1 - r0, count);
    };
    // the last share clears the marks for the node's next run
    ggml_claim_items(dst, groups * s.panels, params->nth, item, [&] {
        for (int w = kReadyParam; w < kItemClaimParam; ++w) {
            __atomic_store_n(dst->op_params + w, 0, __ATOMIC_RELAXED);
        }
    });
}

// The frame linear, with or without a layer norm of its input rows first, in one node. A work item
// is a group of frames (tile rows) by TW outputs (lanes): its tiles broadcast the frames and stream
// the outputs' weight columns as a packed panel, each depth step's TW weights side by side. In the
// transposed weight those lie a whole row of outputs apart per depth step (4 KB for 1024 outputs),
// a walk that keeps few lines in the core's caches and reads every line again for each tile; so the
// items of the first frame group pack their lane group's panel once, past the node's output, and
// count it packed, and the items of later frame groups (claimed after all of the first's) read it
// there, waiting briefly for the count to be whole (past that, each reads its weights in place: the
// same bits, no thread held up). A weight laid out as panels at load (ggml_cpu_frame_linear_pack)
// is read as it lies: no item packs or waits, and the first frame group's tiles stream each panel
// from memory instead of gathering it a row of outputs apart per depth step. With the norm, the
// normalised frames are kept there too: the first item of each frame group normalises the next
// group's frames and marks them ready, and the next group's items (claimed after it) wait briefly
// for that mark alone, or normalise the group for themselves. The first group is normalised by
// the items that start the node, together: each claims runs of its frames (ggml_ext_layer_norm_rows'
// eight at a time) until none is left, and counts those it finished; they go on once the count is
// whole (after a short wait, an item normalises the group for itself).
//
// On several threads a weight laid out as panels is shared out by lane group instead: the items
// go lane group by lane group, each over short frame groups, and each thread takes a run of them
// from its home (ggml_claim_home_items), so a lane group's panel is read from memory into one
// core's cache and serves every frame group there. Claimed frame group by frame group, each
// item read its panel from another core or from memory, the panel a whole lane group's depth: at
// 8 threads on the flow estimator's shapes the tiles ran a quarter slower than on one. Every
// thread then needs every frame group early, so the items that start the node normalise all the
// frames together, in runs as above. A run of outputs (the attention's
// keys) can also be written transposed, frames along rows, past the output: each item copies its
// finished values there while they are in cache, instead of a node that reads them all again.
std::atomic<uint64_t> normed_frame_linears_run{0};

// The node's settings and marks, after the custom-node record in op_params: the transposed
// outputs' first and count, the norm's epsilon, the GELU, the count of packed panels, ready bits,
// one per frame group, then the first group's runs of frames to normalise: the next one to claim
// in the low half, those finished in the high half.
constexpr int kNormKeysFirstParam = 6;
constexpr int kNormKeysCountParam = 7;
constexpr int kNormEpsilonParam = 8;
constexpr int kNormGeluParam    = 9;
constexpr int kPackedPanelsParam = 10;
constexpr int kNormReadyParam   = 11;
constexpr int kNormFirstRunsParam = 13;
constexpr int64_t kNormMarkedGroups = (int64_t) (kNormFirstRunsParam - kNormReadyParam) * 32;
static_assert(sizeof(ggml_custom_op_params) <= kNormKeysFirstParam * sizeof(int32_t), "settings overlap the record");
static_assert(kNormFirstRunsParam < kItemClaimParam, "the ready marks overlap the item claims");

// The norm's scale and shift are absent (null) in a frame linear without the norm.
enum normed_source { kNormX, kNormWeightT, kNormScale, kNormShift, kNormLaneBias, kNormResidual, kNormSources };

// Frames per item at most.
constexpr int64_t kNormRowGroup = 16 * MR;
// Frames per item of a weight shared out by lane group: short items, so that the homes' last
// ones, which threads that ran out take over, end close together.
constexpr int64_t kLaneHomeRowGroup = 4 * MR;
// Runs of frames the first group's counter takes at most: each half of its word stays below 2^15.
constexpr int64_t kMostRuns = 0x7ffe;
// Polls of a group's ready mark before an item normalises the group itself: about a group's norm.
constexpr int kNormPolls = 256;
// Polls of the packed count before an item reads its weights in place.
constexpr int kPackPolls = 256;

// Where the node keeps its parts: the products [frames][out], the transposed outputs
// [batch entry][keys][frames of the entry], the normalised frames [frames][in], the packed panels
// [lane group][in][TW], each from a cache line.
struct normed_shape {
    int64_t in, out, frames;
    bool    laid_out;       // the weight already panels, as ggml_cpu_frame_linear_pack lays them
    int64_t entry_frames;   // x's ne1: frames per batch entry of the transposed outputs
    int64_t keys_first, keys_count;
    int64_t lane_groups;
    bool    norm;
    bool    packed;         // whether the tiles read packed panels rather than the weight in place
    size_t  keys_offset;    // bytes from the node's data to the transposed outputs
    size_t  normed_offset;  // to the normalised frames
    size_t  panels_offset;  // to the packed panels
    int64_t floats;         // the whole node's
};

normed_shape normed_shape_of(const ggml_tensor * x, const ggml_tensor * weight_t, bool norm, int64_t keys_first,
                             int64_t keys_count) {
    normed_shape s;
    s.in = x->ne[0];
    // a weight laid out as panels is [lane groups][in][TW]: ne0 TW, ne2 the groups
    s.laid_out = weight_t->ne[2] > 1;
    s.out = weight_t->ne[0] * weight_t->ne[2];
    s.frames = ggml_nrows(x);
    s.entry_frames = x->ne[1];
    s.keys_first = keys_first;
    s.keys_count = keys_count;
    s.lane_groups = (s.out + TW - 1) / TW;
    s.norm = norm;
    // One lane group's weights already lie side by side (a row of outputs at most TW wide); one
    // tile of frames reads each weight once, in place or packed.
    s.packed = !s.laid_out && s.lane_groups > 1 && s.frames > MR;
    const int64_t keys = GGML_PAD(s.out * s.frames, 16);
    const int64_t normed = keys + GGML_PAD(keys_count * s.frames, 16);
    const int64_t panels = normed + (norm ? GGML_PAD(s.in * s.frames, 16) : 0);
    s.keys_offset = (size_t) keys * sizeof(float);
    s.normed_offset = (size_t) normed * sizeof(float);
    s.panels_offset = (size_t) panels * sizeof(float);
    s.floats = panels + (s.packed ? s.lane_groups * s.in * TW : 0);
    return s;
}

normed_shape normed_shape_of(const ggml_tensor * node) {
    return normed_shape_of(node->src[kNormX], node->src[kNormWeightT], node->src[kNormScale] != nullptr,
                           ggml_get_op_params_i32(node, kNormKeysFirstParam),
                           ggml_get_op_params_i32(node, kNormKeysCountParam));
}

// Lanes [t, t + count) of the transposed weight w ([in][out]) into panel: depth step p's at
// panel[p TW] onwards, zeros past the last lane.
void pack_lanes(const float * w, int64_t in, int64_t out, int64_t t, int64_t count, float * panel) {
    // each step's lanes on a page of their own where the outputs are a thousand and more: the
    // core's prefetchers stop at a page's end, so the steps ahead are asked for here
    constexpr int64_t kAhead = 16;
    for (int64_t p = 0; p < in; ++p) {
        const float * from = w + p*out + t;
        float * to = panel + p*TW;
        if (p + kAhead < in) {
            __builtin_prefetch(from + kAhead*out);
            __builtin_prefetch(from + kAhead*out + count - 1);
        }
        if (count == TW) {
            for (int64_t v = 0; v < TW; v += ggml_f32_lanes::n) {
                ggml_f32_lanes::store(to + v, ggml_f32_lanes::load(from + v));
            }
        } else {
            std::copy(from, from + count, to);
            std::fill(to + count, to + TW, 0.0f);
        }
    }
}

// Whether the 32-bit count at `word` reaches `whole` within `polls` polls.
bool count_reaches_within(const int32_t * word, int32_t whole, int polls) {
    return word_reaches_within(word, polls, [whole](int32_t v) { return v >= whole; });
}

void normed_frame_linear(ggml_tensor * dst, int ith, int nth, void * userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor * x_t       = dst->src[kNormX];
    const ggml_tensor * weight_t  = dst->src[kNormWeightT];
    const ggml_tensor * lane_bias = dst->src[kNormLaneBias];
    const ggml_tensor * residual  = dst->src[kNormResidual];
    const normed_shape s = normed_shape_of(dst);
    const float * scale = s.norm ? (const float *) dst->src[kNormScale]->data : nullptr;
    const float * shift = s.norm ? (const float *) dst->src[kNormShift]->data : nullptr;
    const float eps = ggml_get_op_params_f32(dst, kNormEpsilonParam);
    const bool gelu = ggml_get_op_params_i32(dst, kNormGeluParam) != 0;
    const float * x = (const float *) x_t->data;
    const float * w = (const float *) weight_t->data;
    float * y = (float *) dst->data;
    float * normed = (float *) ((char *) dst->data + s.normed_offset);
    float * keys = (float *) ((char *) dst->data + s.keys_offset);
    float * panels = (float *) ((char *) dst->data + s.panels_offset);
    int32_t * packed_count = dst->op_params + kPackedPanelsParam;

    const int64_t lane_groups = s.lane_groups;
    // whole tiles, and with the norm few enough groups that each has its mark
    const int64_t fewest =
        s.norm ? ((s.frames + kNormMarkedGroups - 1) / kNormMarkedGroups + MR - 1) / MR * MR : MR;
    // by lane group on several threads, while the norm's runs fit their half of the word
    const bool lane_homes = s.laid_out && nth > 1 && (s.frames + GGML_EXT_ROW_SUMS - 1) / GGML_EXT_ROW_SUMS <= kMostRuns;
    const int64_t group  = lane_homes ? kLaneHomeRowGroup
                                      : std::max(ggml_panel::rows_per_item(s.frames, lane_groups, nth, kNormRowGroup), fewest);
    const int64_t groups = (s.frames + group - 1) / group;

    static thread_local std::vector<float> own_normed;

    // frames [f0, f1) normalised into `to` (frame f0 at to[0])
    const auto normalise_frames = [&](int64_t f0, int64_t f1, float * to) {
        ggml_ext_layer_norm_row_run(x + f0*s.in, to, f1 - f0, s.in, scale, shift, eps);
    };
    // frame group g normalised into `to` (the group's first frame at to[0])
    const auto normalise_into = [&](int64_t g, float * to) {
        normalise_frames(g * group, std::min(g * group + group, s.frames), to);
    };
    // frame group g normalised where every item reads it and marked ready
    const auto normalise = [&](int64_t g) {
        normalise_into(g, normed + g*group*s.in);
        __atomic_fetch_or(dst->op_params + kNormReadyParam + g/32, (int32_t) (1u << (g % 32)), __ATOMIC_RELEASE);
    };
    // The first group's runs (all the frames' by lane group) claimed and normalised until none is
    // left; whether all are finished within a short wait after that. A run is claimed only while
    // some are left, so the low half stays below the run count plus the shares.
    int32_t * first_runs = dst->op_params + kNormFirstRunsParam;
    const int64_t first_frames = lane_homes ? s.frames : std::min(group, s.frames);
    const int64_t run_count = (first_frames + GGML_EXT_ROW_SUMS - 1) / GGML_EXT_ROW_SUMS;
    const int32_t runs = (int32_t) std::min(run_count, kMostRuns);
    const auto normalise_first_group = [&]() {
        // a first group too long for the word's halves: each of its items normalises it for itself
        if (run_count > kMostRuns) {
            return false;
        }
        while ((__atomic_load_n(first_runs, __ATOMIC_RELAXED) & 0xffff) < runs) {
            const int32_t run = __atomic_fetch_add(first_runs, 1, __ATOMIC_RELAXED) & 0xffff;
            if (run >= runs) {
                break;
            }
            const int64_t f = (int64_t) run * GGML_EXT_ROW_SUMS;
            normalise_frames(f, std::min(f + GGML_EXT_ROW_SUMS, first_frames), normed + f*s.in);
            __atomic_fetch_add(first_runs, 1 << 16, __ATOMIC_RELEASE);
        }
        return word_reaches_within(first_runs, kNormPolls, [runs](int32_t v) { return (v >> 16) >= runs; });
    };

    // By lane group the items also go in parts of the frames, part after part: the threads' homes
    // then hold runs of a part's frame groups for a few lane groups, and a thread reads its part's
    // frames and its panels once each into its cache (each lane group's run over the part finds
    // the frames there from the last). The reads are least with about sqrt(frames threads /
    // outputs) parts (a power of two up to the threads, so the homes fall on whole parts): 2 for
    // the flow estimator's attention and feed-forward inputs, 4 for its outputs of 256 at 800
    // frames on 8 threads, where one part took 3 % more of the step.
    int64_t parts = 1;
    if (lane_homes) {
        const double best = std::sqrt((double) s.frames * nth / (double) s.out);
        while (parts * 2 <= nth && (double) (parts * 2) <= best * 1.41421356) {
            parts *= 2;
        }
        parts = std::min(parts, groups);
    }
    const int64_t per_part = (groups + parts - 1) / parts;

    // The last round of items in pieces of their frames (ggml_last_round_in_pieces), so that the
    // threads end together; only where every item that packs a panel stays whole.
    const int64_t items = groups * lane_groups;
    ggml_item_pieces claims = ggml_last_round_in_pieces(items, nth, 4);
    if (claims.whole < lane_groups || lane_homes) {
        claims = { items, items, 1 };
    }

    const auto item = [&](int64_t claim) {
        int64_t piece;
        int64_t pieces;
        const int64_t i  = claims.item_of(claim, &piece, &pieces);
        int64_t g = i / lane_groups;
        int64_t lane_group = i % lane_groups;
        if (lane_homes) {
            // part p holds frame groups [p per_part, p per_part + in_part), lane group by lane group
            const int64_t p = i / (per_part * lane_groups);
            const int64_t in_part = std::min(per_part, groups - p*per_part);
            const int64_t j = i - p*per_part*lane_groups;
            lane_group = j / in_part;
            g = p*per_part + j % in_part;
        }
        const int64_t f0 = g * group;
        int64_t r0;
        int64_t r1;
        ggml_item_piece_rows(f0, std::min(f0 + group, s.frames), MR, piece, pieces, &r0, &r1);
        if (r0 == r1) {
            return;
        }
        const int64_t t  = lane_group * TW;
        const int64_t count = std::min(TW, s.out - t);
        // The first group's items normalise it together (by lane group, every item all the
        // frames); a group's first item normalises the next group, a group ahead of the items
        // that wait for it: those items, claimed later, seldom find its mark unset.
        const bool first_group_ready = s.norm && (g == 0 || lane_homes) && normalise_first_group();
        if (s.norm && !lane_homes && t == 0 && piece == 0 && g + 1 < groups) {
            normalise(g + 1);
        }
        // The first group's items pack the panels, which every later item (claimed after all of
        // them) finds counted; one that finds the count short after a short wait (a packer late,
        // or stopped by the system) reads the weight in place: the same bits, no thread held up.
        const float * panel = w + t;
        int64_t panel_step = s.out;
        if (s.laid_out) {
            panel = w + (t / TW)*s.in*TW;
            panel_step = TW;
        } else if (s.packed) {
            float * packed = panels + (t / TW)*s.in*TW;
            if (g == 0) {
                pack_lanes(w, s.in, s.out, t, count, packed);
                __atomic_fetch_add(packed_count, 1, __ATOMIC_RELEASE);
            }
            if (g == 0 || count_reaches_within(packed_count, (int32_t) lane_groups, kPackPolls)) {
                panel = packed;
                panel_step = TW;
            }
        }
        // An item that finds its group's mark unset after a short wait (its maker late, or stopped by
        // the system) normalises the group for itself: the same bits, no thread held up.
        const float * rows = s.norm ? normed + f0*s.in : x + f0*s.in;
        if (s.norm && !first_group_ready &&
            (g == 0 || lane_homes ||
             !mark_set_within(dst->op_params + kNormReadyParam + g/32, (int32_t) (1u << (g % 32)), kNormPolls))) {
            own_normed.resize((size_t) (group*s.in));
            normalise_into(g, own_normed.data());
            rows = own_normed.data();
        }
        ggml_frame_linear::lane_group_tiles(
            {rows + (r0 - f0)*s.in, s.in, panel, panel_step, y + r0*s.out + t, s.out, count,
             lane_bias != nullptr ? (const float *) lane_bias->data + t : nullptr,
             residual != nullptr ? (const float *) residual->data + r0*s.out + t : nullptr, gelu, true},
            r1 - r0);
        // the item's transposed outputs, a run of frames of one batch entry at a time
        const int64_t c0 = std::max(t, s.keys_first);
        const int64_t c1 = std::min(t + count, s.keys_first + s.keys_count);
        for (int64_t f = r0; f < r1 && c0 < c1;) {
            const int64_t entry = f / s.entry_frames;
            const int64_t fe = std::min(r1, (entry + 1) * s.entry_frames);
            ggml_square_blocks::transpose(y + f*s.out + c0, s.out,
                                          keys + (entry*s.keys_count + c0 - s.keys_first)*s.entry_frames +
                                              (f - entry*s.entry_frames),
                                          s.entry_frames, fe - f, c1 - c0);
            f = fe;
        }
    };
    // the last share clears the count and the marks for the node's next run
    const auto clear = [&] {
        for (int i = kPackedPanelsParam; i < kItemClaimParam; ++i) {
            __atomic_store_n(dst->op_params + i, 0, __ATOMIC_RELAXED);
        }
    };
    if (lane_homes) {
        ggml_claim_home_items(dst, items, nth, item, clear);
    } else {
        ggml_claim_items(dst, claims.claims(), nth, item, clear);
    }
    if (ith == 0 && s.norm) {
        normed_frame_linears_run.fetch_add(1, std::memory_order_relaxed);
    }
}

// The frame linear's node, with the norm when norm_weight is given, and the view of its products
// with x's shape.
ggml_tensor * frame_linear_node(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_weight, ggml_tensor * norm_bias,
                                float eps, ggml_tensor * weight_t, ggml_tensor * bias, ggml_tensor * residual,
                                bool gelu_erf, int64_t keys_first, int64_t keys_count) {
    GGML_ASSERT(ggml_ext_dense_f32(x) && ggml_ext_dense_f32(weight_t) && weight_t->ne[3] == 1 && x->ne[0] == weight_t->ne[1]);
    GGML_ASSERT(weight_t->ne[2] == 1 || weight_t->ne[0] == TW);
    const normed_shape s = normed_shape_of(x, weight_t, norm_weight != nullptr, keys_first, keys_count);
    GGML_ASSERT(keys_first >= 0 && keys_count >= 0 && keys_first + keys_count <= s.out);
    if (norm_weight != nullptr) {
        for (const ggml_tensor * v : { norm_weight, norm_bias }) {
            GGML_ASSERT(ggml_ext_dense_f32(v) && ggml_nelements(v) == s.in);
        }
    }
    GGML_ASSERT(bias == nullptr || (ggml_ext_dense_f32(bias) && ggml_nelements(bias) == s.out));
    GGML_ASSERT(residual == nullptr || (ggml_ext_dense_f32(residual) && ggml_nelements(residual) == s.out * s.frames));
    ggml_tensor * args[kNormSources] = { x, weight_t, norm_weight, norm_bias, bias, residual };
    int n_args = kNormSources;
    while (args[n_args - 1] == nullptr) {
        --n_args;
    }
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, s.floats, 1, 1, 1, args, n_args, normed_frame_linear,
                                        GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_i32(node, kNormKeysFirstParam, (int32_t) keys_first);
    ggml_set_op_params_i32(node, kNormKeysCountParam, (int32_t) keys_count);
    ggml_set_op_params_f32(node, kNormEpsilonParam, eps);
    ggml_set_op_params_i32(node, kNormGeluParam, gelu_erf ? 1 : 0);
    ggml_set_name(node, norm_weight != nullptr ? "normed_frame_linear" : "frame_linear");
    const size_t row = (size_t) s.out * sizeof(float);
    return ggml_view_4d(ctx, node, s.out, x->ne[1], x->ne[2], x->ne[3], row, row * x->ne[1],
                        row * x->ne[1] * x->ne[2], 0);
}

} // namespace

bool ggml_cpu_panel_product_applies(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    return dst->op == GGML_OP_MUL_MAT && dst->type == GGML_TYPE_F32 &&
           (src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16) && src1->type == GGML_TYPE_F32 &&
           src0->ne[2] == 1 && src0->ne[3] == 1 && src0->nb[0] == ggml_type_size(src0->type) &&
           src0->nb[1] % ggml_type_size(src0->type) == 0 && ggml_is_contiguous(src1) && ggml_is_contiguous(dst);
}

size_t ggml_cpu_panel_product_work_size(const ggml_tensor * dst) {
    const product_shape s = shape_of(dst);
    return (size_t) (std::min(s.panels, kMarkedPanels) * s.K * TW) * sizeof(float) + 64;
}

void ggml_cpu_panel_product(const ggml_compute_params * params, ggml_tensor * dst) {
    GGML_ASSERT(params->wsize >= ggml_cpu_panel_product_work_size(dst));
    const product_shape s = shape_of(dst);
    float * panels = (float *) GGML_PAD((uintptr_t) params->wdata, 64);
    if (dst->src[0]->type == GGML_TYPE_F16) {
        run_items<ggml_fp16_t>(params, dst, s, panels);
    } else {
        run_items<float>(params, dst, s, panels);
    }
    if (params->ith == 0) {
        panel_products_run.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t ggml_cpu_panel_products_run(void) {
    return panel_products_run.load(std::memory_order_relaxed);
}

ggml_tensor * ggml_cpu_frame_linear(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight_t, ggml_tensor * bias,
                                    ggml_tensor * residual, bool gelu_erf) {
    return frame_linear_node(ctx, x, nullptr, nullptr, 0.0f, weight_t, bias, residual, gelu_erf, 0, 0);
}

ggml_tensor * ggml_cpu_frame_linear_normed(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_weight,
                                           ggml_tensor * norm_bias, float eps, ggml_tensor * weight_t,
                                           ggml_tensor * bias, ggml_tensor * residual, bool gelu_erf,
                                           int64_t keys_first, int64_t keys_count) {
    GGML_ASSERT(norm_weight != nullptr && norm_bias != nullptr && eps >= 0.0f && x->ne[3] == 1);
    return frame_linear_node(ctx, x, norm_weight, norm_bias, eps, weight_t, bias, residual, gelu_erf, keys_first,
                             keys_count);
}

ggml_tensor * ggml_cpu_frame_linear_keys(ggml_context * ctx, ggml_tensor * y) {
    ggml_tensor * node = y->view_src;
    GGML_ASSERT(node != nullptr && node->op == GGML_OP_CUSTOM && strcmp(node->name, "normed_frame_linear") == 0);
    const normed_shape s = normed_shape_of(node);
    GGML_ASSERT(s.keys_count > 0);
    const size_t row = (size_t) s.entry_frames * sizeof(float);
    return ggml_view_3d(ctx, node, s.entry_frames, s.keys_count, s.frames / s.entry_frames, row, row * s.keys_count,
                        s.keys_offset);
}

int ggml_cpu_f32_lane_width(void) {
    return ggml_f32_lanes::n;
}

int64_t ggml_cpu_frame_linear_panel_width(int64_t out) {
    return out > TW && out % TW == 0 ? TW : 0;
}

void ggml_cpu_frame_linear_pack(const float * weight_t, int64_t in, int64_t out, float * panels) {
    GGML_ASSERT(in > 0 && ggml_cpu_frame_linear_panel_width(out) > 0);
    for (int64_t t = 0; t < out; t += TW) {
        pack_lanes(weight_t, in, out, t, TW, panels + t*in);
    }
}

uint64_t ggml_cpu_normed_frame_linears_run(void) {
    return normed_frame_linears_run.load(std::memory_order_relaxed);
}
