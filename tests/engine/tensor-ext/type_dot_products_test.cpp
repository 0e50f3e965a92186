// Dot products of the added types against their definition written out as a naive loop here: the
// portable forms equal it bit for bit, and so do the instruction-set forms, except nvfp4's, whose
// float lanes are added in another order and agree up to float rounding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu-ext-types.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Q80Block {
    uint16_t d;
    int8_t qs[32];
};
static_assert(sizeof(Q80Block) == 34);

struct Q8KBlock {
    float d;
    int8_t qs[256];
    int16_t bsums[16];
};
static_assert(sizeof(Q8KBlock) == 292);

struct Tq21Block {
    uint8_t qs[64];
    uint16_t d[2];
};
struct Q10Block {
    uint16_t d;
    uint8_t qs[16];
};
struct Nvfp4Block {
    uint8_t d[4];
    uint8_t qs[32];
};

using IntDot = void (*)(int, int32_t*, size_t, const void*, size_t, const int8_t*, int);
using FloatDot = void (*)(int, float*, size_t, const void*, size_t, const void*, size_t, int);

template <typename Fn>
struct Form {
    const char* name;
    Fn fn;
};

// Each dot product's forms: the portable definition, the instruction-set forms this architecture
// carries (each falls back to a lower one where the build lacks its instructions) and the library's
// choice. nvfp4 has no form of ours on arm64: the library's own NEON kernel is the type table's.
#if defined(__x86_64__) || defined(_M_X64)
#define ARCH_FORMS(name) {"avx2", ggml_vec_dot_##name##_avx2}, {"avx512vnni", ggml_vec_dot_##name##_avx512vnni},
#elif defined(__aarch64__) || defined(_M_ARM64)
#define ARCH_FORMS(name) {"neon", ggml_vec_dot_##name##_neon},
#else
#define ARCH_FORMS(name)
#endif

std::vector<Form<IntDot>> i8_i8_forms() {
    return {{"generic", ggml_vec_dot_i8_i8_generic}, ARCH_FORMS(i8_i8) {"library", ggml_vec_dot_i8_i8}};
}
std::vector<Form<IntDot>> i2_i8_forms() {
    return {{"generic", ggml_vec_dot_i2_i8_generic}, ARCH_FORMS(i2_i8) {"library", ggml_vec_dot_i2_i8}};
}
std::vector<Form<FloatDot>> float_forms(ggml_type type) {
    const FloatDot table = ggml_get_type_traits_cpu(type)->vec_dot;
    switch (type) {
        case GGML_TYPE_TQ2_1:
            return {{"generic", ggml_vec_dot_tq2_1_q8_K_generic}, ARCH_FORMS(tq2_1_q8_K) {"type table", table}};
        case GGML_TYPE_Q1_0:
            return {{"generic", ggml_vec_dot_q1_0_q8_0_generic}, ARCH_FORMS(q1_0_q8_0) {"type table", table}};
        default:
#if defined(__x86_64__) || defined(_M_X64)
            return {{"generic", ggml_vec_dot_nvfp4_q8_0_generic}, ARCH_FORMS(nvfp4_q8_0) {"type table", table}};
#else
            return {{"generic", ggml_vec_dot_nvfp4_q8_0_generic}, {"type table", table}};
#endif
    }
}

// Random bytes over the full range, so -128 and code 3 appear too.
class Bytes {
public:
    explicit Bytes(uint32_t seed) : rng_(seed) {}
    void fill(void* p, size_t n) {
        auto* b = static_cast<uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            b[i] = static_cast<uint8_t>(rng_());
        }
    }
    uint16_t half(float lo, float hi) {
        return ggml_fp32_to_fp16(std::uniform_real_distribution<float>(lo, hi)(rng_));
    }
    float real(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

private:
    std::mt19937 rng_;
};

float half(uint16_t h) { return ggml_fp16_to_fp32(h); }

// The float kernels read half scales through the CPU back end's conversion table.
class FloatDotProducts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ggml_cpu_init(); }
};

// ---- i8 x i8 and i2 x i8

