// MUL_MAT_ACC on the CPU: acc[j, i] += sum over k of a[k, j] * b[k, i].
//
// Each result element is one fused multiply-add chain over k in increasing order, started
// at 0 and added onto acc at the end, so the value does not depend on the blocking below.
// Vector lanes hold neighbouring rows j (a packed, transposed block of a), each lane running
// its own chain; b is broadcast per column. k is blocked so the packed block stays in cache,
// the running sums waiting in a small per-thread tile between k blocks.

#include "ext-ops.h"

#include "../ggml-cpu-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "ext-f32-lanes.h"

namespace {

using lanes = ggml_f32_lanes;

// vectors per row block: 6 columns by 2 vectors of 8 or 16 lanes, by 4 of 4 (NEON's 32 registers
// hold 24 sums, 4 rows' vectors and a column's value; 2 would leave its pipes waiting), or 4 floats
constexpr int     NV = lanes::n == 4 || lanes::n == 1 ? 4 : 2;
constexpr int64_t JB = NV * lanes::n;         // rows of a per block
constexpr int     NC = 6;                     // columns of b per micro tile
constexpr int64_t IB = 16 * NC;               // columns of b per work tile
constexpr int64_t KC = 256;                   // k per packed block

struct mm_acc_shape {
    const ggml_tensor * a;
    const ggml_tensor * b;
    int64_t K, M, N;
};

// a[k, j0 + l] for k in [k0, k1) into packed[(k - k0)*JB + l]; rows beyond M are zero
void pack_block(const mm_acc_shape & s, int64_t j0, int64_t k0, int64_t k1, float * packed) {
    const size_t nb00 = s.a->nb[0];
    const size_t nb01 = s.a->nb[1];

    // full blocks of dense rows: one gather per vector of rows and k
    if (lanes::n > 1 && nb00 == sizeof(float) && nb01 % sizeof(float) == 0 && j0 + JB <= s.M &&
        (JB - 1) * (nb01 / sizeof(float)) <= INT32_MAX) {
        const float * base = (const float *) ((const char *) s.a->data + j0*nb01) + k0;
        const int32_t stride = (int32_t) (nb01 / sizeof(float));
        for (int64_t k = 0; k < k1 - k0; ++k) {
            for (int v = 0; v < NV; ++v) {
                lanes::store(packed + k*JB + v*lanes::n, lanes::gather_rows(base + v*lanes::n*stride + k, stride));
            }
        }
        return;
    }

    for (int64_t l = 0; l < JB; ++l) {
        const int64_t j = j0 + l;
        if (j >= s.M) {
            for (int64_t k = k0; k < k1; ++k) {
                packed[(k - k0)*JB + l] = 0.0f;
            }
            continue;
        }
        const char * row = (const char *) s.a->data + j*nb01;
        for (int64_t k = k0; k < k1; ++k) {
            packed[(k - k0)*JB + l] = *(const float *) (row + k*nb00);
        }
    }
}

// sums[c][0..JB) continue their chains over k in [k0, k1) for columns i0 .. i0 + nc - 1
template <int nc>
void micro_tile(const mm_acc_shape & s, const float * packed, int64_t k0, int64_t k1, int64_t i0, bool first, float * sums) {
    typename lanes::v acc[nc][NV];
    for (int c = 0; c < nc; ++c) {
        for (int v = 0; v < NV; ++v) {
            acc[c][v] = first ? lanes::zero() : lanes::load(sums + c*JB + v*lanes::n);
        }
    }

    const size_t nb10 = s.b->nb[0];
    const char * col[nc];
    for (int c = 0; c < nc; ++c) {
        col[c] = (const char *) s.b->data + (i0 + c)*s.b->nb[1] + k0*nb10;
    }

    for (int64_t k = k0; k < k1; ++k) {
        typename lanes::v av[NV];
        for (int v = 0; v < NV; ++v) {
            av[v] = lanes::load(packed + (k - k0)*JB + v*lanes::n);
        }
        for (int c = 0; c < nc; ++c) {
            const typename lanes::v bv = lanes::bcast(*(const float *) col[c]);
            col[c] += nb10;
            for (int v = 0; v < NV; ++v) {
                acc[c][v] = lanes::fma(av[v], bv, acc[c][v]);
            }
        }
    }

    for (int c = 0; c < nc; ++c) {
        for (int v = 0; v < NV; ++v) {
            lanes::store(sums + c*JB + v*lanes::n, acc[c][v]);
        }
    }
}

void micro_tile_n(int nc, const mm_acc_shape & s, const float * packed, int64_t k0, int64_t k1, int64_t i0, bool first, float * sums) {
    switch (nc) {
        case 1: micro_tile<1>(s, packed, k0, k1, i0, first, sums); break;
        case 2: micro_tile<2>(s, packed, k0, k1, i0, first, sums); break;
        case 3: micro_tile<3>(s, packed, k0, k1, i0, first, sums); break;
        case 4: micro_tile<4>(s, packed, k0, k1, i0, first, sums); break;
        case 5: micro_tile<5>(s, packed, k0, k1, i0, first, sums); break;
        case 6: micro_tile<6>(s, packed, k0, k1, i0, first, sums); break;
        default: GGML_ABORT("fatal error");
    }
}

// acc[j, i] = sum + acc[j, i] for the tile's rows and columns
void add_onto(ggml_tensor * dst, int64_t j0, int64_t nj, int64_t i0, int64_t ni, const float * sums) {
    const size_t nb0 = dst->nb[0];
    for (int64_t c = 0; c < ni; ++c) {
        char * col = (char *) dst->data + (i0 + c)*dst->nb[1] + j0*nb0;
        const float * sc = sums + c*JB;
        if (nb0 == sizeof(float) && nj == JB) {
            float * d = (float *) col;
            for (int v = 0; v < NV; ++v) {
                lanes::store(d + v*lanes::n, lanes::add(lanes::load(sc + v*lanes::n), lanes::load(d + v*lanes::n)));
            }
            continue;
        }
        for (int64_t l = 0; l < nj; ++l) {
            float * d = (float *) (col + l*nb0);
            *d = sc[l] + *d;
        }
    }
}

} // namespace

