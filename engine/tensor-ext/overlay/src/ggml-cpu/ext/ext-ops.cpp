// CPU kernels of the added operations (all but the matrix-product ones, which have files
// of their own), the dispatcher entry, the planner's work sizes and the support test.

#include "ext-ops.h"

#include "ggml-ext-types.h"

#include "../ggml-cpu-impl.h"
#include "../simd-mappings.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Computes the added operations in floating point or half precision, and decides which operations
// the CPU takes and how much scratch memory they get. The support test answers first for a node,
// the work-size function sizes the shared buffer, and then each thread enters the dispatcher with
// its own ith and runs the kernel for dst->op. Kernels share no locks here: a thread writes only
// its own rows, channels or sequences of dst, and the scan also keeps a private state vector in
// params->wdata. The support rules, the work sizes and the kernels' asserts and buffer strides
// describe the same layouts, so a change to one has to be carried to the others.
void ggml_cpu_ext_thread_range(const ggml_compute_params * params, int64_t nr, int64_t * first, int64_t * end) {
    // The share is rounded up, so the last threads may get less or nothing: 10 items over 4
    // threads give [0,3), [3,6), [6,9), [9,10), and 5 items give [0,2), [2,4), [4,5), [5,5). Both
    // ends are clamped to nr, which keeps an empty share a valid range with first == end.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    *first = std::min<int64_t>(dr * params->ith, nr);
    *end   = std::min<int64_t>(*first + dr, nr);
}

// ggml_compute_forward_im2col_fast_1d

static inline int64_t ggml_ext_ceil_div(int64_t num, int64_t den) {
    // Rounds up correctly for num >= 0 only, since C++ division truncates toward zero; callers
    // negate a negative number before passing it.
    GGML_ASSERT(den > 0);
    return (num + den - 1) / den;
}

// Truncating division would round a negative quotient up, so that case goes through the ceiling of
// the positive number: -5 over 3 becomes -ceil(5/3) = -2, where plain division gives -1.
static inline int64_t ggml_ext_floor_div(int64_t num, int64_t den) {
    GGML_ASSERT(den > 0);
    return num >= 0 ? num / den : -ggml_ext_ceil_div(-num, den);
}

// Copies n samples that lie step elements apart into a dense run, converting float to half
// precision when the types differ. Step counts elements, not bytes, so the source must be dense
// along its first dimension. A step of 0 repeats src[0] n times, which is what a kernel without
// dilation spacing needs.
template <typename dst_t, typename src_t>
static inline void ggml_ext_im2col_span(dst_t * dst, const src_t * src, int64_t n, int64_t step) {
    if constexpr (std::is_same_v<dst_t, src_t>) {
        if (step == 1) {
            memcpy(dst, src, n * sizeof(dst_t));
            return;
        }
        for (int64_t k = 0; k < n; ++k) {
            dst[k] = src[k * step];
        }
    } else {
        // The one conversion allowed is float to half; another pair of types fails to compile
        // instead of being copied with the wrong meaning.
        static_assert(std::is_same_v<dst_t, ggml_fp16_t> && std::is_same_v<src_t, float>);
        if (step == 1) {
            ggml_cpu_fp32_to_fp16(src, dst, n);
            return;
        }
        for (int64_t k = 0; k < n; ++k) {
            dst[k] = GGML_CPU_FP32_TO_FP16(src[k * step]);
        }
    }
}

