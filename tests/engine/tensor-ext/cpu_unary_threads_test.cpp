// The CPU's element-wise operations that split rows between threads (unary operations, leaky
// ReLU, sub): at 8 threads (and in place) every element has the bits of the one-thread result, on
// a row count the threads do not divide.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ggml.h"
#include "ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

using Op = std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*, bool)>;

// Each call builds its own context and copies both inputs into it, so an in-place operation
// overwrites only that copy and the caller can pass the same a and b to the next run.
std::vector<float> run(const Op& op, const std::vector<float>& a, const std::vector<float>& b, bool in_place,
                       int threads) {
    auto ctx = make_context();
    const auto make = [&](const std::vector<float>& values) {
        // 13 * 3 = 39 rows of 37 floats. Eight threads get 4 rows each with 7 left over, and 37 is
        // no multiple of 4, 8 or 16, so rows also end in a partial vector. values must hold
        // exactly these 1443 elements, the count the test computes.
        ggml_tensor* t = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 37, 13, 3);
        std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        return t;
    };
    ggml_tensor* y = op(ctx.get(), make(a), make(b), in_place);
    compute(ctx.get(), y, threads);
    const float* out = static_cast<const float*>(y->data);
    // Copied out before ctx is destroyed, since y's data lives in the context. In place, y shares
    // a's storage.
    return std::vector<float>(out, out + a.size());
}

TEST(CpuUnaryThreads, EveryThreadCountAndInPlaceGiveTheOneThreadBits) {
    const auto unary = [](ggml_unary_op kind) {
        return Op([kind](ggml_context* ctx, ggml_tensor* a, ggml_tensor*, bool in_place) {
            // kind is captured by value because the returned Op outlives this call.
            return in_place ? ggml_unary_inplace(ctx, a, kind) : ggml_unary(ctx, a, kind);
        });
    };
    const struct {
        const char* name;
        Op op;
        bool positive;  // inputs above zero only (logarithm, root)
    } cases[] = {
        {"tanh", unary(GGML_UNARY_OP_TANH), false},
        {"exp", unary(GGML_UNARY_OP_EXP), false},
        {"softplus", unary(GGML_UNARY_OP_SOFTPLUS), false},
        {"sigmoid", unary(GGML_UNARY_OP_SIGMOID), false},
        {"relu", unary(GGML_UNARY_OP_RELU), false},
        {"elu", unary(GGML_UNARY_OP_ELU), false},
        {"expm1", unary(GGML_UNARY_OP_EXPM1), false},
        {"sqr", [](ggml_context* c, ggml_tensor* a, ggml_tensor*, bool p) { return p ? ggml_sqr_inplace(c, a) : ggml_sqr(c, a); }, false},
        {"sqrt", [](ggml_context* c, ggml_tensor* a, ggml_tensor*, bool p) { return p ? ggml_sqrt_inplace(c, a) : ggml_sqrt(c, a); }, true},
        {"log", [](ggml_context* c, ggml_tensor* a, ggml_tensor*, bool p) { return p ? ggml_log_inplace(c, a) : ggml_log(c, a); }, true},
        {"sin", [](ggml_context* c, ggml_tensor* a, ggml_tensor*, bool p) { return p ? ggml_sin_inplace(c, a) : ggml_sin(c, a); }, false},
        {"cos", [](ggml_context* c, ggml_tensor* a, ggml_tensor*, bool p) { return p ? ggml_cos_inplace(c, a) : ggml_cos(c, a); }, false},
        {"leaky relu", [](ggml_context* c, ggml_tensor* a, ggml_tensor*, bool p) { return ggml_leaky_relu(c, a, 0.1f, p); }, false},
        {"sub", [](ggml_context* c, ggml_tensor* a, ggml_tensor* b, bool p) { return p ? ggml_sub_inplace(c, a, b) : ggml_sub(c, a, b); }, false},
    };
    const std::size_t count = 37 * 13 * 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> a(count), b(count);
        for (std::size_t i = 0; i < count; ++i) {
            // 7919 shares no factor with 1443 (3 * 13 * 37), so i * 7919 % count visits every
            // residue once: the values cover [-6, 6) evenly but in scattered order. i = 1 gives
            // 704, hence about -0.15.
            const float v = -6.0f + 12.0f * static_cast<float>((i * 7919) % count) / static_cast<float>(count);
            // Squaring keeps these inputs between 0.01 and 36.01. A negative one would make sqrt
            // or log return NaN, which equals nothing, so even matching runs would compare
            // unequal.
            a[i] = c.positive ? 0.01f + v * v : v;
            b[i] = 0.5f - 0.25f * static_cast<float>(i % 11);
        }
        // The reference: one thread, separate output.
        const std::vector<float> one = run(c.op, a, b, false, 1);
        EXPECT_EQ(run(c.op, a, b, false, 8), one);
        EXPECT_EQ(run(c.op, a, b, true, 8), one);
        EXPECT_EQ(run(c.op, a, b, false, 3), one);
    }
}

}  // namespace
