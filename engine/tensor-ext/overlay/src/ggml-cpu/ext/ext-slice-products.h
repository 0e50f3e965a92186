#pragma once

// Register-tiled products of the CPU attention nodes: c = a . b over a slice whose vector lanes run
// along the contiguous axis of the right-hand operand (keys for the scores, a head's channels for
// the context); each step broadcasts one value per row (a query's channel, or a query's probability
// of one key). Every sum is one fused multiply-add chain from 0 in the order of the summed index,
// so a value's bits do not depend on which tile or thread computes it.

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
    // Unrolled, so that the sums stay in registers.
    float* const c = s.c + r0 * s.c_row + j0;
#pragma GCC unroll 8
    for (int r = 0; r < mr; ++r) {
#pragma GCC unroll 8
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