template <typename dst_t, typename src_t>
static void ggml_compute_forward_im2col_fast_1d_impl(const ggml_compute_params * params, ggml_tensor * dst) {
    // src0 supplies only the kernel length K; its values are not read, because im2col merely lays
    // out the input samples that a later product will weigh.
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];

    // Declares the ne.. and nb.. names used below from src0, src1 and dst, so those three
    // variables must keep their names.
    GGML_TENSOR_BINARY_OP_LOCALS

    const int32_t s0 = ggml_get_op_params_i32(dst, 0);
    const int32_t p0 = ggml_get_op_params_i32(dst, 2);
    const int32_t d0 = ggml_get_op_params_i32(dst, 4);

    const int64_t K  = ne00;
    const int64_t IW = ne10;
    const int64_t IC = ne11;
    const int64_t N  = ne12;
    const int64_t OW = ne1;

    // One output row holds IC groups of K taps for position t of batch n. Each thread walks all
    // positions but fills only its own channels, so no two threads write the same group, and
    // threads beyond the channel count write nothing.
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t t = 0; t < OW; ++t) {
            dst_t * row = (dst_t *) ((char *) dst->data + t*nb1 + n*nb2);

            // the span of taps that land inside the input, computed once per output position
            const int64_t D = t*s0 - p0;
            // E is the first tap at or after sample 0, and F, below, is one past the last tap
            // before IW. With K = 5, d0 = 2, D = -3 and IW = 5 the taps read samples -3, -1, 1, 3,
            // 5, so E = ceil(3/2) = 2 and F = floor(7/2) + 1 = 4: taps 2 and 3 are copied, the
            // others are zero. A dilation of 0 is accepted only with D >= 0, since a negative D
            // reaches the assert in the division.
            const int64_t E = D >= 0 ? 0 : std::min<int64_t>(K, ggml_ext_ceil_div(-D, d0));
            int64_t F = 0;
            if (D < IW) {
                // without dilation every tap reads sample D
                F = d0 == 0 ? K : std::min<int64_t>(K, ggml_ext_floor_div(IW - 1 - D, d0) + 1);
            }
            // Keeps E <= F <= K, so the lengths E, F - E and K - F below are never negative and
            // add up to K. A negative length would turn into a huge byte count in memset or
            // memcpy. When D lies past the input, E and F are both 0 and the whole group is
            // zeroed.
            F = std::max(F, E);

            for (int64_t c = params->ith; c < IC; c += params->nth) {
                dst_t * out = row + c*K;
                const src_t * in = (const src_t *) ((const char *) src1->data + c*nb11 + n*nb12);

                // Zero bytes are the value 0 in both float and half precision, so one memset
                // serves either output type.
                memset(out, 0, E * sizeof(dst_t));
                ggml_ext_im2col_span(out + E, in + (D + E*d0), F - E, d0);
                memset(out + F, 0, (K - F) * sizeof(dst_t));
            }
        }
    }
}

void ggml_compute_forward_im2col_fast_1d(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];

    GGML_TENSOR_BINARY_OP_LOCALS

    switch (dst->type) {
        case GGML_TYPE_F16:
            {
                GGML_ASSERT(src0->type == GGML_TYPE_F16);
                GGML_ASSERT(src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32);
                GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
                // The implementation steps through src1 by element along time, so samples must be
                // adjacent; channels and batches may have any stride, as they are reached through
                // nb11 and nb12.
                GGML_ASSERT(nb10 == ggml_type_size(src1->type));
                if (src1->type == GGML_TYPE_F16) {
                    ggml_compute_forward_im2col_fast_1d_impl<ggml_fp16_t, ggml_fp16_t>(params, dst);
                } else {
                    ggml_compute_forward_im2col_fast_1d_impl<ggml_fp16_t, float>(params, dst);
                }
            } break;
        case GGML_TYPE_F32:
            {
                GGML_ASSERT(src1->type == GGML_TYPE_F32);
                GGML_ASSERT(nb10 == sizeof(float));
                ggml_compute_forward_im2col_fast_1d_impl<float, float>(params, dst);
            } break;
        default:
            {
                GGML_ABORT("fatal error");
            }
    }
}

// ggml_compute_forward_snake_1d

void ggml_compute_forward_snake_1d(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];

    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    // Rows are addressed as t*C from the data pointer without consulting the strides, which is
    // only right for contiguous tensors.
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    GGML_ASSERT(src1->ne[0] == src0->ne[0] && src1->ne[1] == 1);

    const int64_t C = src0->ne[0];
    const float * alpha = (const float *) src1->data;

    int64_t r0, r1;
    // The split is over time steps; each row holds all C channels, and alpha has one value per
    // channel shared by every row.
    ggml_cpu_ext_thread_range(params, src0->ne[1], &r0, &r1);

    for (int64_t t = r0; t < r1; ++t) {
        const float * x = (const float *) src0->data + t*C;
        float       * y = (float       *) dst->data  + t*C;
        for (int64_t c = 0; c < C; ++c) {
            // no epsilon: alpha = 0 gives a non-finite value, as the model's own formula does
            const float s = sinf(alpha[c] * x[c]);
            // Evaluates x + sin^2(alpha*x)/alpha, the square being taken before the division. For
            // alpha = 2 and x = 0.5, sin(1) is about 0.8415, its square 0.708, and the result
            // about 0.854.
            y[c] = x[c] + s * s / alpha[c];
        }
    }
}

