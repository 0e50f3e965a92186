/*
 * Adds one low-rank or Kronecker update to a row-major float matrix in place. merge_weight_update
 * picks the variant, checks the buffer sizes, packs raw pointers and dimensions into a small view
 * struct and splits the rows into chunks for core::run_parallel_chunks. Each chunk passes through
 * a dispatcher that takes either the AVX2/FMA wrapper or the plain build of one shared loop body,
 * so both paths follow the same arithmetic. Chunks cover disjoint output rows, which is why they
 * write to the base without a lock.
 */
#include "engine/assets/weight_update_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/core/cpu_features.h"
#include "engine/core/worker_threads.h"

namespace engine::assets {

namespace {

// Rows per thread hand-off are chosen so each chunk carries about this many values.
constexpr std::size_t k_chunk_values = std::size_t{1} << 16;

using core::cpu_has_avx2_fma;

// ggml's float → bfloat16 → float: round to nearest even, NaN kept quiet.
__attribute__((always_inline)) inline float bf16_round(float value) {
    // The bits are moved with memcpy because reading a float through an integer pointer would be
    // undefined behaviour.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    std::uint32_t half = 0;
    if ((bits & 0x7fffffffu) > 0x7f800000u) {
        // Setting bit 6 makes the NaN quiet. It also keeps it a NaN: a payload held only in the
        // low 16 bits would otherwise shift away and leave the pattern of infinity.
        half = (bits >> 16) | 64u;
    } else {
        // Adds just under half a unit, plus one when the kept half is odd, so a tie goes to the
        // even neighbour. 0x3f808000 becomes 0x3f80ffff and yields 0x3f80, while 0x3f818000
        // becomes 0x3f820000 and yields 0x3f82.
        half = (bits + (0x7fffu + ((bits >> 16) & 1u))) >> 16;
    }
    const std::uint32_t widened = half << 16;
    float out = 0.0f;
    std::memcpy(&out, &widened, sizeof(out));
    return out;
}

// Non-owning view of a low-rank update: a is rank × in, b has rank values for each output row. The
// vectors behind the pointers must stay alive and unchanged while chunks run.
struct LowRankRows {
    const float* a = nullptr;
    const float* b = nullptr;
    std::size_t rank = 0;
    std::size_t in = 0;
    float scale = 1.0f;
    WeightMergeMode mode = WeightMergeMode::delta_f32;
};

// Non-owning view of a Kronecker update. The row count of w1 is not kept, since the row range
// given to the loop already bounds it.
struct KroneckerRows {
    const float* w1 = nullptr;
    const float* w2 = nullptr;
    std::size_t w1_cols = 0;
    std::size_t w2_rows = 0;
    std::size_t w2_cols = 0;
    float scale = 1.0f;
    bool bf16 = false;
};

// `delta` holds one row (in values) of scratch for the delta modes.
__attribute__((always_inline)) inline void low_rank_rows_body(const LowRankRows& u, float* base, std::size_t first,
                                                              std::size_t last, float* delta) {
    const std::size_t in = u.in;
    for (std::size_t i = first; i < last; ++i) {
        float* out = base + i * in;
        const float* b_row = u.b + i * u.rank;
        // This mode adds straight into the base row, so `delta` is never touched and may be empty.
        if (u.mode == WeightMergeMode::accumulate) {
            for (std::size_t j = 0; j < u.rank; ++j) {
                const float c = u.scale * b_row[j];
                // Skipping a zero factor is more than a shortcut: zero times an infinite or NaN
                // value in a would turn the base value into NaN.
                if (c == 0.0f) {
                    continue;
                }
                const float* a_row = u.a + j * in;
                for (std::size_t k = 0; k < in; ++k) {
                    out[k] = std::fma(c, a_row[k], out[k]);
                }
            }
            continue;
        }
        // The scratch row is shared by all rows of a chunk, so it must be cleared before each one.
        std::fill(delta, delta + in, 0.0f);
        for (std::size_t j = 0; j < u.rank; ++j) {
            const float c = b_row[j];
            const float* a_row = u.a + j * in;
            for (std::size_t k = 0; k < in; ++k) {
                delta[k] = std::fma(c, a_row[k], delta[k]);
            }
        }
        if (u.mode == WeightMergeMode::delta_bf16) {
            for (std::size_t k = 0; k < in; ++k) {
                // Two roundings are needed: the scaled delta is rounded before the addition and
                // the sum again after it. Dropping the inner one can change the result.
                out[k] = bf16_round(bf16_round(u.scale * delta[k]) + out[k]);
            }
        } else {
            for (std::size_t k = 0; k < in; ++k) {
                out[k] = out[k] + u.scale * delta[k];
            }
        }
    }
}

__attribute__((always_inline)) inline void kronecker_rows_body(const KroneckerRows& u, float* base, std::size_t first,
                                                               std::size_t last) {
    const std::size_t cols = u.w1_cols * u.w2_cols;
    for (std::size_t r = first; r < last; ++r) {
        // Each w1 row spans w2_rows output rows. With w2_rows = 3, output row 7 combines w1 row 2
        // and w2 row 1.
        const float* w1_row = u.w1 + (r / u.w2_rows) * u.w1_cols;
        const float* w2_row = u.w2 + (r % u.w2_rows) * u.w2_cols;
        float* out = base + r * cols;
        for (std::size_t c1 = 0; c1 < u.w1_cols; ++c1) {
            const float w = w1_row[c1];
            // Each w1 value scales one copy of the w2 row. With w2_cols = 4, c1 = 2 covers output
            // columns 8 to 11.
            float* block = out + c1 * u.w2_cols;
            if (u.bf16) {
                for (std::size_t c2 = 0; c2 < u.w2_cols; ++c2) {
                    const float p = w * w2_row[c2];
                    block[c2] = bf16_round(bf16_round(u.scale * p) + block[c2]);
                }
            } else {
                for (std::size_t c2 = 0; c2 < u.w2_cols; ++c2) {
                    const float p = w * w2_row[c2];
                    block[c2] = block[c2] + u.scale * p;
                }
            }
        }
    }
}

// The body is inlined here so that it is compiled for this function's target. Call it only after
// cpu_has_avx2_fma() has returned true.
QUILLMARSH_X86_TARGET("avx2,fma") void low_rank_rows_avx2(const LowRankRows& u, float* base, std::size_t first,
                                                             std::size_t last, float* delta) {
    low_rank_rows_body(u, base, first, last, delta);
}

QUILLMARSH_X86_TARGET("avx2,fma") void kronecker_rows_avx2(const KroneckerRows& u, float* base, std::size_t first,
                                                              std::size_t last) {
    kronecker_rows_body(u, base, first, last);
}

void low_rank_rows(const LowRankRows& u, float* base, std::size_t first, std::size_t last, float* delta) {
    if (cpu_has_avx2_fma()) {
        low_rank_rows_avx2(u, base, first, last, delta);
    } else {
        low_rank_rows_body(u, base, first, last, delta);
    }
}

void kronecker_rows(const KroneckerRows& u, float* base, std::size_t first, std::size_t last) {
    if (cpu_has_avx2_fma()) {
        kronecker_rows_avx2(u, base, first, last);
    } else {
        kronecker_rows_body(u, base, first, last);
    }
}

// Calls rows(first, last) over [0, rows) in chunks of about k_chunk_values values.
template <typename Rows>
void for_row_chunks(std::size_t rows, std::size_t row_length, const Rows& run) {
    // Rows of 4096 values give 16 rows per chunk, so 100 rows make 7 chunks, the last holding rows
    // 96 to 99. The inner max avoids dividing by zero for empty rows; the outer one keeps at least
    // one row per chunk when a row is longer than the target.
    const std::size_t per_chunk = std::max<std::size_t>(1, k_chunk_values / std::max<std::size_t>(1, row_length));
    const std::size_t chunks = (rows + per_chunk - 1) / per_chunk;
    core::run_parallel_chunks(chunks, [&](std::size_t chunk) {
        const std::size_t first = chunk * per_chunk;
        run(first, std::min(rows, first + per_chunk));
    });
}

}  // namespace

void merge_weight_update(const WeightUpdate& update, std::vector<float>& base) {
    if (const auto* low_rank = std::get_if<LowRankWeightUpdate>(&update.update)) {
        const auto rows = static_cast<std::size_t>(low_rank->out);
        const LowRankRows u{low_rank->a.data(), low_rank->b.data(), static_cast<std::size_t>(low_rank->rank),
                            static_cast<std::size_t>(low_rank->in), update.scale, update.merge_mode};
        // The loops index raw pointers without bounds checks, so all three sizes must agree before
        // any chunk starts.
        if (base.size() != rows * u.in || low_rank->a.size() != u.rank * u.in || low_rank->b.size() != rows * u.rank) {
            throw std::invalid_argument("low-rank update does not fit the base values");
        }
        for_row_chunks(rows, u.in, [&](std::size_t first, std::size_t last) {
            // Each chunk owns its scratch row, so concurrent chunks cannot overwrite each other's
            // deltas.
            std::vector<float> delta(update.merge_mode == WeightMergeMode::accumulate ? 0 : u.in);
            low_rank_rows(u, base.data(), first, last, delta.data());
        });
        return;
    }
    const auto& kronecker = std::get<KroneckerWeightUpdate>(update.update);
    // Only delta_bf16 has its own path here; accumulate and delta_f32 both take the plain float
    // one.
    const KroneckerRows u{kronecker.w1.data(),
                          kronecker.w2.data(),
                          static_cast<std::size_t>(kronecker.w1_cols),
                          static_cast<std::size_t>(kronecker.w2_rows),
                          static_cast<std::size_t>(kronecker.w2_cols),
                          update.scale,
                          update.merge_mode == WeightMergeMode::delta_bf16};
    // The merged matrix has w1_rows · w2_rows rows and w1_cols · w2_cols columns: a 2×3 w1 with a
    // 4×5 w2 needs an 8×15 base.
    const auto rows = static_cast<std::size_t>(kronecker.w1_rows) * u.w2_rows;
    const std::size_t cols = u.w1_cols * u.w2_cols;
    if (base.size() != rows * cols || kronecker.w1.size() != static_cast<std::size_t>(kronecker.w1_rows) * u.w1_cols ||
        kronecker.w2.size() != u.w2_rows * u.w2_cols) {
        throw std::invalid_argument("Kronecker update does not fit the base values");
    }
    for_row_chunks(rows, cols, [&](std::size_t first, std::size_t last) { kronecker_rows(u, base.data(), first, last); });
}

}  // namespace engine::assets
