#pragma once

// Register-tiled products of the CPU attention nodes: c = a . b over a slice whose vector lanes run
// along the contiguous axis of the right-hand operand (keys for the scores, a head's channels for
// the context); each step multiplies by one value per row (a query's channel, or a query's
// probability of one key), broadcast, or on NEON one lane of a register holding four of the row's.
// Every sum is one fused multiply-add chain from 0 in the order of the summed index, so a value's
// bits do not depend on which tile or thread computes it.

#include <algorithm>
#include <cstdint>

#include "ext-f32-lanes.h"
#include "ext-panel-tile.h"

namespace ggml_slice {

using lanes = ggml_f32_lanes;

// A tile holds MR rows by NV vectors of columns: the panel products' tile.
using ggml_panel::MR;
using ggml_panel::NV;
constexpr std::int64_t kTileColumns = ggml_panel::TW;

// c[r * c_row + j] = sum over i < depth of a[r * a_row + i] * b[i * b_row + j], for the
// slice's rows and its `columns` columns.
struct Slice {
    const float* a;
    std::int64_t a_row;
    const float* b;
    std::int64_t b_row;
    float* c;
    std::int64_t c_row;
    std::int64_t depth;
    std::int64_t columns;
};

// The sums of mr rows of a (a_row apart) by nv vectors of columns of b (b_row apart per step, the
// last vector holding `last` lanes unless whole): one fused multiply-add chain from 0 per sum over
// the depth, in order.
#if defined(GGML_PANEL_ROW_VALUES_IN_LANES)
// One step of the depth on NEON, which multiplies by one lane of a register: value k of four in
// each row's register, the step's vectors of b at b (moved on to the next step's). The last vector
// holds `last` lanes (1 to 4), or with `last` 0 is the whole vector at b + tail.
template <int k, int last, int mr, int nv>
inline __attribute__((always_inline)) void lane_step(const float32x4_t (&a)[mr], const float*& b, std::int64_t b_row,
                                                     std::int64_t tail, float32x4_t (&acc)[mr][nv]) {
#pragma GCC unroll 8
    for (int v = 0; v < nv; ++v) {
        // No instruction: keeps each vector of b loaded after the multiply-adds before it. The
        // compiler's scheduler otherwise moved all of a step's loads ahead, and with more than 32
        // registers live kept sums in memory.
#pragma GCC unroll 16
        for (int r = 0; r < mr; ++r) asm("" : "+r"(b) : "w"(acc[r][(v + nv - 1) % nv]));
        float32x4_t bv;
        if (v < nv - 1) {
            bv = vld1q_f32(b + v * lanes::n);
        } else if constexpr (last == 0) {
            bv = vld1q_f32(b + tail);
        } else {
            bv = lanes::load(b + v * lanes::n, last);
        }
#pragma GCC unroll 16
        for (int r = 0; r < mr; ++r) acc[r][v] = vfmaq_laneq_f32(acc[r][v], bv, a[r], k);
    }
    b += b_row;
}

// Four steps to an iteration, each row's values of four steps in one register, loaded once for
// the four: a tile of 6 rows by 4 vectors holds its 24 sums, 6 registers of values and a vector
// of b in the 32 registers, where a register per row's value and all four vectors of b (34) kept
// two sums in memory: a step of 24 multiply-adds took 39 instructions, 32 here.
template <int mr, int nv, int last>
inline __attribute__((always_inline)) void lane_accumulate(const float* a, std::int64_t a_row, const float* b,
                                                           std::int64_t b_row, std::int64_t depth, std::int64_t tail,
                                                           float32x4_t (&acc)[mr][nv]) {
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) acc[r][v] = lanes::zero();
    }
    float32x4_t values[mr];
    std::int64_t i = 0;
    for (; i + 4 <= depth; i += 4) {
#pragma GCC unroll 16
        for (int r = 0; r < mr; ++r) values[r] = vld1q_f32(a + r * a_row + i);
        lane_step<0, last>(values, b, b_row, tail, acc);
        lane_step<1, last>(values, b, b_row, tail, acc);
        lane_step<2, last>(values, b, b_row, tail, acc);
        lane_step<3, last>(values, b, b_row, tail, acc);
    }
    // the last one to three steps one at a time, each row's value in every lane
#pragma GCC unroll 1
    for (; i < depth; ++i) {
#pragma GCC unroll 16
        for (int r = 0; r < mr; ++r) values[r] = vld1q_dup_f32(a + r * a_row + i);
        lane_step<0, last>(values, b, b_row, tail, acc);
    }
}

