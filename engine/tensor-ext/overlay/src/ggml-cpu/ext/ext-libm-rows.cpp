// Rows of the library's single-precision functions (ggml-cpu-ext-libm.h): whole vectors through
// the lanes of ext-libm-lanes.h, the last partial vector under a mask, and the lanes the fast
// path leaves out through the scalar call itself.

#include "ggml-cpu-ext-libm.h"

#include <math.h>

#include "ext-libm-lanes.h"

namespace {

constexpr float kSqrtHalf = 0.70710678118654752440084436210484f;

float mish_scalar(float x) {
    const float softplus = logf(expf(x) + 1.0f);
    return x * tanhf(softplus);
}

float softplus_scalar(float x) {
    return (x > 20.0f) ? x : logf(1.0f + expf(x));
}

float gelu_erf_scalar(float x) {
    return 0.5f * x * (1.0f + erff(x * kSqrtHalf));
}

#if GGML_LIBM_LANES

namespace L = ggml_libm_lanes;

// The fast lanes of a function, those it leaves out (rare inputs) replaced by the scalar call;
// valid marks the lanes that hold inputs (the others are not patched).
template <__m512 (*fast)(__m512, __mmask16 *), float (*scalar)(float)>
__m512 lanes_or_scalar(__m512 x, __mmask16 valid) {
    __mmask16 rare = 0;
    const __m512 r = fast(x, &rare);
    const __mmask16 m = rare & valid;
    if (m == 0) {
        return r;
    }
    alignas(64) float rv[16];
    alignas(64) float xv[16];
    _mm512_store_ps(rv, r);
    _mm512_store_ps(xv, x);
    for (int i = 0; i < 16; ++i) {
        if ((m >> i) & 1u) {
            rv[i] = scalar(xv[i]);
        }
    }
    return _mm512_load_ps(rv);
}

constexpr auto exp_lanes = lanes_or_scalar<L::exp, expf>;
constexpr auto log_lanes = lanes_or_scalar<L::log, logf>;
constexpr auto tanh_lanes = lanes_or_scalar<L::tanh, tanhf>;
constexpr auto erf_lanes = lanes_or_scalar<L::erf, erff>;

__m512 gelu_erf_lanes(__m512 x, __mmask16 valid) {
    const __m512 e = erf_lanes(L::mul(x, L::f(kSqrtHalf)), valid);
    return L::mul(L::mul(L::f(0.5f), x), L::add(L::f(1.0f), e));
}

__m512 mish_lanes(__m512 x, __mmask16 valid) {
    const __m512 softplus = log_lanes(L::add(exp_lanes(x, valid), L::f(1.0f)), valid);
    return L::mul(x, tanh_lanes(softplus, valid));
}

__m512 softplus_lanes(__m512 x, __mmask16 valid) {
    const __m512 s = log_lanes(L::add(L::f(1.0f), exp_lanes(x, valid)), valid);
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, L::f(20.0f), _CMP_GT_OQ), s, x);
}

template <__m512 (*lanes)(__m512, __mmask16), float (*)(float)>
void row(int64_t n, float * y, const float * x) {
    int64_t i = 0;
    for (; i + L::n_lanes <= n; i += L::n_lanes) {
        _mm512_storeu_ps(y + i, lanes(_mm512_loadu_ps(x + i), 0xffff));
    }
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m, lanes(_mm512_maskz_loadu_ps(m, x + i), m));
    }
}

#else

template <int, float (*scalar)(float)>
void row(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = scalar(x[i]);
    }
}

#endif

#if GGML_LIBM_LANES
#define GGML_LIBM_ROW(lanes, scalar) row<lanes, scalar>
#else
#define GGML_LIBM_ROW(lanes, scalar) row<0, scalar>
#endif

}  // namespace

extern "C" {

void ggml_cpu_vec_expf(int64_t n, float * y, const float * x) { GGML_LIBM_ROW(exp_lanes, expf)(n, y, x); }
void ggml_cpu_vec_logf(int64_t n, float * y, const float * x) { GGML_LIBM_ROW(log_lanes, logf)(n, y, x); }
void ggml_cpu_vec_tanhf(int64_t n, float * y, const float * x) { GGML_LIBM_ROW(tanh_lanes, tanhf)(n, y, x); }
void ggml_cpu_vec_erff(int64_t n, float * y, const float * x) { GGML_LIBM_ROW(erf_lanes, erff)(n, y, x); }

void ggml_cpu_vec_gelu_erf(int64_t n, float * y, const float * x) {
    GGML_LIBM_ROW(gelu_erf_lanes, gelu_erf_scalar)(n, y, x);
}

void ggml_cpu_vec_mish(int64_t n, float * y, const float * x) { GGML_LIBM_ROW(mish_lanes, mish_scalar)(n, y, x); }

void ggml_cpu_vec_softplus(int64_t n, float * y, const float * x) {
    GGML_LIBM_ROW(softplus_lanes, softplus_scalar)(n, y, x);
}

}
