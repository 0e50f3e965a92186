// Rows of the library's single-precision functions (ggml-cpu-ext-libm.h): whole vectors through
// the lanes of ext-libm-lanes.h, the last partial vector under a mask, and the lanes the fast
// path leaves out through the scalar call itself; or, where the lanes are not built or the
// running library is not the one they reproduce, the scalar call for every element.

#include "ggml-cpu-ext-libm.h"

#include <math.h>
#include <string.h>

#include "ext-libm-lanes.h"

#if GGML_LIBM_LANES
#include <gnu/libc-version.h>
#endif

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

template <float (*scalar)(float)>
void scalar_row(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = scalar(x[i]);
    }
}

const ggml_cpu_libm_rows kScalarRows = {
    false,
    1,
    scalar_row<expf>,
    scalar_row<logf>,
    scalar_row<tanhf>,
    scalar_row<erff>,
    scalar_row<gelu_erf_scalar>,
    scalar_row<mish_scalar>,
    scalar_row<softplus_scalar>,
};

// Inputs at which glibc 2.36 is not correctly rounded (a correctly rounded library, or any other
// algorithm, gives the neighbouring float at some of them), and inputs whose result lies so near
// the midpoint of two floats that the same steps with a multiply-add fused otherwise give the
// other float: at some of those the library's x86-64 and arm64 builds differ, as they fuse
// different steps (by_build gives each build's). A handful per function and range, cheap enough to
// check at start-up.
#if defined(__aarch64__)
#define by_build(x86_64, arm64) arm64
#else
#define by_build(x86_64, arm64) x86_64
#endif
const ggml_cpu_libm_sentinel kSentinels[] = {
    // x*32/ln2 - k fused (x86-64) or from the rounded product (arm64, correctly rounded)
    {GGML_CPU_LIBM_EXPF, 0x4202422f, by_build(0x56fc9f1c, 0x56fc9f1b)},
    {GGML_CPU_LIBM_EXPF, 0xc27c65d9, by_build(0x11fa2993, 0x11fa2992)},
    {GGML_CPU_LIBM_EXPF, 0x3f001569, 0x3fd31af4},  // correctly rounded: 0x3fd31af3
    {GGML_CPU_LIBM_EXPF, 0xc20007d6, 0x286265f2},  // correctly rounded: 0x286265f1
    {GGML_CPU_LIBM_LOGF, 0x3f004e10, 0xbf30d627},  // correctly rounded: 0xbf30d628
    {GGML_CPU_LIBM_LOGF, 0x3f800ab1, 0x39ab08dc},  // correctly rounded: 0x39ab08db
    {GGML_CPU_LIBM_LOGF, 0x4b00b682, 0x417f2ac3},  // correctly rounded: 0x417f2ac2
    {GGML_CPU_LIBM_TANHF, 0x3c000000, 0x3bfffeaa},  // 2^-7; correctly rounded: 0x3bfffeab
    {GGML_CPU_LIBM_TANHF, 0xbc000000, 0xbbfffeaa},  // -2^-7
    {GGML_CPU_LIBM_TANHF, 0x3f800009, 0x3f42f7de},  // above 1; correctly rounded: 0x3f42f7dd
    {GGML_CPU_LIBM_TANHF, 0xbc5a972a, 0xbc5a93d8},  // x86-64's expm1f with 3 - r1*hfx fused gives the other
    {GGML_CPU_LIBM_TANHF, 0xbc88d0e7, by_build(0xbc88cda5, 0xbc88cda6)},  // expm1f unfused or fused
    // below 0.84375, the polynomials unfused (x86-64) or fused (arm64, correctly rounded)
    {GGML_CPU_LIBM_ERFF, 0x3d00000b, by_build(0x3d1062be, 0x3d1062bf)},
    {GGML_CPU_LIBM_ERFF, 0x3d9f8d0c, 0x3db3aba1},  // x86-64's steps with the polynomials fused give the other
    {GGML_CPU_LIBM_ERFF, 0x3dbf9b68, by_build(0x3dd79385, 0x3dd79384)},  // unfused or fused
    {GGML_CPU_LIBM_ERFF, 0x3f580007, 0x3f4468ea},  // below 1.25; correctly rounded: 0x3f4468eb
    // below 1/0.35, unfused (x86-64) or fused (arm64, correctly rounded)
    {GGML_CPU_LIBM_ERFF, 0x3fa00019, by_build(0x3f6c433a, 0x3f6c433b)},
    {GGML_CPU_LIBM_ERFF, 0xbfa00019, by_build(0xbf6c433a, 0xbf6c433b)},
    {GGML_CPU_LIBM_ERFF, 0x40370c3c, 0x3f7ffc92},  // above 1/0.35; correctly rounded: 0x3f7ffc91
};
#undef by_build

