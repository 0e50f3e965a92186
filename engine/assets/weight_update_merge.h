#pragma once

#include <vector>

#include "engine/assets/weight_adapter.h"

namespace engine::assets {

// Adds one update to the row-major base values of its merged shape, in place, by the
// update's merge mode:
//   accumulate: base[i][k] = fma(scale · b[i][j], a[j][k], base[i][k]) for j ascending,
//     skipping a zero scaled factor;
//   delta_f32: d[i][k] = fma(b[i][j], a[j][k], d[i][k]) for j ascending from 0, then
//     base + scale · d (multiply, then add, each rounded);
//   delta_bf16: bf(bf(scale · d) + base), bf rounding through bfloat16 as ggml does;
//   Kronecker: p = w1[r / w2_rows][c / w2_cols] · w2[r % w2_rows][c % w2_cols], then
//     base + scale · p, or bf(bf(scale · p) + base) for delta_bf16.
// Every element's arithmetic is fixed, so the result is the same bits on any machine;
// rows are split over threads and the loops run on the FMA unit where there is one.
// The base must hold exactly the merged shape's element count.
void merge_weight_update(const WeightUpdate& update, std::vector<float>& base);

}  // namespace engine::assets
