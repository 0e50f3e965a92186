// The CPU's F32 GELU (tanh form) against the formula in double precision: every input class
// (zeros, the tiny values where tanh is x itself, the working range, saturation, infinities,
// NaN) in a row whose length leaves a scalar tail after the vector lanes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ggml.h"
#include "ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

double gelu_reference(double x) {
    const double inner = std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x);
    return 0.5 * x * (1.0 + std::tanh(inner));
}

TEST(CpuGelu, FollowsTheFormulaOverEveryInputClass) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> inputs = {0.0f,   -0.0f,  1e-30f, -1e-30f, 1e-5f,  -1e-5f,  1.5e-4f, -1.5e-4f, 2e-4f,
                                 -2e-4f, 0.01f,  -0.01f, 0.5f,    -0.5f,  1.0f,    -1.0f,   3.0f,     -3.0f,
                                 5.5f,   -5.5f,  9.0f,   -9.0f,   12.0f,  -12.0f,  60.0f,   -60.0f,   1e30f,
                                 -1e30f, inf,    -inf};
    for (int i = 0; i < 400; ++i) inputs.push_back(-10.0f + 0.05f * static_cast<float>(i) + 0.0013f);
    inputs.push_back(0.25f);  // an odd count: the last values take the scalar path
    auto ctx = make_context();
    ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(inputs.size()) + 1);
    float* data = static_cast<float*>(x->data);
    for (size_t i = 0; i < inputs.size(); ++i) data[i] = inputs[i];
    data[inputs.size()] = std::numeric_limits<float>::quiet_NaN();
    ggml_tensor* y = ggml_gelu(ctx.get(), x);
    compute(ctx.get(), y, 2);

    const float* got = static_cast<const float*>(y->data);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const double v = inputs[i];
        const float g = got[i];
        if (std::isinf(v)) {
            // +inf passes through; -inf times a vanishing factor has no limit in floats.
            if (v > 0) {
                EXPECT_EQ(g, inf) << "input " << v;
            }
            continue;
        }
        const double ref = gelu_reference(v);
        if (std::fabs(v) > 1e20) {
            EXPECT_EQ(g, static_cast<float>(v > 0 ? v : -0.0)) << "input " << v;
            continue;
        }
        // The float steps of the formula around tanh: a few units of the input's last place.
        const double tolerance = 4.0 * std::numeric_limits<float>::epsilon() * std::max(std::fabs(v), 1e-30) + 1e-7;
        EXPECT_NEAR(g, ref, tolerance) << "input " << v;
        if (ref != 0.0) {
            EXPECT_EQ(std::signbit(g), std::signbit(ref)) << "input " << v;
        }
    }
    EXPECT_TRUE(std::isnan(got[inputs.size()]));
}

}  // namespace
