/*
 * Turns N mono samples into 3N on the CPU, using plain float arrays copied out of the model's
 * tensors. A run goes through a 7-tap convolution to C channels, threefold linear interpolation,
 * two residual blocks that read the same input and are averaged, a last activation, and a
 * convolution to one channel bounded by tanh. Signals are channel-major, with row c starting at c
 * * frames. Inside a block, activations (upsample by two, Snake, downsample) alternate with
 * dilated convolutions through reused scratch memory. CPU features are tested at run time; the
 * vector and scalar routes keep one order of fused multiply-adds, so their bits agree.
 */
#include "engine/models/enhancement/flashsr_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/core/cpu_features.h"
#include "engine/core/huge_pages.h"
#include "ggml-backend.h"
#include "ggml-cpu-ext-snake.h"

#if QUILLMARSH_X86_DISPATCH
#include <immintrin.h>
#endif
#if QUILLMARSH_ARM_NEON
#include <arm_neon.h>
#endif

namespace engine::audio {
namespace {

// The convolution loops step through the output channels by kOutBlock or kWideOutBlock and have no
// path for a partial block, so C must stay a multiple of 8.
constexpr std::int64_t C = kFlashSrChannels;
// The code below counts on 12 taps: upsample_body splits them into two sets of 6, and
// activation1d_dsp pads by 5 + 6 = 11 frames, one less than the filter length.
constexpr std::int64_t kTaps = kFlashSrFilterTaps;
// Frames per tile. 256 is a multiple of both 16 and 32, so only the last tile of a signal can
// leave frames for the narrower blocks. Within a tile the successive output blocks read the same
// short slice of the input rows again.
constexpr std::int64_t kTile = 256;

// Goes through the backend call rather than the tensor's data pointer, so the weights need not
// live in host-addressable memory. The size is counted in floats, so the tensor must hold
// contiguous 32-bit floats.
std::vector<float> read_back(const core::TensorValue& value) {
    std::vector<float> host(static_cast<std::size_t>(ggml_nelements(value.tensor)));
    ggml_backend_tensor_get(value.tensor, host.data(), 0, host.size() * sizeof(float));
    return host;
}

// Grows a working buffer to `count` floats. A run's buffers are a few hundred megabytes touched
// first by the run itself; with 4 KB pages that is tens of thousands of page faults, a large
// share of a segment's time on a virtual machine. Huge pages are only advice: where the system
// has none nothing changes. What the buffer held stays.
void grow_working_buffer(std::vector<float>& buffer, std::size_t count) {
    // Shrinking keeps the allocation, so a short run followed by a long one does not pay for new
    // pages again.
    if (buffer.size() >= count) {
        buffer.resize(count);
        return;
    }
    // The advice has to come between reserve and the first write, because pages already touched
    // have been faulted in at the small size. A plain resize would allocate and touch in one step.
    // The assign fits in the reserved capacity, so the advised block is not replaced, and the old
    // one is freed when `grown` leaves scope.
    if (buffer.capacity() < count) {
        std::vector<float> grown;
        grown.reserve(count);
        core::advise_huge_pages(grown.data(), count * sizeof(float));
        grown.assign(buffer.begin(), buffer.end());
        buffer.swap(grown);
    }
    // Capacity is sufficient here, so this does not reallocate; it writes zeros into the added
    // tail, and that is the first touch of those pages.
    buffer.resize(count);
}

using core::cpu_has_avx2_fma;

// Output channels accumulated together, so each loaded input vector feeds several of them.
constexpr std::int64_t kOutBlock = 4;

// acc[o][t] = fma(w[o][i][j], xp[i][t + j d], acc[o][t]) over i then j, for kOutBlock output
// channels from o0 and the frames [t0, t1). xp rows are zero-padded copies of the input.
__attribute__((always_inline)) inline void conv_block_portable(const float* xp, std::int64_t stride,
                                                               const float* weight, std::int32_t kernel,
                                                               std::int32_t dilation, std::int64_t o0,
                                                               std::int64_t t0, std::int64_t t1, float* out,
                                                               std::int64_t frames) {
    // The chain starts from what `out` already holds, so the caller must have put the bias there.
    // Keeping i outside j is part of the result: another order rounds differently and would no
    // longer match the vector blocks, which hand their leftover frames to this function.
    for (std::int64_t o = o0; o < o0 + kOutBlock; ++o) {
        const float* w = weight + o * C * kernel;
        for (std::int64_t t = t0; t < t1; ++t) {
            float acc = out[o * frames + t];
            for (std::int64_t i = 0; i < C; ++i) {
                const float* x = xp + i * stride + t;
                for (std::int32_t j = 0; j < kernel; ++j) acc = std::fma(w[i * kernel + j], x[j * dilation], acc);
            }
            out[o * frames + t] = acc;
        }
    }
}

#if QUILLMARSH_X86_DISPATCH
// The same chains, 16 frames of 4 output channels in eight registers.
QUILLMARSH_X86_TARGET("avx2,fma") void conv_block_avx2(const float* xp, std::int64_t stride, const float* weight,
                                                         std::int32_t kernel, std::int32_t dilation, std::int64_t o0,
                                                         std::int64_t t0, std::int64_t t1, float* out,
                                                         std::int64_t frames) {
    // The 8 accumulators, 2 input vectors and 1 broadcast weight take 11 of the 16 AVX registers,
    // so the sums can stay in registers over the whole i and j loops. With fewer than 16 frames
    // left the loop stops, and t marks where the scalar form goes on.
    std::int64_t t = t0;
    for (; t + 16 <= t1; t += 16) {
        __m256 acc[kOutBlock][2];
        for (std::int64_t b = 0; b < kOutBlock; ++b) {
            acc[b][0] = _mm256_loadu_ps(out + (o0 + b) * frames + t);
            acc[b][1] = _mm256_loadu_ps(out + (o0 + b) * frames + t + 8);
        }
        for (std::int64_t i = 0; i < C; ++i) {
            const float* x = xp + i * stride + t;
            for (std::int32_t j = 0; j < kernel; ++j) {
                // Unaligned loads are needed because j * dilation moves the pointer by any number
                // of floats. The furthest float read is at t + 15 + (kernel - 1) * dilation, which
                // is still inside the padded row because t + 16 <= t1.
                const __m256 x0 = _mm256_loadu_ps(x + j * dilation);
                const __m256 x1 = _mm256_loadu_ps(x + j * dilation + 8);
                for (std::int64_t b = 0; b < kOutBlock; ++b) {
                    const __m256 w = _mm256_set1_ps(weight[((o0 + b) * C + i) * kernel + j]);
                    acc[b][0] = _mm256_fmadd_ps(w, x0, acc[b][0]);
                    acc[b][1] = _mm256_fmadd_ps(w, x1, acc[b][1]);
                }
            }
        }
        for (std::int64_t b = 0; b < kOutBlock; ++b) {
            _mm256_storeu_ps(out + (o0 + b) * frames + t, acc[b][0]);
            _mm256_storeu_ps(out + (o0 + b) * frames + t + 8, acc[b][1]);
        }
    }
    conv_block_portable(xp, stride, weight, kernel, dilation, o0, t, t1, out, frames);
}

// AVX2 and FMA are required as well, since conv_block_avx512 passes its leftover frames to
// conv_block_avx2.
bool cpu_has_avx512() { return core::cpu_has_avx512f() && cpu_has_avx2_fma(); }

// Twice the channels and frames of the AVX2 block in sixteen 512-bit registers: a quarter of
// the loads per multiply-add. The same chains; frames past the last full 32 take the AVX2 block.
constexpr std::int64_t kWideOutBlock = 2 * kOutBlock;
QUILLMARSH_X86_TARGET("avx512f,avx2,fma") void conv_block_avx512(const float* xp, std::int64_t stride,
                                                                 const float* weight, std::int32_t kernel,
                                                                 std::int32_t dilation, std::int64_t o0,
                                                                 std::int64_t t0, std::int64_t t1, float* out,
                                                                 std::int64_t frames) {
    // Here 16 accumulators, 2 inputs and 1 weight use 19 of the 32 registers. For 300 frames, the
    // second tile covers 256 to 300: one step of 32 reaches 288, and the 12 frames left are too
    // few for the AVX2 loop, so its scalar tail finishes them.
    std::int64_t t = t0;
    for (; t + 32 <= t1; t += 32) {
        __m512 acc[kWideOutBlock][2];
        for (std::int64_t b = 0; b < kWideOutBlock; ++b) {
            acc[b][0] = _mm512_loadu_ps(out + (o0 + b) * frames + t);
            acc[b][1] = _mm512_loadu_ps(out + (o0 + b) * frames + t + 16);
        }
        for (std::int64_t i = 0; i < C; ++i) {
            const float* x = xp + i * stride + t;
            for (std::int32_t j = 0; j < kernel; ++j) {
                const __m512 x0 = _mm512_loadu_ps(x + j * dilation);
                const __m512 x1 = _mm512_loadu_ps(x + j * dilation + 16);
                for (std::int64_t b = 0; b < kWideOutBlock; ++b) {
                    const __m512 w = _mm512_set1_ps(weight[((o0 + b) * C + i) * kernel + j]);
                    acc[b][0] = _mm512_fmadd_ps(w, x0, acc[b][0]);
                    acc[b][1] = _mm512_fmadd_ps(w, x1, acc[b][1]);
                }
            }
        }
        for (std::int64_t b = 0; b < kWideOutBlock; ++b) {
            _mm512_storeu_ps(out + (o0 + b) * frames + t, acc[b][0]);
            _mm512_storeu_ps(out + (o0 + b) * frames + t + 16, acc[b][1]);
        }
    }
    // The eight channels go down as two groups of four. This also runs when t has reached t1, in
    // which case both calls do nothing.
    for (std::int64_t o = o0; o < o0 + kWideOutBlock; o += kOutBlock) {
        conv_block_avx2(xp, stride, weight, kernel, dilation, o, t, t1, out, frames);
    }
}
#endif

#if QUILLMARSH_ARM_NEON
// The same chains, 16 frames of 4 output channels in sixteen NEON registers.
void conv_block_neon(const float* xp, std::int64_t stride, const float* weight, std::int32_t kernel,
                     std::int32_t dilation, std::int64_t o0, std::int64_t t0, std::int64_t t1, float* out,
                     std::int64_t frames) {
    // Needs 16 accumulators, 4 input vectors and 1 weight, 21 of the 32 NEON registers. vfmaq_f32
    // takes the addend first, unlike the x86 intrinsics, but is fused in the same way, so the
    // rounding matches the scalar chain.
    std::int64_t t = t0;
    for (; t + 16 <= t1; t += 16) {
        float32x4_t acc[kOutBlock][4];
        for (std::int64_t b = 0; b < kOutBlock; ++b) {
            for (std::int64_t v = 0; v < 4; ++v) acc[b][v] = vld1q_f32(out + (o0 + b) * frames + t + 4 * v);
        }
        for (std::int64_t i = 0; i < C; ++i) {
            const float* x = xp + i * stride + t;
            for (std::int32_t j = 0; j < kernel; ++j) {
                float32x4_t xv[4];
                for (std::int64_t v = 0; v < 4; ++v) xv[v] = vld1q_f32(x + j * dilation + 4 * v);
                for (std::int64_t b = 0; b < kOutBlock; ++b) {
                    const float32x4_t w = vdupq_n_f32(weight[((o0 + b) * C + i) * kernel + j]);
                    for (std::int64_t v = 0; v < 4; ++v) acc[b][v] = vfmaq_f32(acc[b][v], w, xv[v]);
                }
            }
        }
        for (std::int64_t b = 0; b < kOutBlock; ++b) {
            for (std::int64_t v = 0; v < 4; ++v) vst1q_f32(out + (o0 + b) * frames + t + 4 * v, acc[b][v]);
        }
    }
    conv_block_portable(xp, stride, weight, kernel, dilation, o0, t, t1, out, frames);
}
#endif

// The loops below are compiled twice, once for the FMA unit; a fused step rounds exactly once
// either way, so both forms give the same bits.

// Upsampled value n = 2p + 1 (frame j = 2p + 16 of the transposed convolution) takes the even
// taps, n = 2p the odd ones; with the 5-frame replicate padding every index stays inside.
// Each output's chain runs tap by tap over a run of outputs, which the vectoriser turns into one
// vector step per tap (a chain per output written whole stays scalar).
__attribute__((always_inline)) inline void upsample_body(std::int64_t T, const float* x, const float* up,
                                                         float* padded, float* even, float* odd) {
    // Index m of `padded` holds frame m - 5 of the input, with the edge frames repeated, so T must
    // be at least 1. For T = 4, entries 0 to 5 are all x[0], and entries 8 to 13 are all x[3].
    for (std::int64_t m = 0; m < T + 10; ++m) padded[m] = x[std::clamp<std::int64_t>(m - 5, 0, T - 1)];
    for (std::int64_t p0 = 0; p0 < T; p0 += kTile) {
        const std::int64_t p1 = std::min(T, p0 + kTile);
        std::fill(even + p0, even + p1, 0.0f);
        std::fill(odd + p0, odd + p1, 0.0f);
        for (std::int64_t i = 0; i < 6; ++i) {
            const float ue = up[2 * i + 1];
            const float uo = up[2 * i];
            for (std::int64_t p = p0; p < p1; ++p) {
                // Here `even` and `odd` name the position of the output, not of the tap. even[0]
                // takes taps 1, 3, 5, 7, 9 and 11 against padded[7] down to padded[2], which are
                // x[2], x[1] and then x[0] four times. odd[0] takes taps 0 to 10 one frame further
                // right.
                even[p] = std::fma(ue, padded[p + 7 - i], even[p]);
                odd[p] = std::fma(uo, padded[p + 8 - i], odd[p]);
            }
        }
    }
}

// out[t] = sum over taps k of down[k] vp[2t + k], where vp is the Snake output with 5 frames of
// replicate padding before and 6 after, split into its even (ve) and odd (vo) positions.
__attribute__((always_inline)) inline void downsample_body(std::int64_t T, const float* down, const float* ve,
                                                           const float* vo, float* out) {
    for (std::int64_t t0 = 0; t0 < T; t0 += kTile) {
        const std::int64_t t1 = std::min(T, t0 + kTile);
        std::fill(out + t0, out + t1, 0.0f);
        for (std::int64_t k = 0; k < kTaps; k += 2) {
            const float de = down[k];
            const float dodd = down[k + 1];
            for (std::int64_t t = t0; t < t1; ++t) {
                // The inner fma adds tap k and the outer one tap k + 1, which keeps the chain in
                // tap order. Position 2t + k is entry t + k/2 of `ve`, and 2t + k + 1 is the same
                // entry of `vo`. For t = 3 and k = 4, these are positions 10 and 11, entry 5 of
                // each.
                out[t] = std::fma(dodd, vo[t + k / 2], std::fma(de, ve[t + k / 2], out[t]));
            }
        }
    }
}

// One output row summed over `rows` input rows (conv_pre's 1, conv_post's 32), kernel 7:
// out[t] = init + sum over rows c and taps k of w[c][k] x[c][t + k - 3], x zero outside.
__attribute__((always_inline)) inline void narrow_conv_body(std::int64_t rows, std::int64_t frames, const float* x,
                                                            const float* w, float init, float* out) {
    std::fill(out, out + frames, init);
    for (std::int64_t c = 0; c < rows; ++c) {
        const float* row = x + c * frames;
        for (std::int64_t k = 0; k < 7; ++k) {
            const float wk = w[c * 7 + k];
            const std::int64_t shift = k - 3;
            // Clipping the range of t replaces zero padding. With 10 frames, tap 0 (shift -3) adds
            // to t = 3 to 9 and tap 6 (shift 3) to t = 0 to 6. For inputs shorter than the shift
            // the range is empty and the tap adds nothing.
            const std::int64_t t0 = std::max<std::int64_t>(0, -shift);
            const std::int64_t t1 = std::min<std::int64_t>(frames, frames - shift);
            for (std::int64_t t = t0; t < t1; ++t) out[t] = std::fma(wk, row[t + shift], out[t]);
        }
    }
}

void upsample_portable(std::int64_t T, const float* x, const float* up, float* padded, float* even, float* odd) {
    upsample_body(T, x, up, padded, even, odd);
}
QUILLMARSH_X86_TARGET("avx2,fma") void upsample_fma(std::int64_t T, const float* x, const float* up, float* padded,
                                                      float* even, float* odd) {
    upsample_body(T, x, up, padded, even, odd);
}
void downsample_portable(std::int64_t T, const float* down, const float* ve, const float* vo, float* out) {
    downsample_body(T, down, ve, vo, out);
}
QUILLMARSH_X86_TARGET("avx2,fma") void downsample_fma(std::int64_t T, const float* down, const float* ve,
                                                        const float* vo, float* out) {
    downsample_body(T, down, ve, vo, out);
}
void narrow_conv_portable(std::int64_t rows, std::int64_t frames, const float* x, const float* w, float init,
                          float* out) {
    narrow_conv_body(rows, frames, x, w, init, out);
}
QUILLMARSH_X86_TARGET("avx2,fma") void narrow_conv_fma(std::int64_t rows, std::int64_t frames, const float* x,
                                                         const float* w, float init, float* out) {
    narrow_conv_body(rows, frames, x, w, init, out);
}

void narrow_conv(std::int64_t rows, std::int64_t frames, const float* x, const float* w, float init, float* out) {
    if (cpu_has_avx2_fma()) {
        narrow_conv_fma(rows, frames, x, w, init, out);
    } else {
        narrow_conv_portable(rows, frames, x, w, init, out);
    }
}

}  // namespace

// The caller provides frames + 10 floats in `padded` and `frames` floats in each of `even` and
// `odd`; the doubled signal is left split between those two and is not interleaved.
void flashsr_dsp_upsample(std::int64_t frames, const float* x, const float* upsampling, float* padded, float* even,
                          float* odd) {
    if (cpu_has_avx2_fma()) {
        upsample_fma(frames, x, upsampling, padded, even, odd);
    } else {
        upsample_portable(frames, x, upsampling, padded, even, odd);
    }
}

void conv1d_direct(std::int64_t frames, std::int32_t kernel, std::int32_t dilation, std::int32_t padding,
                   const float* input, const float* weight, const float* bias, float* output,
                   std::vector<float>& padded) {
    // Zeros added on each side so that output t is centred on input t. A kernel of 7 with dilation
    // 5 gives 15, and the last tap of frame t then reads row index t + 30, within the frames + 30
    // stored. This needs dilation * (kernel - 1) to be even, as it is for an odd kernel.
    const std::int64_t reach = static_cast<std::int64_t>(dilation) * (kernel - 1) / 2;
    (void)padding;  // always the centred reach
    // Taking the larger of the old and new size stops the buffer shrinking when a small dilation
    // follows a large one; otherwise the next larger call would have resize write zeros over the
    // tail again.
    const std::int64_t stride = frames + 2 * reach;
    // Reused across calls: only the margins need zeros, the rows are overwritten whole.
    grow_working_buffer(padded, std::max(padded.size(), static_cast<std::size_t>(C * stride)));
    float* xp_rows = padded.data();
    // The input has been copied in full before the first write to `output`.
    for (std::int64_t i = 0; i < C; ++i) {
        float* row = xp_rows + i * stride;
        std::fill(row, row + reach, 0.0f);
        std::copy(input + i * frames, input + (i + 1) * frames, row + reach);
        std::fill(row + reach + frames, row + stride, 0.0f);
    }
    // The blocks add onto `output`, so each row must hold its bias, or zero without one, before
    // the first tile starts.
    for (std::int64_t o = 0; o < C; ++o) {
        std::fill(output + o * frames, output + (o + 1) * frames, bias != nullptr ? bias[o] : 0.0f);
    }
#if QUILLMARSH_X86_DISPATCH
    const bool avx2 = cpu_has_avx2_fma();
    const bool avx512 = cpu_has_avx512();
#endif
    // Each tile is finished for every output block before the next one begins. A frame belongs to
    // exactly one tile, so its chain is never split and the tile size has no effect on the result.
    for (std::int64_t t0 = 0; t0 < frames; t0 += kTile) {
        const std::int64_t t1 = std::min(frames, t0 + kTile);
#if QUILLMARSH_X86_DISPATCH
        if (avx512) {
            for (std::int64_t o0 = 0; o0 < C; o0 += kWideOutBlock) {
                conv_block_avx512(xp_rows, stride, weight, kernel, dilation, o0, t0, t1, output, frames);
            }
            continue;
        }
        if (avx2) {
            for (std::int64_t o0 = 0; o0 < C; o0 += kOutBlock) {
                conv_block_avx2(xp_rows, stride, weight, kernel, dilation, o0, t0, t1, output, frames);
            }
            continue;
        }
#endif
        for (std::int64_t o0 = 0; o0 < C; o0 += kOutBlock) {
#if QUILLMARSH_ARM_NEON
            conv_block_neon(xp_rows, stride, weight, kernel, dilation, o0, t0, t1, output, frames);
#else
            conv_block_portable(xp_rows, stride, weight, kernel, dilation, o0, t0, t1, output, frames);
#endif
        }
    }
}

// Handles one channel at a time, so the scratch areas hold a single row: 3T + 10 floats in
// `scratch_up` and 2T + 11 in `scratch_snake`. Each channel has its own alpha and inv_beta, while
// the two resampling filters are shared.
void activation1d_dsp(std::int64_t frames, const float* input, const float* alpha, const float* inv_beta,
                      const float* upsampling, const float* downsampling, float* scratch_up, float* scratch_snake,
                      float* output) {
    const std::int64_t T = frames;
    float* padded = scratch_up;
    float* even = padded + T + 10;
    float* odd = even + T;
    float* ve = scratch_snake;
    float* vo = ve + T + 6;
    const bool fma_unit = cpu_has_avx2_fma();
    for (std::int64_t c = 0; c < C; ++c) {
        flashsr_dsp_upsample(T, input + c * T, upsampling, padded, even, odd);
        // Upsampled value 2p sits at padded position 2p + 5 (odd), 2p + 1 at 2p + 6 (even). Snake,
        // v + inv_beta sin(alpha v)^2, through the tensor library's sine lanes: sinf's bits on glibc
        // 2.36, within 0.561 units in the last place of the exact sine on any C library.
        ggml_cpu_vec_snake(T, vo + 2, even, alpha[c], inv_beta[c]);
        ggml_cpu_vec_snake(T, ve + 3, odd, alpha[c], inv_beta[c]);
        // The ends are taken after Snake, so the padding repeats activated values. Value 0 sits at
        // position 5, which is vo[2], and value 2T - 1 at position 2T + 4, which is ve[T + 2]. The
        // two lines below fill positions 0 to 4 and 2T + 5 to 2T + 10.
        const float first = vo[2];
        const float last = ve[T + 2];
        ve[0] = vo[0] = ve[1] = vo[1] = ve[2] = first;
        vo[T + 2] = ve[T + 3] = vo[T + 3] = ve[T + 4] = vo[T + 4] = ve[T + 5] = last;
        if (fma_unit) {
            downsample_fma(T, downsampling, ve, vo, output + c * T);
        } else {
            downsample_portable(T, downsampling, ve, vo, output + c * T);
        }
    }
}

// `scratch` must hold three signals of C * frames floats. `input` is copied to `output` and then
// left alone, which lets both blocks of a run start from the same array.
void flashsr_dsp_resblock(std::int64_t frames, const FlashSrDspWeights::Block& block, const float* input,
                          const FlashSrDspWeights& weights, float* scratch, float* scratch_up, float* scratch_snake,
                          std::vector<float>& conv_padded, float* output) {
    const std::size_t n = static_cast<std::size_t>(C * frames);
    float* p = scratch;
    float* q = scratch + n;
    float* r = scratch + 2 * n;
    std::copy(input, input + n, output);
    constexpr std::int32_t dilations[3] = {1, 3, 5};
    const std::int32_t K = block.kernel_size;
    // Each round adds its result to `output`, and the next round reads that sum. `p` serves twice:
    // it first feeds the dilated convolution, and once `q` exists its content is spent, so the
    // second convolution may write its result there. Activations 2i and 2i + 1 belong to round i.
    for (int i = 0; i < 3; ++i) {
        const std::int32_t d = dilations[i];
        activation1d_dsp(frames, output, block.alpha[2 * i].data(), block.inv_beta[2 * i].data(),
                         weights.upsampling.data(), weights.downsampling.data(), scratch_up, scratch_snake, p);
        conv1d_direct(frames, K, d, d * (K - 1) / 2, p, block.convs1_weight[i].data(), block.convs1_bias[i].data(), q,
                      conv_padded);
        activation1d_dsp(frames, q, block.alpha[2 * i + 1].data(), block.inv_beta[2 * i + 1].data(),
                         weights.upsampling.data(), weights.downsampling.data(), scratch_up, scratch_snake, r);
        conv1d_direct(frames, K, 1, (K - 1) / 2, r, block.convs2_weight[i].data(), block.convs2_bias[i].data(), p,
                      conv_padded);
        for (std::size_t k = 0; k < n; ++k) output[k] += p[k];
    }
}

// The biases are dereferenced without a test, so all six convolutions of a block must have one.
void flashsr_dsp_load_block(FlashSrDspWeights::Block& block, const FlashSrWeights::ResBlockWeights& weights,
                            std::int32_t kernel_size) {
    block.kernel_size = kernel_size;
    for (int i = 0; i < 3; ++i) {
        block.convs1_weight[i] = read_back(weights.convs1[i].weights.weight);
        block.convs1_bias[i] = read_back(*weights.convs1[i].weights.bias);
        block.convs2_weight[i] = read_back(weights.convs2[i].weights.weight);
        block.convs2_bias[i] = read_back(*weights.convs2[i].weights.bias);
    }
    for (int j = 0; j < 6; ++j) {
        block.alpha[j] = read_back(weights.activations[j].alpha);
        block.inv_beta[j] = read_back(weights.activations[j].inv_beta);
    }
}

FlashSrDspWeights FlashSrDsp::make_weights(const FlashSrWeights& weights) {
    FlashSrDspWeights host;
    host.conv_pre_weight = read_back(weights.conv_pre.weights.weight);
    host.conv_pre_bias = read_back(*weights.conv_pre.weights.bias);
    // Only the weight is taken for the last convolution; run passes 0 as its starting value
    // instead of a bias.
    host.conv_post_weight = read_back(weights.conv_post.weights.weight);
    flashsr_dsp_load_block(host.first_block, weights.blocks[0], static_cast<std::int32_t>(weights.block_kernels[0]));
    flashsr_dsp_load_block(host.second_block, weights.blocks[1], static_cast<std::int32_t>(weights.block_kernels[1]));
    host.post_alpha = read_back(weights.activation_post.alpha);
    host.post_inv_beta = read_back(weights.activation_post.inv_beta);
    // Output channel 0, input channel 0 of the diagonal downsampler holds the filter itself.
    const std::vector<float> down = read_back(weights.downsample_weight);
    host.lowpass.assign(down.begin(), down.begin() + kTaps);
    host.upsampling.resize(kTaps);
    // Upsampling by two leaves each output only half of the taps, so the factor 2 restores the
    // level. The reversal is needed because upsample_body pairs rising taps with falling frames,
    // whereas downsample_body pairs rising with rising; after it, both apply the lowpass in the
    // same direction.
    for (std::int64_t k = 0; k < kTaps; ++k) host.upsampling[k] = 2.0f * host.lowpass[kTaps - 1 - k];
    host.downsampling = host.lowpass;
    return host;
}

// Allocates a fresh set of buffers on each call. Callers with several signals can keep one set and
// use the other overload, but runs that overlap in time need separate sets, as the buffers hold
// the intermediate signals.
std::vector<float> FlashSrDsp::run(const std::vector<float>& samples) const {
    FlashSrDspBuffers buffers;
    return run(samples, buffers);
}

// Every buffer is written in full before it is read, so resizing (which keeps what a previous
// run left) is enough.
std::vector<float> FlashSrDsp::run(const std::vector<float>& samples, FlashSrDspBuffers& buffers) const {
    const FlashSrDspWeights& w = weights_;
    const auto N = static_cast<std::int64_t>(samples.size());
    const std::int64_t T = 3 * N;
    const auto signal = static_cast<std::size_t>(C * T);

    std::vector<float>& pre = buffers.pre;
    grow_working_buffer(pre, static_cast<std::size_t>(C * N));
    for (std::int64_t c = 0; c < C; ++c) {
        // With one input channel, the 7 taps of output channel c start at c * 7, and the bias goes
        // in as the starting value of the sum.
        narrow_conv(1, N, samples.data(), w.conv_pre_weight.data() + c * 7, w.conv_pre_bias[c], pre.data() + c * N);
    }

    // Linear interpolation to 3N frames, half-sample aligned and clamped at the edges.
    std::vector<float>& interpolated = buffers.interpolated;
    grow_working_buffer(interpolated, signal);
    for (std::int64_t j = 0; j < T; ++j) {
        // Output 3i + 1 falls exactly on input i: j = 4 gives 4.5 / 3 - 0.5 = 1. For j = 0, s is
        // -1/3 and its floor -1, so both indices clamp to 0 and the first frame is repeated; the
        // last output does the same with frame N - 1. For j = 2, the mix is 2/3 of frame 0 and 1/3
        // of frame 1.
        const float s = (static_cast<float>(j) + 0.5f) / 3.0f - 0.5f;
        const float floor_s = std::floor(s);
        const auto i0 = static_cast<std::int64_t>(floor_s);
        const std::int64_t a = std::clamp<std::int64_t>(i0, 0, N - 1);
        const std::int64_t b = std::clamp<std::int64_t>(i0 + 1, 0, N - 1);
        const float f = std::clamp(s - floor_s, 0.0f, 1.0f);
        for (std::int64_t c = 0; c < C; ++c) {
            interpolated[c * T + j] = (1.0f - f) * pre[c * N + a] + f * pre[c * N + b];
        }
    }

    std::vector<float>& block_a = buffers.block_a;
    std::vector<float>& block_b = buffers.block_b;
    std::vector<float>& scratch = buffers.scratch;
    std::vector<float>& scratch_up = buffers.scratch_up;
    std::vector<float>& scratch_snake = buffers.scratch_snake;
    grow_working_buffer(block_a, signal);
    grow_working_buffer(block_b, signal);
    grow_working_buffer(scratch, 3 * signal);
    // These sizes follow the layout in activation1d_dsp: T + 10 padded frames plus two phases of
    // T, and T + 6 even plus T + 5 odd positions.
    scratch_up.resize(static_cast<std::size_t>(3 * T + 10));
    scratch_snake.resize(static_cast<std::size_t>(2 * T + 11));
    flashsr_dsp_resblock(T, w.first_block, interpolated.data(), w, scratch.data(), scratch_up.data(),
                         scratch_snake.data(), buffers.conv_padded, block_a.data());
    flashsr_dsp_resblock(T, w.second_block, interpolated.data(), w, scratch.data(), scratch_up.data(),
                         scratch_snake.data(), buffers.conv_padded, block_b.data());
    // Both blocks have finished reading the interpolated signal, so its memory can take the
    // average. Moving this before the second block would destroy that block's input.
    std::vector<float>& average = interpolated;
    for (std::size_t k = 0; k < signal; ++k) average[k] = 0.5f * (block_a[k] + block_b[k]);
    // Reuses the first block's memory, which is free once the average has been formed.
    std::vector<float>& activated = block_a;
    activation1d_dsp(T, average.data(), w.post_alpha.data(), w.post_inv_beta.data(), w.upsampling.data(),
                     w.downsampling.data(), scratch_up.data(), scratch_snake.data(), activated.data());

    std::vector<float> out(static_cast<std::size_t>(T));
    narrow_conv(C, T, activated.data(), w.conv_post_weight.data(), 0.0f, out.data());
    for (float& v : out) v = std::tanh(v);
    return out;
}

}  // namespace engine::audio
