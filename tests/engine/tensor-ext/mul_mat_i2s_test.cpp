// The CPU matrix product with i2_s weights against a naive product with the dequantised weights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ggml-ext-types.h"
#include "ggml.h"
#include "ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

struct MulMatCase {
    int k;        // weight row length (ne00)
    int rows;     // weight rows (ne01)
    int cols;     // activation rows (ne11)
    int batch;    // activation matrices (ne12)
    int threads;
    // integer activations with a largest magnitude of 127 quantise exactly, so the product is exact
    bool integer_activations = false;
};

class MulMatI2S : public ::testing::TestWithParam<MulMatCase> {};

TEST_P(MulMatI2S, MatchesTheProductWithTheDequantisedWeight) {
    const MulMatCase c = GetParam();
    std::mt19937 rng(1234 + c.k + c.rows);
    std::normal_distribution<float> dist(0.0f, 1.0f);

    std::vector<float> w(static_cast<size_t>(c.k) * c.rows);
    for (float& v : w) {
        v = dist(rng);
    }
    auto ctx = make_context();
    ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I2_S, c.k, c.rows);
    ASSERT_EQ(ggml_i2_s_from_float(w.data(), a->data, static_cast<int64_t>(w.size())), ggml_nbytes(a));
    std::vector<float> wq(w.size());
    ggml_i2_s_to_float(a->data, wq.data(), static_cast<int64_t>(wq.size()));

    ggml_tensor* b = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.k, c.cols, c.batch);
    float* bx = static_cast<float*>(b->data);
    std::uniform_int_distribution<int> ints(-127, 127);
    for (int64_t i = 0; i < ggml_nelements(b); ++i) {
        bx[i] = c.integer_activations ? static_cast<float>(ints(rng)) : dist(rng);
    }
    if (c.integer_activations) {
        for (int64_t r = 0; r < ggml_nrows(b); ++r) {
            bx[r * c.k] = 127.0f;
        }
    }

    ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
    compute(ctx.get(), out, c.threads);
    ASSERT_EQ(out->ne[0], c.rows);
    ASSERT_EQ(out->ne[1], c.cols);
    ASSERT_EQ(out->ne[2], c.batch);

    const float* got = static_cast<const float*>(out->data);
    std::vector<double> ref(static_cast<size_t>(c.rows) * c.cols * c.batch);
    double ref_max = 0.0;
    for (int r = 0; r < c.cols * c.batch; ++r) {
        for (int i = 0; i < c.rows; ++i) {
            double s = 0.0;
            for (int k = 0; k < c.k; ++k) {
                s += static_cast<double>(wq[static_cast<size_t>(i) * c.k + k]) * bx[static_cast<size_t>(r) * c.k + k];
            }
            ref[static_cast<size_t>(r) * c.rows + i] = s;
            ref_max = std::max(ref_max, std::fabs(s));
        }
    }
    const double tolerance = (c.integer_activations ? 1e-6 : 1e-2) * ref_max;
    for (size_t i = 0; i < ref.size(); ++i) {
        EXPECT_NEAR(got[i], ref[i], tolerance) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MulMatI2S,
                         ::testing::Values(MulMatCase{256, 64, 1, 1, 1},    // matrix-vector, one thread
                                           MulMatCase{256, 64, 5, 1, 4},    // several columns, several threads
                                           MulMatCase{256, 64, 3, 2, 3},    // batched activations
                                           MulMatCase{384, 130, 2, 1, 2},   // more than 64 rows per thread
                                           MulMatCase{512, 64, 2, 1, 2, true},  // exact integer path
                                           MulMatCase{128, 2, 2, 1, 4, true})); // threads with no rows still meet the barrier

}  // namespace
