// Outer-product sums on the CPU back end, dst[i0, i1] = sum over k of a[i0, k] b[i1, k], against
// a naive loop: with several threads sharing the rows, a left operand broadcast over the batch,
// and a result buffer that still holds the previous run's values.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::make_context;

struct OutProdCase {
    const char* name;
    std::int64_t rows;     // a's row length, the result's first extent
    std::int64_t columns;  // b's row count, the result's second extent
    std::int64_t terms;    // the summed extent
    std::int64_t batch;    // the result's third extent
    std::int64_t a_batch;  // a's third extent: 1 broadcasts it
    int threads;
};

TEST(CpuOutProdTest, SumsMatchANaiveLoopOnEveryRun) {
    const OutProdCase cases[] = {
        {"one thread, terms not a multiple of the unrolling", 37, 5, 7, 1, 1, 1},
        {"rows shared by three threads", 19, 23, 4, 3, 3, 3},
        {"a broadcast over the batch", 16, 9, 12, 4, 1, 2},
        {"no terms at all", 8, 3, 0, 2, 2, 2},
    };
    for (const OutProdCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context();
        ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.rows, c.terms, c.a_batch);
        // b is stored [terms, columns] and read transposed, as the ggml operation takes it.
        ggml_tensor* b_stored = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.terms, c.columns, c.batch);
        ggml_tensor* b = ggml_cont(ctx.get(), ggml_transpose(ctx.get(), b_stored));
        auto* av = static_cast<float*>(a->data);
        auto* bv = static_cast<float*>(b_stored->data);
        for (std::int64_t i = 0; i < ggml_nelements(a); ++i) av[i] = 0.25f * static_cast<float>(i % 13) - 1.0f;
        for (std::int64_t i = 0; i < ggml_nelements(b_stored); ++i) bv[i] = 0.5f * static_cast<float>(i % 7) - 1.5f;
        ggml_tensor* out = ggml_out_prod(ctx.get(), a, b);
        ggml_cgraph* graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, out);

        // Sums of at most a dozen quarter- and half-steps are exact in float.
        std::vector<float> expected(static_cast<std::size_t>(ggml_nelements(out)));
        for (std::int64_t n = 0; n < c.batch; ++n) {
            const std::int64_t an = n % c.a_batch;
            for (std::int64_t j = 0; j < c.columns; ++j) {
                for (std::int64_t i = 0; i < c.rows; ++i) {
                    float sum = 0.0f;
                    for (std::int64_t k = 0; k < c.terms; ++k) {
                        sum += av[i + c.rows * (k + c.terms * an)] * bv[k + c.terms * (j + c.columns * n)];
                    }
                    expected[static_cast<std::size_t>(i + c.rows * (j + c.columns * n))] = sum;
                }
            }
        }
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            ggml_graph_compute_with_ctx(ctx.get(), graph, c.threads);
            const auto* got = static_cast<const float*>(out->data);
            for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
        }
    }
}

}  // namespace
