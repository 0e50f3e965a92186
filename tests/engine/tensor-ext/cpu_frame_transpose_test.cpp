#include "ggml-cpu-ext-frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

// The frame transposition against an index loop written here: every value lands where the
// swapped first two axes put it, whatever the tile edges, the source's row stride (a column
// slice of a wider tensor) or the thread count.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

TEST(CpuFrameTranspose, SwapsTheFirstTwoAxesOfEveryPlane) {
    struct Case {
        std::string name;
        int64_t a, b, c, d;
        int64_t wider;  // the source's rows hold this many values, of which the first `a` are read
        int threads;
    };
    const std::vector<Case> cases = {
        {"one value", 1, 1, 1, 1, 1, 1},
        {"partial tiles on both sides", 45, 70, 2, 1, 45, 3},
        {"whole tiles, several planes", 64, 32, 3, 2, 64, 4},
        {"a column slice of a wider product", 40, 33, 2, 1, 120, 5},
        {"the flow decoder's keys", 512, 200, 2, 1, 1536, 8},
        // edges of one to three values past whole blocks of 4 and 16, on each side
        {"edges of one and two", 17, 18, 1, 1, 17, 2},
        {"edges of three, of a wider product", 35, 7, 2, 1, 40, 3},
        {"fewer than four rows and values", 3, 2, 2, 1, 5, 1},
        {"one value per row", 1, 37, 1, 1, 3, 2},
        {"one row", 33, 1, 1, 1, 33, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{64} << 20);
        ggml_tensor* wide = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.wider, c.b, c.c, c.d);
        float* values = static_cast<float*>(wide->data);
        for (int64_t i = 0; i < ggml_nelements(wide); ++i) values[i] = static_cast<float>(i) * 0.5f - 3.0f;
        ggml_tensor* x = ggml_view_4d(ctx.get(), wide, c.a, c.b, c.c, c.d, wide->nb[1], wide->nb[2], wide->nb[3],
                                      sizeof(float) * static_cast<size_t>(c.wider - c.a));
        ggml_tensor* y = ggml_cpu_transpose_frames(ctx.get(), x);
        ASSERT_EQ(y->ne[0], c.b);
        ASSERT_EQ(y->ne[1], c.a);
        ASSERT_TRUE(ggml_is_contiguous(y));
        compute(ctx.get(), y, c.threads);
        const float* got = static_cast<const float*>(y->data);
        for (int64_t l = 0; l < c.d; ++l)
            for (int64_t k = 0; k < c.c; ++k)
                for (int64_t i = 0; i < c.a; ++i)
                    for (int64_t j = 0; j < c.b; ++j) {
                        const float expected = values[((l * c.c + k) * c.b + j) * c.wider + (c.wider - c.a) + i];
                        ASSERT_EQ(got[((l * c.c + k) * c.a + i) * c.b + j], expected)
                            << "at " << i << ", " << j << ", " << k << ", " << l;
                    }
    }
}

}  // namespace