TEST(IntegerDotProducts, I8I8FormsAreExactForEveryLengthAndRowCount) {
    Bytes bytes(1);
    for (int n : {0, 1, 31, 32, 33, 100, 4103}) {
        for (int nrc : {1, 3, 4, 5, 64}) {
            const size_t bx = static_cast<size_t>(n) + 9;
            std::vector<int8_t> x(bx * nrc + 1), y(n + 1);
            bytes.fill(x.data(), x.size());
            bytes.fill(y.data(), y.size());
            std::vector<int32_t> want(nrc);
            for (int r = 0; r < nrc; ++r) {
                int64_t s = 0;
                for (int k = 0; k < n; ++k) {
                    s += x[r * bx + k] * y[k];
                }
                want[r] = static_cast<int32_t>(s);
            }
            for (const auto& form : i8_i8_forms()) {
                std::vector<int32_t> got(2 * nrc, 12345);
                form.fn(n, got.data(), 2, x.data(), bx, y.data(), nrc);
                for (int r = 0; r < nrc; ++r) {
                    ASSERT_EQ(got[2 * r], want[r]) << form.name << " n=" << n << " nrc=" << nrc << " row " << r;
                    ASSERT_EQ(got[2 * r + 1], 12345) << form.name << ": wrote between results";
                }
            }
        }
    }
}

TEST(IntegerDotProducts, I8I8ExtremesStayExact) {
    std::vector<int8_t> x(96, -128), y(96, -128);
    for (const auto& form : i8_i8_forms()) {
        int32_t s = 0;
        form.fn(96, &s, 1, x.data(), 96, y.data(), 1);
        EXPECT_EQ(s, 96 * 16384) << form.name;
    }
}

TEST(IntegerDotProducts, I2I8FormsSumRawCodesTimesY) {
    Bytes bytes(2);
    for (int n : {100, 128, 256, 1152}) {
        for (int nrc : {1, 4, 7, 64}) {
            const size_t bx = static_cast<size_t>(n) / 128 * 32 + 32;  // rows carry a gap
            std::vector<uint8_t> x(bx * nrc);
            std::vector<int8_t> y(n);
            bytes.fill(x.data(), x.size());
            bytes.fill(y.data(), y.size());
            std::vector<int32_t> want(nrc, 0);
            for (int r = 0; r < nrc; ++r) {
                for (int b = 0; b < n / 128; ++b) {
                    for (int j = 0; j < 32; ++j) {
                        const uint8_t c = x[r * bx + 32 * b + j];
                        const int8_t* yb = y.data() + 128 * b;
                        want[r] += (c >> 6) * yb[j] + ((c >> 4) & 3) * yb[32 + j] + ((c >> 2) & 3) * yb[64 + j] +
                                   (c & 3) * yb[96 + j];
                    }
                }
            }
            for (const auto& form : i2_i8_forms()) {
                std::vector<int32_t> got(nrc, 12345);
                form.fn(n, got.data(), 1, x.data(), bx, y.data(), nrc);
                ASSERT_EQ(got, want) << form.name << " n=" << n << " nrc=" << nrc;
            }
        }
    }
}

// ---- float dot products: the definitions written out

float tq2_1_definition(int n, const Tq21Block* x, const Q8KBlock* y) {
    float sum = 0.0f;
    for (int i = 0; i < n / 256; ++i) {
        int32_t isum[2] = {0, 0};
        for (int e = 0; e < 256; ++e) {
            const int h = e / 128, m = e % 32, s = (e % 128) / 32;
            const int c = (x[i].qs[32 * h + m] >> (2 * s)) & 3;
            isum[h] += (c - 1) * y[i].qs[e];
        }
        sum = std::fma(static_cast<float>(isum[0]), y[i].d * half(x[i].d[0]), sum);
        sum = std::fma(static_cast<float>(isum[1]), y[i].d * half(x[i].d[1]), sum);
    }
    return sum;
}

