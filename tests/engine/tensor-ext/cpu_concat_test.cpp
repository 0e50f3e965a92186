// Concatenation of float tensors on the CPU back end: every element of the result is the element
// of the first or the second source it stands for, along each axis, for sources read through
// permuted views, and with more or fewer rows than threads.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_mismatch;
using tensor_ext_test::make_context;

struct ConcatCase {
    const char* name;
    int dim;
    std::array<std::int64_t, 4> first;   // extents of the first source
    std::int64_t second_extent;          // extent of the second source along `dim`
    bool permuted;                       // both sources are views with axes 0 and 1 swapped
    int threads;
};

// A source with the given logical extents, stored with axes 0 and 1 swapped when `permuted`;
// element (a, b, c, d) holds base + a + 10 b + 100 c + 1000 d.
ggml_tensor* source(ggml_context* ctx, std::array<std::int64_t, 4> ne, bool permuted, float base) {
    const std::int64_t s0 = permuted ? ne[1] : ne[0];
    const std::int64_t s1 = permuted ? ne[0] : ne[1];
    ggml_tensor* stored = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s0, s1, ne[2], ne[3]);
    auto* data = static_cast<float*>(stored->data);
    for (std::int64_t d = 0; d < ne[3]; ++d) {
        for (std::int64_t c = 0; c < ne[2]; ++c) {
            for (std::int64_t b = 0; b < s1; ++b) {
                for (std::int64_t a = 0; a < s0; ++a) {
                    const std::int64_t i0 = permuted ? b : a;
                    const std::int64_t i1 = permuted ? a : b;
                    data[a + s0 * (b + s1 * (c + ne[2] * d))] =
                        base + static_cast<float>(i0 + 10 * i1 + 100 * c + 1000 * d);
                }
            }
        }
    }
    return permuted ? ggml_permute(ctx, stored, 1, 0, 2, 3) : stored;
}

TEST(CpuConcatTest, EachElementComesFromTheSourceItStandsFor) {
    const ConcatCase cases[] = {
        {"along rows", 0, {5, 3, 2, 1}, 4, false, 2},
        {"along rows, one row and three threads", 0, {6, 1, 1, 1}, 3, false, 3},
        {"along axis 1", 1, {7, 2, 3, 1}, 3, false, 3},
        {"along axis 2 with one plane", 2, {4, 3, 1, 2}, 2, false, 2},
        {"along axis 3", 3, {3, 2, 2, 1}, 2, false, 1},
        {"permuted sources along rows", 0, {3, 4, 2, 1}, 2, true, 2},
        {"permuted sources along axis 1", 1, {4, 3, 2, 1}, 5, true, 3},
    };
    for (const ConcatCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context();
        std::array<std::int64_t, 4> second = c.first;
        second[static_cast<std::size_t>(c.dim)] = c.second_extent;
        ggml_tensor* a = source(ctx.get(), c.first, c.permuted, 0.5f);
        ggml_tensor* b = source(ctx.get(), second, c.permuted, -20000.25f);
        ggml_tensor* out = ggml_concat(ctx.get(), a, b, c.dim);
        compute(ctx.get(), out, c.threads);

        const std::size_t axis = static_cast<std::size_t>(c.dim);
        EXPECT_EQ(first_mismatch(out,
                                 [&](std::array<std::int64_t, 4> i) {
                                     const bool from_first = i[axis] < c.first[axis];
                                     if (!from_first) i[axis] -= c.first[axis];
                                     return (from_first ? 0.5f : -20000.25f) +
                                            static_cast<float>(i[0] + 10 * i[1] + 100 * i[2] + 1000 * i[3]);
                                 }),
                  "");
    }
}

}  // namespace