// ggml_compute_forward_ssm_conv_causal_silu

static inline float ggml_ext_silu(float v) {
    // Equals v times the sigmoid of v. For strongly negative finite v the exponential overflows to
    // infinity and the quotient becomes -0, so no clamp is needed.
    return v / (expf(-v) + 1.0f);
}

void ggml_compute_forward_ssm_conv_causal_silu(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * x    = dst->src[0]; // [T, C, B]
    const ggml_tensor * w    = dst->src[1]; // [K, C]
    const ggml_tensor * bias = dst->src[2]; // [C]

    const int64_t T = x->ne[0];
    const int64_t C = x->ne[1];
    const int64_t B = x->ne[2];
    const int64_t K = w->ne[0];

    // The weights, the bias and the output are indexed as dense arrays; only x is read through its
    // strides.
    const float * wd = (const float *) w->data;
    const float * bd = (const float *) bias->data;
    float       * y  = (float       *) dst->data;

    // Work is dealt out one (channel, sequence) pair at a time, so neighbouring pairs go to
    // different threads. Each pair writes a separate column of the output.
    for (int64_t r = params->ith; r < C*B; r += params->nth) {
        const int64_t c = r % C;
        const int64_t b = r / C;

        const char  * xr = (const char *) x->data + c*x->nb[1] + b*x->nb[2];
        const float * wc = wd + c*K;

        for (int64_t t = 0; t < T; ++t) {
            // taps before time 0 see zeros: they are skipped rather than padded
            float s = 0.0f;
            // Tap K-1 reads time t and earlier taps read earlier times, so no output depends on
            // the future. With K = 4 and t = 1 the loop starts at i = 2 and reads times 0 and 1.
            for (int64_t i = std::max<int64_t>(0, K - 1 - t); i < K; ++i) {
                const float xv = *(const float *) (xr + (t - K + 1 + i)*x->nb[0]);
                s = fmaf(xv, wc[i], s);
            }
            s = s + bd[c];
            // The output is [C, T, B] while the input is [T, C, B]: channels become the fastest
            // dimension here, so successive t land C elements apart.
            y[c + C*(b*T + t)] = ggml_ext_silu(s);
        }
    }
}

// ggml_compute_forward_ssm_scan_mamba1