#if GGML_LIBM_LANES

namespace L = ggml_libm_lanes;

// The fast lanes of a function, those it leaves out (rare inputs) replaced by the scalar call;
// valid marks the lanes that hold inputs (the others are not patched).
template <L::Floats (*fast)(L::Floats, L::Mask *), float (*scalar)(float)>
L::Floats lanes_or_scalar(L::Floats x, L::Mask valid) {
    L::Mask rare;
    const L::Floats r = fast(x, &rare);
    const L::Mask patched = L::both(rare, valid);
    if (!L::any(patched)) {
        return r;
    }
    const unsigned m = L::lane_bits(patched);
    alignas(64) float rv[L::n_lanes];
    alignas(64) float xv[L::n_lanes];
    L::store(rv, r);
    L::store(xv, x);
    for (int i = 0; i < L::n_lanes; ++i) {
        if ((m >> i) & 1u) {
            rv[i] = scalar(xv[i]);
        }
    }
    return L::load(rv);
}

constexpr auto exp_lanes = lanes_or_scalar<L::exp, expf>;
constexpr auto log_lanes = lanes_or_scalar<L::log, logf>;
constexpr auto tanh_lanes = lanes_or_scalar<L::tanh, tanhf>;
constexpr auto erf_lanes = lanes_or_scalar<L::erf, erff>;

L::Floats gelu_erf_lanes(L::Floats x, L::Mask valid) {
    const L::Floats e = erf_lanes(L::mul(x, L::f(kSqrtHalf)), valid);
    return L::mul(L::mul(L::f(0.5f), x), L::add(L::f(1.0f), e));
}

// Mish of m vectors in place, each step for all of them before the next: a vector's exp, log and
// tanh are one long chain of dependent steps, and chains side by side overlap in the processor.
template <int m>
void mish_vectors(L::Floats (&v)[m], L::Mask valid) {
    L::Floats t[m];
    for (int k = 0; k < m; ++k) t[k] = exp_lanes(v[k], valid);
    for (int k = 0; k < m; ++k) t[k] = log_lanes(L::add(t[k], L::f(1.0f)), valid);
    for (int k = 0; k < m; ++k) t[k] = tanh_lanes(t[k], valid);
    for (int k = 0; k < m; ++k) v[k] = L::mul(v[k], t[k]);
}

L::Floats mish_lanes(L::Floats x, L::Mask valid) {
    L::Floats v[1] = {x};
    mish_vectors(v, valid);
    return v[0];
}

L::Floats softplus_lanes(L::Floats x, L::Mask valid) {
    const L::Floats s = log_lanes(L::add(L::f(1.0f), exp_lanes(x, valid)), valid);
    return L::blend(L::gt(x, L::f(20.0f)), s, x);
}

template <L::Floats (*lanes)(L::Floats, L::Mask)>
void lanes_row(int64_t n, float * y, const float * x) {
    const L::Mask all = L::first_lanes(L::n_lanes);
    int64_t i = 0;
    for (; i + L::n_lanes <= n; i += L::n_lanes) {
        L::store(y + i, lanes(L::load(x + i), all));
    }
    if (i < n) {
        const L::Mask m = L::first_lanes(static_cast<int>(n - i));
        L::store(y + i, lanes(L::load(x + i, m), m), m);
    }
}

// Two vectors at a time, the rest as lanes_row does it.
void mish_row(int64_t n, float * y, const float * x) {
    const L::Mask all = L::first_lanes(L::n_lanes);
    int64_t i = 0;
    for (; i + 2 * L::n_lanes <= n; i += 2 * L::n_lanes) {
        L::Floats v[2] = {L::load(x + i), L::load(x + i + L::n_lanes)};
        mish_vectors(v, all);
        L::store(y + i, v[0]);
        L::store(y + i + L::n_lanes, v[1]);
    }
    lanes_row<mish_lanes>(n - i, y + i, x + i);
}

