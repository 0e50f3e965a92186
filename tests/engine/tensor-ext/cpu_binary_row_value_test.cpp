// Element-wise add, sub, mul and div on the CPU back end where the second operand holds one value
// per row (a per-channel scale or bias broadcast along the row): every element is the operation
// on its own source element and its row's value, for values shared by rows, planes or the whole
// tensor, in place or not, on several threads.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_mismatch;
using tensor_ext_test::make_context;

enum class Op { add, sub, mul, div };

struct RowValueCase {
    const char* name;
    Op op;
    std::array<std::int64_t, 4> ne;        // first operand
    std::array<std::int64_t, 4> value_ne;  // second operand, axis 0 of extent 1
    bool in_place;
    int threads;
};

float apply(Op op, float a, float b) {
    switch (op) {
        case Op::add: return a + b;
        case Op::sub: return a - b;
        case Op::mul: return a * b;
        case Op::div: return a / b;
    }
    return 0.0f;
}

ggml_tensor* node(ggml_context* ctx, Op op, bool in_place, ggml_tensor* a, ggml_tensor* b) {
    switch (op) {
        case Op::add: return in_place ? ggml_add_inplace(ctx, a, b) : ggml_add(ctx, a, b);
        case Op::sub: return in_place ? ggml_sub_inplace(ctx, a, b) : ggml_sub(ctx, a, b);
        case Op::mul: return in_place ? ggml_mul_inplace(ctx, a, b) : ggml_mul(ctx, a, b);
        case Op::div: return in_place ? ggml_div_inplace(ctx, a, b) : ggml_div(ctx, a, b);
    }
    return nullptr;
}

TEST(CpuBinaryRowValueTest, EachElementMeetsItsRowsValue) {
    const RowValueCase cases[] = {
        {"a scale per row", Op::mul, {37, 5, 2, 1}, {1, 5, 2, 1}, false, 1},
        {"a bias per row on three threads", Op::add, {70, 32, 1, 1}, {1, 32, 1, 1}, false, 3},
        {"one value per row shared by the planes", Op::sub, {19, 4, 3, 2}, {1, 4, 1, 1}, false, 2},
        {"one value for the whole tensor", Op::div, {33, 3, 2, 2}, {1, 1, 1, 1}, false, 2},
        {"in place", Op::mul, {41, 6, 2, 1}, {1, 6, 2, 1}, true, 3},
        {"rows of one element", Op::add, {1, 9, 2, 1}, {1, 9, 2, 1}, false, 2},
    };
    for (const RowValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context();
        ggml_tensor* a = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        ggml_tensor* b =
            ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.value_ne[0], c.value_ne[1], c.value_ne[2], c.value_ne[3]);
        auto* av = static_cast<float*>(a->data);
        auto* bv = static_cast<float*>(b->data);
        std::vector<float> source(static_cast<std::size_t>(ggml_nelements(a)));
        for (std::size_t i = 0; i < source.size(); ++i) {
            source[i] = 0.37f * static_cast<float>(i % 23) - 2.9f + 1e-3f * static_cast<float>(i);
            av[i] = source[i];
        }
        for (std::int64_t i = 0; i < ggml_nelements(b); ++i) bv[i] = 1.25f + 0.71f * static_cast<float>(i);
        ggml_tensor* out = node(ctx.get(), c.op, c.in_place, a, b);
        compute(ctx.get(), out, c.threads);

        EXPECT_EQ(first_mismatch(out,
                                 [&](const std::array<std::int64_t, 4>& i) {
                                     const std::int64_t at = i[0] + c.ne[0] * (i[1] + c.ne[1] * (i[2] + c.ne[2] * i[3]));
                                     const std::int64_t value_at =
                                         i[1] % c.value_ne[1] +
                                         c.value_ne[1] * (i[2] % c.value_ne[2] + c.value_ne[2] * (i[3] % c.value_ne[3]));
                                     return apply(c.op, source[static_cast<std::size_t>(at)], bv[value_at]);
                                 }),
                  "");
    }
}

}  // namespace
