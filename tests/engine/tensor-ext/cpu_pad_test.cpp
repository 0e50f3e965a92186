// Zero padding on the CPU back end: every element of the result is either the source element it
// lands on or zero, for padding on each axis, a source read through a permuted view, and several
// threads sharing the rows.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_mismatch;
using tensor_ext_test::make_context;

struct PadCase {
    const char* name;
    std::array<std::int64_t, 4> ne;  // source extents
    std::array<int, 8> pads;         // left, right per axis 0 .. 3
    bool permuted;                   // the source is a view with axes 0 and 1 swapped
    int threads;
};

TEST(CpuPadTest, EachElementIsItsSourceOrZero) {
    const PadCase cases[] = {
        {"margins of each row", {5, 3, 2, 1}, {2, 3, 0, 0, 0, 0, 0, 0}, false, 1},
        {"whole padded rows", {4, 3, 2, 1}, {0, 0, 1, 2, 0, 0, 0, 0}, false, 2},
        {"every axis", {3, 4, 2, 2}, {1, 2, 2, 1, 1, 1, 1, 1}, false, 3},
        {"left only on the third axis", {6, 2, 3, 1}, {0, 1, 0, 0, 4, 0, 0, 0}, false, 3},
        {"a permuted source", {4, 5, 3, 1}, {1, 1, 1, 0, 0, 2, 0, 0}, true, 2},
    };
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context();
        // The stored tensor has axes 0 and 1 swapped when the case reads it through a permute.
        const std::int64_t first = c.permuted ? c.ne[1] : c.ne[0];
        const std::int64_t second = c.permuted ? c.ne[0] : c.ne[1];
        ggml_tensor* stored = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, first, second, c.ne[2], c.ne[3]);
        auto* data = static_cast<float*>(stored->data);
        for (std::int64_t i = 0; i < ggml_nelements(stored); ++i) data[i] = 1.0f + static_cast<float>(i);
        ggml_tensor* source = c.permuted ? ggml_permute(ctx.get(), stored, 1, 0, 2, 3) : stored;
        const std::array<int, 8>& p = c.pads;
        ggml_tensor* out = ggml_pad_ext(ctx.get(), source, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
        compute(ctx.get(), out, c.threads);

        EXPECT_EQ(first_mismatch(out,
                                 [&](const std::array<std::int64_t, 4>& i) {
                                     const std::array<std::int64_t, 4> s = {i[0] - p[0], i[1] - p[2], i[2] - p[4],
                                                                            i[3] - p[6]};
                                     for (int k = 0; k < 4; ++k) {
                                         if (s[k] < 0 || s[k] >= c.ne[k]) return 0.0f;
                                     }
                                     // Element (a, b, c, d) of the source as the stored tensor holds it.
                                     const std::int64_t a = c.permuted ? s[1] : s[0];
                                     const std::int64_t b = c.permuted ? s[0] : s[1];
                                     return data[a + stored->ne[0] * (b + stored->ne[1] * (s[2] + stored->ne[2] * s[3]))];
                                 }),
                  "");
    }
}

}  // namespace