const ggml_cpu_libm_rows kLaneRows = {
    true,
    L::n_lanes,
    lanes_row<exp_lanes>,
    lanes_row<log_lanes>,
    lanes_row<tanh_lanes>,
    lanes_row<erf_lanes>,
    lanes_row<gelu_erf_lanes>,
    mish_row,
    lanes_row<softplus_lanes>,
};

#define GGML_LIBM_STRING(v) #v
#define GGML_LIBM_VERSION(major, minor) GGML_LIBM_STRING(major) "." GGML_LIBM_STRING(minor)

// A program built here may run on another glibc (a later release, another machine).
bool runs_on_the_built_library() {
    return strcmp(gnu_get_libc_version(), GGML_LIBM_VERSION(__GLIBC__, __GLIBC_MINOR__)) == 0;
}

uint32_t bits_of(float v) {
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

float from_bits(uint32_t b) {
    float v;
    memcpy(&v, &b, sizeof v);
    return v;
}

// The library's function and the rows' own, by ggml_cpu_libm_function.
struct Checked {
    float (*library)(float);
    ggml_cpu_libm_row ggml_cpu_libm_rows::*row;
};

const Checked kChecked[] = {
    {expf, &ggml_cpu_libm_rows::vec_expf},
    {logf, &ggml_cpu_libm_rows::vec_logf},
    {tanhf, &ggml_cpu_libm_rows::vec_tanhf},
    {erff, &ggml_cpu_libm_rows::vec_erff},
};

// Each sentinel through the library and through the candidate rows.
bool agree(const ggml_cpu_libm_rows & rows, const ggml_cpu_libm_sentinel * sentinels, size_t n) {
    if (sentinels == nullptr || n == 0) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const ggml_cpu_libm_sentinel & s = sentinels[i];
        const size_t f = static_cast<size_t>(s.function);
        if (f >= sizeof kChecked / sizeof kChecked[0]) {
            return false;
        }
        const float x = from_bits(s.x);
        float y = 0.0f;
        (rows.*kChecked[f].row)(1, &y, &x);
        if (bits_of(kChecked[f].library(x)) != s.y || bits_of(y) != s.y) {
            return false;
        }
    }
    return true;
}

#endif

}  // namespace

extern "C" {

const ggml_cpu_libm_sentinel * ggml_cpu_libm_sentinels(size_t * n) {
    *n = sizeof kSentinels / sizeof kSentinels[0];
    return kSentinels;
}

const ggml_cpu_libm_rows * ggml_cpu_libm_rows_checked(const ggml_cpu_libm_sentinel * sentinels, size_t n) {
#if GGML_LIBM_LANES
    if (runs_on_the_built_library() && agree(kLaneRows, sentinels, n)) {
        return &kLaneRows;
    }
#endif
    (void) sentinels;
    (void) n;
    return &kScalarRows;
}

const ggml_cpu_libm_rows * ggml_cpu_libm_rows_in_use(void) {
    static const ggml_cpu_libm_rows * const rows = [] {
        size_t n = 0;
        const ggml_cpu_libm_sentinel * sentinels = ggml_cpu_libm_sentinels(&n);
        return ggml_cpu_libm_rows_checked(sentinels, n);
    }();
    return rows;
}

void ggml_cpu_vec_expf(int64_t n, float * y, const float * x) { ggml_cpu_libm_rows_in_use()->vec_expf(n, y, x); }
void ggml_cpu_vec_logf(int64_t n, float * y, const float * x) { ggml_cpu_libm_rows_in_use()->vec_logf(n, y, x); }
void ggml_cpu_vec_tanhf(int64_t n, float * y, const float * x) { ggml_cpu_libm_rows_in_use()->vec_tanhf(n, y, x); }
void ggml_cpu_vec_erff(int64_t n, float * y, const float * x) { ggml_cpu_libm_rows_in_use()->vec_erff(n, y, x); }

void ggml_cpu_vec_gelu_erf(int64_t n, float * y, const float * x) {
    ggml_cpu_libm_rows_in_use()->vec_gelu_erf(n, y, x);
}

void ggml_cpu_vec_mish(int64_t n, float * y, const float * x) { ggml_cpu_libm_rows_in_use()->vec_mish(n, y, x); }

void ggml_cpu_vec_softplus(int64_t n, float * y, const float * x) {
    ggml_cpu_libm_rows_in_use()->vec_softplus(n, y, x);
}

}
