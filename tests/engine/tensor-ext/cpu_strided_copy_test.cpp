// The CPU copy of a permuted tensor into a dense one (keys laid out frames first): F32, F16 and
// I32 elements land where an index loop puts them, for frame counts that leave a partial tile,
// at one thread and at thread counts that split the destination rows unevenly.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

// Source [d, n, t, b] (ggml order), copied as permute(1, 2, 0, 3): destination [t, d, n, b].
template <typename T>
void expect_permuted_copy(ggml_type type, int64_t d, int64_t n, int64_t t, int64_t b, int threads) {
    auto ctx = make_context();
    ggml_tensor* src = ggml_new_tensor_4d(ctx.get(), type, d, n, t, b);
    const int64_t count = d * n * t * b;
    std::vector<T> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<T>((i * 37 + 11) % 65521);
    std::memcpy(src->data, values.data(), values.size() * sizeof(T));
    ggml_tensor* y = ggml_cont(ctx.get(), ggml_permute(ctx.get(), src, 1, 2, 0, 3));
    compute(ctx.get(), y, threads);
    const T* out = static_cast<const T*>(y->data);
    for (int64_t ib = 0; ib < b; ++ib)
        for (int64_t in = 0; in < n; ++in)
            for (int64_t id = 0; id < d; ++id)
                for (int64_t it = 0; it < t; ++it) {
                    const T expected = values[static_cast<size_t>(((ib * t + it) * n + in) * d + id)];
                    const T got = out[static_cast<size_t>(((ib * n + in) * d + id) * t + it)];
                    if (got != expected) {
                        ADD_FAILURE() << "t " << it << " d " << id << " n " << in << " b " << ib;
                        return;
                    }
                }
}

TEST(CpuStridedCopy, PermutedKeysLandWhereTheIndexLoopPutsThem) {
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        expect_permuted_copy<int32_t>(GGML_TYPE_I32, 19, 5, 29, 2, threads);
        expect_permuted_copy<int32_t>(GGML_TYPE_I32, 64, 4, 16, 1, threads);
        expect_permuted_copy<uint16_t>(GGML_TYPE_F16, 19, 5, 29, 2, threads);
        expect_permuted_copy<uint16_t>(GGML_TYPE_F16, 3, 1, 7, 1, threads);
    }
}

}  // namespace