float q1_0_definition(int n, const Q10Block* x, const Q80Block* y) {
    float sum = 0.0f;
    for (int i = 0; i < n / 128; ++i) {
        float inner = 0.0f;
        for (int k = 0; k < 4; ++k) {
            int32_t isum = 0;
            for (int e = 0; e < 32; ++e) {
                const int j = 32 * k + e;
                const int8_t q = y[4 * i + k].qs[e];
                isum += ((x[i].qs[j / 8] >> (j % 8)) & 1) ? q : -q;
            }
            inner = inner + half(y[4 * i + k].d) * static_cast<float>(isum);
        }
        sum = std::fma(half(x[i].d), inner, sum);
    }
    return sum;
}

// Half the UE4M3 value: bits 6-3 exponent E, 2-0 mantissa m; 0x00 and 0x7F read as 0.
float ue4m3_half(uint8_t s) {
    if (s == 0x00 || s == 0x7F) {
        return 0.0f;
    }
    const int e = (s >> 3) & 15, m = s & 7;
    const float v = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(1.0f + m / 8.0f, e - 7);
    return v / 2.0f;
}

// The definition's terms (w_j d_y) isum_j, block by block and sub-block by sub-block.
std::vector<float> nvfp4_terms(int n, const Nvfp4Block* x, const Q80Block* y) {
    static const int kvalues[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
    std::vector<float> terms;
    for (int i = 0; i < n / 64; ++i) {
        for (int j = 0; j < 4; ++j) {
            const Q80Block& yb = y[2 * i + j / 2];
            int32_t isum = 0;
            for (int k = 0; k < 8; ++k) {
                const uint8_t b = x[i].qs[8 * j + k];
                isum += kvalues[b & 15] * yb.qs[16 * (j % 2) + k] + kvalues[b >> 4] * yb.qs[16 * (j % 2) + k + 8];
            }
            terms.push_back(ue4m3_half(x[i].d[j]) * half(yb.d));
            terms.push_back(static_cast<float>(isum));
        }
    }
    return terms;
}

float nvfp4_definition(int n, const Nvfp4Block* x, const Q80Block* y) {
    const std::vector<float> t = nvfp4_terms(n, x, y);
    float sum = 0.0f;
    for (size_t k = 0; k < t.size(); k += 2) {
        sum = std::fma(t[k], t[k + 1], sum);
    }
    return sum;
}

// How far a sum of the definition's terms in another order may stray: both orders round once per
// term and once per lane addition, each within half an ulp of the running magnitude.
float nvfp4_rounding_bound(int n, const Nvfp4Block* x, const Q80Block* y) {
    const std::vector<float> t = nvfp4_terms(n, x, y);
    double magnitude = 0.0;
    for (size_t k = 0; k < t.size(); k += 2) {
        magnitude += std::fabs(static_cast<double>(t[k]) * t[k + 1]);
    }
    return static_cast<float>((static_cast<double>(t.size()) + 32.0) * 0x1p-24 * magnitude);
}

template <typename XBlock, typename YBlock>
void expect_forms_match(ggml_type type, int block, int y_per_x, int blocks,
                        float (*definition)(int, const XBlock*, const YBlock*), uint32_t seed,
                        void (*fix_scales)(XBlock&, Bytes&), void (*fix_y)(YBlock&, Bytes&),
                        float (*vector_bound)(int, const XBlock*, const YBlock*) = nullptr) {
    Bytes bytes(seed);
    for (int round = 0; round < 20; ++round) {
        std::vector<XBlock> x(blocks);
        std::vector<YBlock> y(blocks * y_per_x);
        bytes.fill(x.data(), x.size() * sizeof(XBlock));
        bytes.fill(y.data(), y.size() * sizeof(YBlock));
        for (auto& b : x) {
            fix_scales(b, bytes);
        }
        for (auto& b : y) {
            fix_y(b, bytes);
        }
        const int n = block * blocks;
        const float want = definition(n, x.data(), y.data());
        for (const auto& form : float_forms(type)) {
            float got = -1.0f;
            form.fn(n, &got, 0, x.data(), 0, y.data(), 0, 1);
            if (vector_bound != nullptr && std::string(form.name) != "generic") {
                ASSERT_NEAR(got, want, vector_bound(n, x.data(), y.data()))
                    << ggml_type_name(type) << " " << form.name << " (round " << round << ")";
                continue;
            }
            ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0)
                << ggml_type_name(type) << " " << form.name << ": " << got << " vs " << want << " (round " << round
                << ")";
        }
    }
}

