// A row step giving one row or a few (a norm with its weight, a residual sum and its norm, a gated
// activation) followed by a product of those rows runs on the CPU as one step: every share computes
// the rows itself and converts them for the product. The product, the row itself and a residual sum
// that later nodes read must be what the separate steps give (the back end's reference mode runs
// every node on its own), at every thread count; where the row step writes over what it reads,
// the steps stay apart and give the same values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/engine/tensor-ext/deterministic_values.h"

namespace {

using tensor_ext_test::counting_cpu_backend;
using tensor_ext_test::deterministic_values;

enum class RowStep { norm, residual_norm, residual_norm_in_place, swiglu, swiglu_split };

struct RowCase {
    std::string name;
    RowStep step;
    ggml_type weight_type;
    std::int64_t width;  // the row's width, the product's shared dimension
    std::int64_t rows;   // weight rows
    int fused_steps;     // steps of the graph at one thread with fusion
    std::int64_t columns = 1;  // the row step's rows, the product's columns
};

struct Outputs {
    std::vector<std::vector<float>> values;  // every output of the graph, in the order built
    int steps = 0;
};

// At one thread the abort callback is asked once after each step.
Outputs run_case(const RowCase& c, int threads, bool reference) {
    ggml_init_params params{};
    params.mem_size = std::size_t{1} << 20;
    params.no_alloc = true;
    ggml_context_ptr context(ggml_init(params));
    ggml_context* ctx = context.get();
    const bool gated = c.step == RowStep::swiglu || c.step == RowStep::swiglu_split;
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.step == RowStep::swiglu ? 2 * c.width : c.width, c.columns);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.width, c.columns);
    ggml_tensor* norm_weight = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width);
    ggml_tensor* weight = ggml_new_tensor_2d(ctx, c.weight_type, c.width, c.rows);
    ggml_tensor* back = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.rows, c.width);

    std::vector<ggml_tensor*> outputs;
    ggml_tensor* row = nullptr;
    ggml_tensor* sum = nullptr;
    switch (c.step) {
        case RowStep::norm:
            row = ggml_mul(ctx, ggml_rms_norm(ctx, a, 1e-6f), norm_weight);
            break;
        case RowStep::residual_norm:
        case RowStep::residual_norm_in_place:
            sum = c.step == RowStep::residual_norm ? ggml_add(ctx, a, b) : ggml_add_inplace(ctx, a, b);
            row = ggml_mul(ctx, ggml_rms_norm(ctx, sum, 1e-6f), norm_weight);
            break;
        case RowStep::swiglu:
            row = ggml_swiglu(ctx, a);
            break;
        case RowStep::swiglu_split:
            row = ggml_swiglu_split(ctx, a, b);
            break;
    }
    // The product reads the row through a view, as a model's graph often does.
    ggml_tensor* product = ggml_mul_mat(ctx, weight, ggml_reshape_2d(ctx, row, c.width, c.columns));
    outputs.push_back(product);
    outputs.push_back(row);
    if (sum != nullptr) {
        // A later reader of the residual sum, as the next residual add is.
        outputs.push_back(ggml_add(ctx, sum, ggml_reshape_2d(ctx, ggml_mul_mat(ctx, back, product), c.width, c.columns)));
    }
    ggml_cgraph* graph = ggml_new_graph(ctx);
    for (ggml_tensor* out : outputs) {
        ggml_set_output(out);
        ggml_build_forward_expand(graph, out);
    }

    Outputs result;
    ggml_backend_ptr backend = counting_cpu_backend(threads, reference, &result.steps);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx, backend.get()));
    EXPECT_NE(buffer, nullptr);

    const auto set = [](ggml_tensor* tensor, std::uint32_t seed, float scale) {
        std::vector<float> values = deterministic_values(static_cast<std::size_t>(ggml_nelements(tensor)), seed);
        for (float& v : values) {
            v *= scale;
        }
        std::vector<char> bytes(ggml_nbytes(tensor));
        ggml_quantize_chunk(tensor->type, values.data(), bytes.data(), 0, ggml_nrows(tensor), tensor->ne[0], nullptr);
        ggml_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
    };
    // Gate values past the range where silu is linear.
    set(a, 21, gated ? 6.0f : 1.0f);
    set(b, 22, 1.0f);
    set(norm_weight, 23, 2.0f);
    set(weight, 24, 1.0f);
    set(back, 25, 0.1f);

    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    for (ggml_tensor* out : outputs) {
        std::vector<float>& values = result.values.emplace_back(static_cast<std::size_t>(ggml_nelements(out)));
        ggml_backend_tensor_get(out, values.data(), 0, ggml_nbytes(out));
    }
    return result;
}

TEST(CpuRowStepsIntoProducts, GiveTheBitsOfTheSeparateSteps) {
    const RowCase cases[] = {
        // the row step and the product in one step; after them the residual's product and sum
        {"norm with its weight, q8_0", RowStep::norm, GGML_TYPE_Q8_0, 1024, 96, 1},
        {"residual sum and its norm, q8_0", RowStep::residual_norm, GGML_TYPE_Q8_0, 1024, 64, 3},
        {"residual sum and its norm, f16, rows fewer than threads", RowStep::residual_norm, GGML_TYPE_F16, 256, 5, 3},
        // the row step writes over its input: a step of its own before the product
        {"residual sum written in place", RowStep::residual_norm_in_place, GGML_TYPE_Q8_0, 512, 40, 4},
        {"swiglu of a stacked row, q8_0", RowStep::swiglu, GGML_TYPE_Q8_0, 3072, 48, 1},
        {"swiglu of two rows, f16, width off the vector size", RowStep::swiglu_split, GGML_TYPE_F16, 100, 33, 1},
        // a few rows side by side (a decode step's sequences): every share computes them all
        {"norm of two rows, q8_0", RowStep::norm, GGML_TYPE_Q8_0, 1024, 96, 1, 2},
        {"residual sum and its norm of four rows, q8_0", RowStep::residual_norm, GGML_TYPE_Q8_0, 1024, 40, 3, 4},
        {"swiglu of three stacked rows, f16", RowStep::swiglu, GGML_TYPE_F16, 200, 33, 1, 3},
        {"swiglu of two stacked rows 4096 wide, q8_0", RowStep::swiglu, GGML_TYPE_Q8_0, 4096, 24, 1, 2},
        {"residual sum of two rows written in place", RowStep::residual_norm_in_place, GGML_TYPE_Q8_0, 512, 40, 4, 2},
        // more rows than a share computes for itself: the steps stay apart
        {"norm of five rows", RowStep::norm, GGML_TYPE_Q8_0, 256, 24, 2, 5},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outputs separate = run_case(c, 1, true);
        for (const std::vector<float>& values : separate.values) {
            for (const float v : values) {
                ASSERT_TRUE(std::isfinite(v));
            }
        }
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const Outputs fused = run_case(c, threads, false);
            ASSERT_EQ(fused.values.size(), separate.values.size());
            for (std::size_t i = 0; i < fused.values.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(0, std::memcmp(fused.values[i].data(), separate.values[i].data(),
                                         separate.values[i].size() * sizeof(float)));
            }
            if (threads == 1) {
                EXPECT_EQ(fused.steps, c.fused_steps);
            }
        }
    }
}

}  // namespace
