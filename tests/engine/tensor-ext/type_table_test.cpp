// The type table rows of the five added tensor types, in the library and in the CPU back end.

#include <gtest/gtest.h>

#include "ggml-cpu.h"
#include "ggml-ext-types.h"
#include "ggml.h"

namespace {

struct Row {
    ggml_type type;
    int id;
    const char* name;
    int64_t block;
    size_t bytes;
    bool row_conversions;  // reference to-float / from-float and CPU from-float, dot product
    ggml_type vec_dot_type;
    size_t extra_bytes;
};

const Row kRows[] = {
    {GGML_TYPE_NVFP4, 40, "nvfp4", 64, 36, true, GGML_TYPE_Q8_0, 0},
    {GGML_TYPE_Q1_0, 41, "q1_0", 128, 18, true, GGML_TYPE_Q8_0, 0},
    // i8_s and i2_s convert whole tensors at once, so the table has no row conversions for them
    {GGML_TYPE_I8_S, 42, "i8_s", 1, 1, false, GGML_TYPE_F32, 32},
    {GGML_TYPE_I2_S, 43, "i2_s", 128, 32, false, GGML_TYPE_F32, 32},
    {GGML_TYPE_TQ2_1, 44, "tq2_1", 256, 68, true, GGML_TYPE_Q8_K, 0},
};

TEST(TypeTable, AddedTypesHaveTheirIdsAndRows) {
    EXPECT_EQ(GGML_TYPE_COUNT, 45);
    for (const Row& row : kRows) {
        EXPECT_EQ(static_cast<int>(row.type), row.id) << row.name;
        const ggml_type_traits* t = ggml_get_type_traits(row.type);
        EXPECT_STREQ(t->type_name, row.name);
        EXPECT_EQ(t->blck_size, row.block) << row.name;
        EXPECT_EQ(t->type_size, row.bytes) << row.name;
        EXPECT_TRUE(t->is_quantized) << row.name;
        EXPECT_EQ(t->to_float != nullptr, row.row_conversions) << row.name;
        EXPECT_EQ(t->from_float_ref != nullptr, row.row_conversions) << row.name;
        EXPECT_FALSE(ggml_quantize_requires_imatrix(row.type)) << row.name;

        const ggml_type_traits_cpu* cpu = ggml_get_type_traits_cpu(row.type);
        EXPECT_EQ(cpu->from_float != nullptr, row.row_conversions) << row.name;
        EXPECT_EQ(cpu->vec_dot != nullptr, row.row_conversions) << row.name;
        if (row.row_conversions) {
            EXPECT_EQ(cpu->vec_dot_type, row.vec_dot_type) << row.name;
            EXPECT_EQ(cpu->nrows, 1) << row.name;
        }
    }
}

TEST(TypeTable, OnlyTheInBandTypesCarryExtraBytes) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        size_t expected = 0;
        for (const Row& row : kRows) {
            if (row.type == t) {
                expected = row.extra_bytes;
            }
        }
        EXPECT_EQ(ggml_type_extra_bytes(static_cast<ggml_type>(t)), expected) << ggml_type_name(static_cast<ggml_type>(t));
    }
}

}  // namespace
