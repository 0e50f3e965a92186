// A matrix product whose column (or few columns) converts to a few KB of the dot product's type
// runs as one step on the CPU: every share converts the whole column into its own part of the
// work buffer instead of each converting a slice before a step boundary. The values it converts
// and the sums it makes must be the ones the shared conversion gives (the back end's reference
// mode keeps that one), at every thread count, for each weight type whose products convert, and
// in a graph where products of different widths follow each other through one work buffer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"
#include "tests/engine/tensor-ext/deterministic_values.h"

namespace {

using tensor_ext_test::deterministic_values;

struct ProductCase {
    std::string name;
    ggml_type weight_type;
    std::int64_t width;    // shared dimension
    std::int64_t rows;     // weight rows (outputs per column); the second product's width
    std::int64_t columns;  // columns of the input
};

// x -> W1 x -> W2 (W1 x) -> out: the second product's column is the first one's output, so a
// share that ran ahead of the conversion (or read another share's part) would change it.
struct ChainResult {
    std::vector<float> first;
    std::vector<float> second;
    std::vector<float> input;
    std::vector<float> weights;  // W1 as floats before conversion
};

ChainResult run_chain(const ProductCase& c, int threads, bool reference) {
    ggml_init_params params{};
    params.mem_size = std::size_t{1} << 20;
    params.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor* w1 = ggml_new_tensor_2d(ctx.get(), c.weight_type, c.width, c.rows);
    ggml_tensor* w2 = ggml_new_tensor_2d(ctx.get(), c.weight_type, c.rows, c.width);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.width, c.columns);
    ggml_set_input(x);
    ggml_tensor* first = ggml_mul_mat(ctx.get(), w1, x);
    ggml_tensor* second = ggml_mul_mat(ctx.get(), w2, first);
    ggml_set_output(first);
    ggml_set_output(second);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, second);

    const ggml_backend_ptr backend = tensor_ext_test::cpu_backend(threads, reference);
    ggml_backend_buffer_ptr leaves(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    EXPECT_NE(leaves, nullptr);

    ChainResult result;
    result.weights = deterministic_values(static_cast<std::size_t>(c.width * c.rows), 11);
    const std::vector<float> back = deterministic_values(static_cast<std::size_t>(c.rows * c.width), 12);
    const auto upload = [](ggml_tensor* tensor, const std::vector<float>& floats) {
        std::vector<char> bytes(ggml_nbytes(tensor));
        ggml_quantize_chunk(tensor->type, floats.data(), bytes.data(), 0, tensor->ne[1], tensor->ne[0], nullptr);
        ggml_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
    };
    upload(w1, result.weights);
    upload(w2, back);
    result.input = deterministic_values(static_cast<std::size_t>(c.width * c.columns), 13);
    ggml_backend_tensor_set(x, result.input.data(), 0, ggml_nbytes(x));

    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    result.first.resize(static_cast<std::size_t>(ggml_nelements(first)));
    result.second.resize(static_cast<std::size_t>(ggml_nelements(second)));
    ggml_backend_tensor_get(first, result.first.data(), 0, ggml_nbytes(first));
    ggml_backend_tensor_get(second, result.second.data(), 0, ggml_nbytes(second));
    return result;
}

TEST(CpuSmallColumnProducts, GiveTheBitsOfTheSharedConversion) {
    const ProductCase cases[] = {
        {"q8_0, one decode column", GGML_TYPE_Q8_0, 1024, 96, 1},
        {"q8_0, three columns", GGML_TYPE_Q8_0, 256, 64, 3},
        {"q8_0, a column of the widest converted size", GGML_TYPE_Q8_0, 16384, 32, 1},
        {"q8_0, columns past the converted size", GGML_TYPE_Q8_0, 1024, 64, 17},
        {"f16, one column", GGML_TYPE_F16, 512, 72, 1},
        {"f16, rows fewer than threads", GGML_TYPE_F16, 64, 5, 2},
    };
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainResult shared = run_chain(c, 1, true);
        // The reference mode's product itself is right: the first output against a double sum of
        // the weights and the input before conversion (both conversions round: a loose bound).
        for (std::int64_t col = 0; col < c.columns; ++col) {
            for (std::int64_t row = 0; row < c.rows; ++row) {
                double sum = 0.0;
                for (std::int64_t k = 0; k < c.width; ++k) {
                    sum += static_cast<double>(shared.weights[static_cast<std::size_t>(row * c.width + k)]) *
                           shared.input[static_cast<std::size_t>(col * c.width + k)];
                }
                const float got = shared.first[static_cast<std::size_t>(col * c.rows + row)];
                ASSERT_NEAR(got, sum, 0.02 * std::sqrt(static_cast<double>(c.width))) << "row " << row;
            }
        }
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const ChainResult fast = run_chain(c, threads, false);
            EXPECT_EQ(0, std::memcmp(fast.first.data(), shared.first.data(), shared.first.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(fast.second.data(), shared.second.data(), shared.second.size() * sizeof(float)));
        }
    }
}

}  // namespace