void ggml_compute_forward_ssm_scan_mamba1(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * initial   = dst->src[0]; // [N, 1, C, n_states]
    const ggml_tensor * x         = dst->src[1]; // [1, C, T, S]
    const ggml_tensor * projected = dst->src[2]; // [R + 2N, T, S]
    const ggml_tensor * A         = dst->src[3]; // [N or 1, C]
    const ggml_tensor * ids_t     = dst->src[4]; // [S]
    const ggml_tensor * dt_w      = dst->src[5]; // [R, C]
    const ggml_tensor * dt_bias   = dst->src[6]; // [C]
    const ggml_tensor * Dt        = dst->src[7]; // [C]
    const ggml_tensor * gate      = dst->src[8]; // [C, T, S]

    const int64_t N = initial->ne[0];
    const int64_t C = x->ne[1];
    const int64_t T = x->ne[2];
    const int64_t S = x->ne[3];
    const int64_t R = dt_w->ne[0];
    const int64_t a_size = A->ne[0];

    const int32_t * ids = (const int32_t *) ids_t->data;
    const float   * Ad  = (const float   *) A->data;
    const float   * Wd  = (const float   *) dt_w->data;
    const float   * Bd  = (const float   *) dt_bias->data;
    const float   * Dd  = (const float   *) Dt->data;
    float         * y   = (float         *) dst->data;

    // one state vector per thread, from the planner's work buffer
    float * h = (float *) ((char *) params->wdata + params->ith*(N*sizeof(float) + GGML_CPU_EXT_THREAD_PAD));
    memset(h, 0, N*sizeof(float));

    // Each state depends on the one before it in time, so the time loop cannot be divided; the
    // independent (channel, sequence) pairs are shared out instead.
    for (int64_t r = params->ith; r < C*S; r += params->nth) {
        const int64_t c   = r % C;
        const int64_t seq = r / C;

        // ids picks the starting state for each sequence. Several sequences may name the same one,
        // because the state is copied into h and the initial tensor is only read.
        GGML_ASSERT(ids[seq] >= 0 && ids[seq] < initial->ne[3]);
        const float * h0 = (const float *) ((const char *) initial->data + c*initial->nb[2] + ids[seq]*initial->nb[3]);
        memcpy(h, h0, N*sizeof(float));

        const float * Ac = Ad + c*a_size;
        const float * Wc = Wd + c*R;

        for (int64_t t = 0; t < T; ++t) {
            // One projected row carries three pieces back to back: R inputs of the step size, N
            // input weights (Bv) and N output weights (Cv). It is shared by all channels of that
            // time step.
            const float * p  = (const float *) ((const char *) projected->data + t*projected->nb[1] + seq*projected->nb[2]);
            const float * Bv = p + R;
            const float * Cv = p + R + N;

            float dt = 0.0f;
            for (int64_t j = 0; j < R; ++j) {
                dt = fmaf(Wc[j], p[j], dt);
            }
            dt = dt + Bd[c];
            // Softplus makes the step size non-negative. Above 20 it differs from its argument by
            // about 2e-9, less than a float can show there, so dt is kept as it is, which also
            // avoids overflow in expf for large values.
            if (dt <= 20.0f) {
                dt = logf(expf(dt) + 1.0f);
            }

            const float xv  = *(const float *) ((const char *) x->data + c*x->nb[1] + t*x->nb[2] + seq*x->nb[3]);
            const float dtx = dt * xv;

            // four interleaved partial sums of h*C, added left to right at the end
            float partial[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
            for (int64_t j = 0; j < N; ++j) {
                // A is used with its stored sign, so a state fades only where A is negative. When
                // A has a single value per channel, that value serves all N states.
                const float decay = expf(dt * Ac[a_size == 1 ? 0 : j]);
                // The state is updated before it enters the output sum, so the output at time t
                // already includes the input at time t.
                h[j] = fmaf(h[j], decay, dtx * Bv[j]);
                // State j goes to sum j % 4, so for N = 16 the first sum takes j = 0, 4, 8 and 12.
                // Float addition is not associative: another number of sums or another order of
                // joining them can change the last bits of the result.
                partial[j % 4] = fmaf(h[j], Cv[j], partial[j % 4]);
            }
            const float sum = ((partial[0] + partial[1]) + partial[2]) + partial[3];

            const float g = *(const float *) ((const char *) gate->data + c*gate->nb[0] + t*gate->nb[1] + seq*gate->nb[2]);
            // The skip term x*D is added to the state sum first, and the gate then scales both.
            y[c + C*(seq*T + t)] = fmaf(xv, Dd[c], sum) * ggml_ext_silu(g);
        }

        // The final states follow all C*T*S outputs in the same tensor, N per channel and then by
        // sequence. With C = 2, T = 3, S = 1 and N = 4 the outputs take elements 0 to 5 and the
        // two states start at 6 and 10.
        memcpy(y + C*T*S + N*(c + C*seq), h, N*sizeof(float));
    }
}

// dispatcher entry

void ggml_compute_forward_ext(const ggml_compute_params * params, ggml_tensor * dst) {
    switch (dst->op) {
        case GGML_OP_IM2COL_FAST_1D:       ggml_compute_forward_im2col_fast_1d(params, dst);       break;
        case GGML_OP_MUL_MAT_ACC:          ggml_compute_forward_mul_mat_acc(params, dst);          break;
        case GGML_OP_SNAKE_1D:             ggml_compute_forward_snake_1d(params, dst);             break;
        case GGML_OP_SSM_CONV_CAUSAL_SILU: ggml_compute_forward_ssm_conv_causal_silu(params, dst); break;
        case GGML_OP_SSM_SCAN_MAMBA1:      ggml_compute_forward_ssm_scan_mamba1(params, dst);      break;
        case GGML_OP_ADD_SCALED:           ggml_compute_forward_add_scaled(params, dst);           break;
        case GGML_OP_RMS_NORM_SCALED:      ggml_compute_forward_rms_norm_scaled(params, dst);      break;
        case GGML_OP_MUL_MAT_ADD:          ggml_compute_forward_mul_mat_add(params, dst);          break;
        case GGML_OP_MUL_MAT_ADD_RELU:     ggml_compute_forward_mul_mat_add_relu(params, dst);     break;
        case GGML_OP_IM2COL_ASYM:          ggml_compute_forward_im2col_asym(params, dst);          break;
        default:
            // the planner refuses operations without a CPU kernel before any kernel runs
            GGML_ABORT("fatal error");
    }
}

// planner work sizes

size_t ggml_cpu_ext_work_size(const ggml_tensor * node, int n_tasks) {
    // Sizes cover all threads together. The scan's per-thread size must equal the stride by which
    // that kernel finds its state vector, or threads would overlap or run past the buffer.
    switch (node->op) {
        case GGML_OP_ADD_SCALED:
        case GGML_OP_RMS_NORM_SCALED:
        case GGML_OP_MUL_MAT_ADD:
        case GGML_OP_MUL_MAT_ADD_RELU:
            return ggml_cpu_i8_s_work_size(node, n_tasks);
        case GGML_OP_MUL_MAT_ACC:
            return ggml_cpu_mul_mat_acc_work_size(node, n_tasks);
        case GGML_OP_SSM_SCAN_MAMBA1:
            return (size_t) n_tasks * (node->src[0]->ne[0]*sizeof(float) + GGML_CPU_EXT_THREAD_PAD);
        default:
            return 0;
    }
}

// support test

static bool ggml_ext_mul_mat_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];

    // the CPU product writes F32 only
    if (op->type != GGML_TYPE_F32) {
        return false;
    }
    // lowering 1: a Walsh-Hadamard transform of F32 rows of a power-of-two length
    if (ggml_get_op_params_i32(op, 1) == GGML_HINT_SRC0_IS_HADAMARD) {
        const int64_t n = src1->ne[0];
        // n & (n - 1) clears the lowest set bit, so it is zero for a power of two: 8 & 7 = 0, but
        // 12 & 11 = 8.
        return src1->type == GGML_TYPE_F32 && (n & (n - 1)) == 0;
    }
    // i2_s has a product of its own; any other type without a dot product (i8_s among them) has none
    const ggml_type_traits_cpu * traits = ggml_get_type_traits_cpu(src0->type);
    if (src0->type != GGML_TYPE_I2_S && traits->vec_dot == nullptr) {
        return false;
    }
    // src1 may be F32, which the product converts to the dot product's operand type row by row, or
    // may already be in that type.
    return src1->type == GGML_TYPE_F32 || src1->type == traits->vec_dot_type;
}

