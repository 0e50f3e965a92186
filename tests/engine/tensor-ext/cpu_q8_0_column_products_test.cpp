// q8_0 products of one or two columns (decode steps) run on the CPU through a kernel that
// prepares the columns once per product. Each output must be the library's q8_0 dot kernel's
// float, bit for bit: the dot kernel called row by row on the same converted column is the
// reference, at several thread counts, with row counts that split unevenly, fewer rows than
// threads, widths up to and past what the prepared kernel takes, and weight quants at the ends of
// their range (-128 included, which the kernel's unsigned offset must carry exactly).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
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

constexpr std::size_t kBlockBytes = 34;  // fp16 scale + 32 quants

struct ColumnCase {
    std::string name;
    std::int64_t width;
    std::int64_t rows;
    std::int64_t columns;
    bool extreme_quants;  // weight quants drawn from {-128, -127, 127, 0, ...}
};

// Weight blocks with random scales and quants; the extreme set leans on the range's ends.
std::vector<std::uint8_t> weight_blocks(const ColumnCase& c, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.width / 32 * c.rows) * kBlockBytes);
    const std::int8_t ends[] = {-128, -127, 127, 0, 1, -1};
    for (std::size_t block = 0; block < bytes.size(); block += kBlockBytes) {
        const float scale = 0.001f + 0.02f * static_cast<float>(random() % 1000) / 1000.0f;
        const std::uint16_t half = ggml_fp32_to_fp16(scale);
        std::memcpy(&bytes[block], &half, sizeof(half));
        for (std::size_t i = 2; i < kBlockBytes; ++i) {
            const std::int8_t q = c.extreme_quants ? ends[random() % 6] : static_cast<std::int8_t>(random() % 256);
            bytes[block + i] = static_cast<std::uint8_t>(q);
        }
    }
    return bytes;
}

// out = W x on the CPU back end; x is float columns, or q8_0 blocks made elsewhere.
std::vector<float> graph_product(const ColumnCase& c, const std::vector<std::uint8_t>& weights, ggml_type input_type,
                                 const void* input, int threads, bool reference) {
    ggml_init_params params{};
    params.mem_size = std::size_t{1} << 20;
    params.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, c.width, c.rows);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), input_type, c.width, c.columns);
    ggml_tensor* out = ggml_mul_mat(ctx.get(), w, x);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    const ggml_backend_ptr backend = tensor_ext_test::cpu_backend(threads, reference);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    EXPECT_NE(buffer, nullptr);
    ggml_backend_tensor_set(w, weights.data(), 0, weights.size());
    ggml_backend_tensor_set(x, input, 0, ggml_nbytes(x));
    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    std::vector<float> result(static_cast<std::size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
    return result;
}

// The library's own path for one output: the column converted by the type's conversion, then the
// dot kernel on one row and one column.
std::vector<float> dot_kernel_product(const ColumnCase& c, const std::vector<std::uint8_t>& weights,
                                      const std::vector<float>& input) {
    ggml_cpu_init();
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0);
    const std::size_t row_bytes = static_cast<std::size_t>(c.width / 32) * kBlockBytes;
    std::vector<float> result(static_cast<std::size_t>(c.rows * c.columns));
    std::vector<std::uint8_t> column(row_bytes);
    for (std::int64_t col = 0; col < c.columns; ++col) {
        traits->from_float(input.data() + col * c.width, column.data(), c.width);
        for (std::int64_t row = 0; row < c.rows; ++row) {
            traits->vec_dot(static_cast<int>(c.width), &result[static_cast<std::size_t>(col * c.rows + row)], 0,
                            weights.data() + static_cast<std::size_t>(row) * row_bytes, 0, column.data(), 0, 1);
        }
    }
    return result;
}