template <int mr, int nv, bool whole>
inline __attribute__((always_inline)) void accumulate(const float* a, std::int64_t a_row, const float* b,
                                                      std::int64_t b_row, std::int64_t depth, int last,
                                                      lanes::v (&acc)[mr][nv]) {
    if constexpr (whole) {
        lane_accumulate<mr, nv, lanes::n>(a, a_row, b, b_row, depth, 0, acc);
    } else if constexpr (nv == 1) {
        // The lanes known when compiled: a load of 1 to 3 lanes at run time is a branch per step.
        switch (last) {
            case 1: lane_accumulate<mr, nv, 1>(a, a_row, b, b_row, depth, 0, acc); break;
            case 2: lane_accumulate<mr, nv, 2>(a, a_row, b, b_row, depth, 0, acc); break;
            case 3: lane_accumulate<mr, nv, 3>(a, a_row, b, b_row, depth, 0, acc); break;
            default: lane_accumulate<mr, nv, lanes::n>(a, a_row, b, b_row, depth, 0, acc); break;
        }
    } else {
        // The last vector read as the whole one ending at the last column, `shift` lanes into the
        // vector before it (their sums are that vector's again, the same chains), then moved down
        // to its own lanes: no branch per step, one code for every count, nothing read past the
        // last column.
        const int shift = lanes::n - last;
        lane_accumulate<mr, nv, 0>(a, a_row, b, b_row, depth, (nv - 1) * lanes::n - shift, acc);
        static constexpr std::uint8_t bytes[32] = {0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,
                                                   11,  12,  13,  14,  15,  255, 255, 255, 255, 255, 255,
                                                   255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
        const uint8x16_t down = vld1q_u8(bytes + shift * sizeof(float));
#pragma GCC unroll 16
        for (int r = 0; r < mr; ++r) {
            acc[r][nv - 1] = vreinterpretq_f32_u8(vqtbl1q_u8(vreinterpretq_u8_f32(acc[r][nv - 1]), down));
        }
    }
}
#else
template <int mr, int nv, bool whole>
inline __attribute__((always_inline)) void accumulate(const float* a, std::int64_t a_row, const float* b,
                                                      std::int64_t b_row, std::int64_t depth, int last,
                                                      lanes::v (&acc)[mr][nv]) {
    for (int r = 0; r < mr; ++r) {
        for (int v = 0; v < nv; ++v) acc[r][v] = lanes::zero();
    }
    for (std::int64_t i = 0; i < depth; ++i) {
        lanes::v bv[nv];
        for (int v = 0; v < nv; ++v) {
            const float* column = b + i * b_row + v * lanes::n;
            bv[v] = !whole && v == nv - 1 ? lanes::load(column, last) : lanes::load(column);
        }
        for (int r = 0; r < mr; ++r) {
            const lanes::v av = lanes::bcast(a[r * a_row + i]);
            for (int v = 0; v < nv; ++v) acc[r][v] = lanes::fma(av, bv[v], acc[r][v]);
        }
    }
}
#endif

// The sums of the slice's rows r0.. (mr of them) by its columns j0...
template <int mr, int nv, bool whole>
inline __attribute__((always_inline)) void accumulate(const Slice& s, std::int64_t r0, std::int64_t j0, int last,
                                                      lanes::v (&acc)[mr][nv]) {
    accumulate<mr, nv, whole>(s.a + r0 * s.a_row, s.a_row, s.b + j0, s.b_row, s.depth, last, acc);
}

// Rows r0.. (mr of them) by columns j0.. (count of them, in nv vectors).
template <int mr, int nv, bool whole>
void tile(const Slice& s, std::int64_t r0, std::int64_t j0, std::int64_t count) {
    int m[nv];
    for (int v = 0; v < nv; ++v) {
        m[v] = whole ? lanes::n : static_cast<int>(std::clamp<std::int64_t>(count - v * lanes::n, 0, lanes::n));
    }
    lanes::v acc[mr][nv];
    accumulate<mr, nv, whole>(s, r0, j0, m[nv - 1], acc);
    // Unrolled, so that the sums stay in registers; the row stride a local, which the stores
    // through float pointers do not make the compiler read again.
    float* const c = s.c + r0 * s.c_row + j0;
    const std::int64_t c_row = s.c_row;
#pragma GCC unroll 8
    for (int r = 0; r < mr; ++r) {
#pragma GCC unroll 8
        for (int v = 0; v < nv; ++v) {
            if (whole) {
                lanes::store(c + r * c_row + v * lanes::n, acc[r][v]);
            } else {
                lanes::store(c + r * c_row + v * lanes::n, acc[r][v], m[v]);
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

inline void row_group(const Slice& s, std::int64_t r0, std::int64_t rows_left, std::int64_t j0) {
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
inline void rows(const Slice& s, std::int64_t r0, std::int64_t r1) {
    for (std::int64_t j = 0; j < s.columns; j += kTileColumns) {
        for (std::int64_t r = r0; r < r1; r += MR) row_group(s, r, r1 - r, j);
    }
}

}  // namespace ggml_slice