static bool ggml_ext_unary_supported(const ggml_tensor * op) {
    switch (ggml_get_unary_op(op)) {
        case GGML_UNARY_OP_ROUND_BF16:
        case GGML_UNARY_OP_RSQRT:
            {
                const ggml_type s = op->src[0]->type;
                const ggml_type d = op->type;
                // Accepts equal types among the three float formats, or widening from a 16-bit
                // format to F32. Narrowing, such as F32 to F16, is refused, as is F16 to BF16.
                return (s == d && (s == GGML_TYPE_F32 || s == GGML_TYPE_F16 || s == GGML_TYPE_BF16)) ||
                       (d == GGML_TYPE_F32 && (s == GGML_TYPE_F16 || s == GGML_TYPE_BF16));
            }
        default:
            return true;
    }
}

// i8_s and i2_s have no row conversions: their elements move only by same-type byte copies, and
// the matrix product (i2_s) and the added i8_s operations read them.
static bool ggml_ext_has_in_band_scale(const ggml_tensor * t) {
    // Accepts null, so a missing source simply counts as having no scale.
    return t != nullptr && ggml_type_extra_bytes(t->type) > 0;
}

bool ggml_cpu_ext_supports_op(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];

    // This first switch can only refuse. An operation that passes it goes on to the second switch,
    // which may still turn it down under its own rules.
    switch (op->op) {
        case GGML_OP_CPY:
        case GGML_OP_DUP:
        case GGML_OP_CONT:
        case GGML_OP_SET_ROWS:
            if ((ggml_ext_has_in_band_scale(op) || ggml_ext_has_in_band_scale(src0)) && src0->type != op->type) {
                return false;
            }
            break;
        case GGML_OP_GET_ROWS:
        case GGML_OP_MUL_MAT_ID:
            // The refusal covers i2_s in MUL_MAT_ID as well, although the plain matrix product
            // accepts that type.
            if (ggml_ext_has_in_band_scale(src0)) {
                return false;
            }
            break;
        default:
            break;
    }

    switch (op->op) {
        // added operations without a CPU kernel
        case GGML_OP_COL2IM_1D:
            return ggml_is_contiguous(src0) && op->type == src0->type;
        case GGML_OP_SAGE_ATTN2:
        case GGML_OP_SAGE_ATTN2_I8:
        case GGML_OP_CONVROT_LINEAR:
        case GGML_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM:
        case GGML_OP_RMS_NORM_CHANNELS:
        case GGML_OP_RMS_NORM_CHANNELS_SILU:
        case GGML_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU:
        case GGML_OP_ROPE_INTERLEAVED_PAIRS:
        case GGML_OP_FLASH_ATTN_F16_HEAD40:
            return false;

        // marks and types the standard CPU kernels cannot honour
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_PACK4:
            return ggml_ext_mul_mat_supported(op);
        case GGML_OP_CONV_2D:
            return ggml_get_op_params_i32(op, 7) == 0; // marked for cuDNN (with its fused bias)
        case GGML_OP_CONV_3D:
            return ggml_get_op_params_i32(op, 12) == 0; // marked for cuDNN
        case GGML_OP_NORM:
        case GGML_OP_GROUP_NORM:
            return src0->type == GGML_TYPE_F32;
        case GGML_OP_UNARY:
            return ggml_ext_unary_supported(op);

        // the added CPU kernels' own type rules
        case GGML_OP_IM2COL_FAST_1D:
            if (op->type == GGML_TYPE_F16) {
                // An F32 result places no demand on src0's type, as only its length is used; an
                // F16 result requires src0 to be F16 because the kernel asserts it.
                return src0->type == GGML_TYPE_F16 && (src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32);
            }
            return op->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32;
        case GGML_OP_MUL_MAT_ACC:
            return op->type == GGML_TYPE_F32 && src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32 &&
                   src0->ne[2] == 1 && src0->ne[3] == 1 && src1->ne[2] == 1 && src1->ne[3] == 1;
        case GGML_OP_SNAKE_1D:
            return src0->ne[2] == 1 && src0->ne[3] == 1;
        case GGML_OP_ADD_SCALED:
            return op->type == GGML_TYPE_I8_S && src0->type == GGML_TYPE_I8_S && src1->type == GGML_TYPE_I8_S &&
                   ggml_is_contiguous(src0) && ggml_is_contiguous(src1);
        case GGML_OP_RMS_NORM_SCALED:
            return ggml_is_contiguous(src0);
        case GGML_OP_MUL_MAT_ADD:
        case GGML_OP_MUL_MAT_ADD_RELU:
            {
                // the kernel's shape rule: one output per (channel, token); a depthwise src1 is not broadcast
                const bool depthwise = src0->ne[1] == 1 && src0->ne[2] > 1;
                // Mirrors the kernel's choice of layout. A depthwise src0 of [9, 1, 32] with src1
                // of [9, 100, 32] must give 3200 result elements, one for each of 32 channels and
                // 100 tokens; a mismatch is refused here before it can reach the kernel's assert.
                const int64_t oc = depthwise ? src0->ne[2] : src0->ne[1];
                return ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && op->ne[3] == 1 &&
                       (depthwise || op->ne[2] == 1) && src1->ne[1]*oc == ggml_nelements(op);
            }
        case GGML_OP_IM2COL_ASYM:
            // Parameter 6 selects the 2D form, which the kernel stops on with an assert.
            return op->type == GGML_TYPE_I8_S && src1->type == GGML_TYPE_I8_S && ggml_get_op_params_i32(op, 6) == 0;
        default:
            // Unlisted operations count as supported, so a new one without a kernel needs a
            // refusing case above, or it can get as far as an abort at run time.
            return true;
    }
}
