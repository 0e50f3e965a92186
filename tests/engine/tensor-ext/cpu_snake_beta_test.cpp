#include "ggml-cpu-ext-snake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

// The fused SnakeBeta node against the chain of library nodes it stands for
// (mul, sin, sqr, mul, add): every element must carry the same bits, on dense
// inputs and on views whose rows are longer than the frames they show.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

void fill(ggml_tensor* t, std::mt19937& rng, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    float* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        data[i] = normal(rng);
    }
}

TEST(CpuSnakeBeta, GivesTheBitsOfTheNodeChain) {
    struct Case {
        std::string name;
        int64_t frames, channels, batch, row_padding;
        float scale;
        int threads;
    };
    const std::vector<Case> cases = {
        {"one element", 1, 1, 1, 0, 1.0f, 1},
        {"dense rows, several shares", 37, 5, 2, 0, 3.0f, 4},
        {"rows of a wider tensor", 20, 6, 1, 7, 30.0f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context();
        std::mt19937 rng(7);
        ggml_tensor* whole =
            ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.frames + c.row_padding, c.channels, c.batch);
        fill(whole, rng, c.scale);
        ggml_tensor* x = ggml_view_3d(ctx.get(), whole, c.frames, c.channels, c.batch, whole->nb[1], whole->nb[2], 0);
        ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, c.channels, 1);
        ggml_tensor* b = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, c.channels, 1);
        fill(a, rng, 2.0f);
        fill(b, rng, 2.0f);

        ggml_tensor* fused = ggml_cpu_snake_beta(ctx.get(), x, a, b);
        ggml_tensor* chain = ggml_add(
            ctx.get(), x, ggml_mul(ctx.get(), ggml_sqr(ctx.get(), ggml_sin(ctx.get(), ggml_mul(ctx.get(), x, a))), b));
        compute(ctx.get(), fused, c.threads);
        compute(ctx.get(), chain, c.threads);
        ASSERT_EQ(ggml_nelements(fused), ggml_nelements(chain));
        const float* got = static_cast<const float*>(fused->data);
        const float* expected = static_cast<const float*>(chain->data);
        for (int64_t i = 0; i < ggml_nelements(fused); ++i) {
            ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
                << "element " << i << ": " << got[i] << " vs " << expected[i];
        }
    }
}

}  // namespace