void q80_scale(Q80Block& b, Bytes& bytes) { b.d = bytes.half(-0.05f, 0.05f); }

TEST_F(FloatDotProducts, Tq21FormsEqualTheDefinition) {
    for (int blocks : {1, 5, 16}) {
        expect_forms_match<Tq21Block, Q8KBlock>(
            GGML_TYPE_TQ2_1, 256, 1, blocks, tq2_1_definition, 3 + blocks,
            [](Tq21Block& b, Bytes& r) {
                b.d[0] = r.half(-2.0f, 2.0f);
                b.d[1] = r.half(-2.0f, 2.0f);
            },
            [](Q8KBlock& b, Bytes& r) { b.d = r.real(-0.1f, 0.1f); });
    }
}

TEST_F(FloatDotProducts, Q10FormsEqualTheDefinition) {
    for (int blocks : {1, 7, 32}) {
        expect_forms_match<Q10Block, Q80Block>(
            GGML_TYPE_Q1_0, 128, 4, blocks, q1_0_definition, 5 + blocks,
            [](Q10Block& b, Bytes& r) { b.d = r.half(0.0f, 3.0f); }, q80_scale);
    }
}

TEST_F(FloatDotProducts, Nvfp4FormsEqualTheDefinition) {
    // every scale byte is fair game: subnormals, 0x7F, and bytes with the unused sign bit set
    for (int blocks : {1, 9, 64}) {
        expect_forms_match<Nvfp4Block, Q80Block>(
            GGML_TYPE_NVFP4, 64, 2, blocks, nvfp4_definition, 7 + blocks, [](Nvfp4Block&, Bytes&) {}, q80_scale,
            nvfp4_rounding_bound);
    }
}

TEST_F(FloatDotProducts, Nvfp4FormsAreExactWhereNoSumRounds) {
    // one scale (0x40: w = 1) and small activations keep every partial sum an integer that a float
    // holds exactly, so any order of additions gives the definition's result: this pins which
    // codes meet which activations without a tolerance
    Bytes bytes(17);
    for (int blocks : {1, 2, 3, 4, 5, 11}) {
        std::vector<Nvfp4Block> x(blocks);
        std::vector<Q80Block> y(2 * blocks);
        bytes.fill(x.data(), x.size() * sizeof(Nvfp4Block));
        for (auto& b : x) {
            std::memset(b.d, 0x40, sizeof(b.d));
        }
        for (auto& b : y) {
            bytes.fill(b.qs, sizeof(b.qs));
            b.d = ggml_fp32_to_fp16(1.0f);
        }
        const float want = nvfp4_definition(64 * blocks, x.data(), y.data());
        for (const auto& form : float_forms(GGML_TYPE_NVFP4)) {
            float got = -1.0f;
            form.fn(64 * blocks, &got, 0, x.data(), 0, y.data(), 0, 1);
            EXPECT_EQ(got, want) << form.name << " blocks=" << blocks;
        }
    }
}

TEST_F(FloatDotProducts, LengthsBelowOneBlockGiveZero) {
    std::vector<uint8_t> x(4096, 0x5A), y(4096, 0x33);
    struct Case {
        ggml_type type;
        int n;
    };
    for (const Case& c : {Case{GGML_TYPE_TQ2_1, 255}, Case{GGML_TYPE_Q1_0, 100}, Case{GGML_TYPE_NVFP4, 32}}) {
        for (const auto& form : float_forms(c.type)) {
            float got = -1.0f;
            form.fn(c.n, &got, 0, x.data(), 0, y.data(), 0, 1);
            EXPECT_EQ(got, 0.0f) << ggml_type_name(c.type) << " " << form.name;
        }
    }
}

}  // namespace