size_t ggml_cpu_mul_mat_acc_work_size(const ggml_tensor * node, int n_tasks) {
    GGML_UNUSED(node);
    return (size_t) n_tasks * ((KC*JB + IB*JB)*sizeof(float) + GGML_CPU_EXT_THREAD_PAD);
}

void ggml_compute_forward_mul_mat_acc(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];

    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t K = src0->ne[0];
    const int64_t M = src0->ne[1];
    const int64_t N = src1->ne[1];

    GGML_ASSERT(src1->ne[0] == K);
    GGML_ASSERT(dst->ne[0] == M && dst->ne[1] == N);
    GGML_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    GGML_ASSERT(src1->ne[2] == 1 && src1->ne[3] == 1);
    GGML_ASSERT(dst->ne[2] == 1 && dst->ne[3] == 1);

    if (K == 0) {
        return; // an empty product leaves acc as it is
    }

    const size_t per_thread = (KC*JB + IB*JB)*sizeof(float) + GGML_CPU_EXT_THREAD_PAD;
    GGML_ASSERT(params->wsize >= per_thread * params->nth);
    float * packed = (float *) ((char *) params->wdata + params->ith*per_thread);
    float * sums   = packed + KC*JB;

    const mm_acc_shape s = { src0, src1, K, M, N };

    // work tiles of JB rows by IB columns, row blocks outermost, in ranges over the threads
    const int64_t nj = (M + JB - 1) / JB;
    const int64_t ni = (N + IB - 1) / IB;
    const int64_t nt = nj * ni;
    int64_t t0, t1;
    ggml_cpu_ext_thread_range(params, nt, &t0, &t1);

    for (int64_t t = t0; t < t1; ++t) {
        const int64_t j0 = (t / ni) * JB;
        const int64_t i0 = (t % ni) * IB;
        const int64_t i1 = std::min<int64_t>(i0 + IB, N);

        for (int64_t k0 = 0; k0 < K; k0 += KC) {
            const int64_t k1 = std::min<int64_t>(k0 + KC, K);
            pack_block(s, j0, k0, k1, packed);
            for (int64_t i = i0; i < i1; i += NC) {
                const int nc = (int) std::min<int64_t>(NC, i1 - i);
                micro_tile_n(nc, s, packed, k0, k1, i, k0 == 0, sums + (i - i0)*JB);
            }
        }

        add_onto(dst, j0, std::min<int64_t>(JB, M - j0), i0, i1 - i0, sums);
    }
}