// A float sum of the dequantized values in double, for the reference itself: the dot kernel's
// sums are exact integers per block, so it agrees closely.
double plain_sum(const ColumnCase& c, const std::vector<std::uint8_t>& weights, const std::vector<float>& input,
                 std::int64_t row, std::int64_t col) {
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0);
    std::vector<std::uint8_t> column(static_cast<std::size_t>(c.width / 32) * kBlockBytes);
    traits->from_float(input.data() + col * c.width, column.data(), c.width);
    const std::size_t row_bytes = column.size();
    double sum = 0.0;
    for (std::int64_t b = 0; b < c.width / 32; ++b) {
        const std::uint8_t* wb = weights.data() + static_cast<std::size_t>(row) * row_bytes + b * kBlockBytes;
        const std::uint8_t* cb = column.data() + b * kBlockBytes;
        std::uint16_t wd = 0;
        std::uint16_t cd = 0;
        std::memcpy(&wd, wb, 2);
        std::memcpy(&cd, cb, 2);
        std::int64_t integer = 0;
        for (int i = 0; i < 32; ++i) {
            integer += static_cast<std::int8_t>(wb[2 + i]) * static_cast<std::int8_t>(cb[2 + i]);
        }
        sum += static_cast<double>(ggml_fp16_to_fp32(wd)) * ggml_fp16_to_fp32(cd) * static_cast<double>(integer);
    }
    return sum;
}

TEST(CpuQ8_0ColumnProducts, GiveTheDotKernelsBits) {
    const ColumnCase cases[] = {
        {"one column, a decode width", 1024, 96, 1, false},
        {"two columns, a decode width", 1024, 96, 2, false},
        {"one block per row, odd row count", 32, 37, 1, false},
        {"odd row count, two columns", 3072, 131, 2, false},
        {"rows fewer than threads", 2048, 5, 2, false},
        {"a single row", 4096, 1, 1, false},
        {"the widest prepared width", 8192, 24, 2, false},
        {"past the widest prepared width", 8224, 24, 1, false},
        {"three columns stay with the dot kernel", 512, 40, 3, false},
        {"weight quants at the ends of their range", 1024, 64, 2, true},
        {"weight quants at the ends of their range, one column", 1024, 67, 1, true},
    };
    for (const ColumnCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> weights = weight_blocks(c, 21);
        const std::vector<float> input = deterministic_values(static_cast<std::size_t>(c.width * c.columns), 22);
        const std::vector<float> expected = dot_kernel_product(c, weights, input);
        for (std::int64_t col = 0; col < c.columns; ++col) {
            const double sum = plain_sum(c, weights, input, c.rows - 1, col);
            ASSERT_NEAR(expected[static_cast<std::size_t>(col * c.rows + c.rows - 1)], sum, 1e-4 * (1.0 + std::abs(sum)));
        }
        for (const bool reference : {false, true}) {
            for (const int threads : {1, 3, 8}) {
                SCOPED_TRACE(std::string(reference ? "reference mode, " : "") + std::to_string(threads) + " threads");
                const std::vector<float> got =
                    graph_product(c, weights, GGML_TYPE_F32, input.data(), threads, reference);
                ASSERT_EQ(got.size(), expected.size());
                EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), expected.size() * sizeof(float)));
            }
        }
    }
}

// A column holding a -128 quant (a q8_0 operand made elsewhere, not by the conversion) keeps the
// dot kernel's sums, which are what the reference mode gives.
TEST(CpuQ8_0ColumnProducts, AColumnWithTheLowestQuantKeepsTheDotKernel) {
    const ColumnCase c{"q8_0 column", 256, 20, 2, true};
    const std::vector<std::uint8_t> weights = weight_blocks(c, 31);
    const std::vector<std::uint8_t> column = weight_blocks(ColumnCase{"column", c.width, c.columns, 1, true}, 32);
    const std::vector<float> fast = graph_product(c, weights, GGML_TYPE_Q8_0, column.data(), 3, false);
    const std::vector<float> reference = graph_product(c, weights, GGML_TYPE_Q8_0, column.data(), 3, true);
    EXPECT_EQ(0, std::memcmp(fast.data(), reference.data(), reference.size() * sizeof(float)));
}

}  // namespace
