/*
 * Pins down the mappings between type names, storage types and ggml type numbers with tables of
 * expected pairs. Requested names, tensor dtypes and ggml types go through separate functions that
 * accept different sets of words, so a name valid for one can be refused by another. Refusals are
 * compared by full message, including the offending text as it was passed in.
 */
#include "engine/assets/tensor_storage_type.h"

#include <gtest/gtest.h>

#include "tests/engine/assets/assets_test_support.h"

namespace engine::assets {
namespace {

using assets_test::error_of;
using T = TensorStorageType;

TEST(TensorStorageType, ParsesRequestedNamesCaseInsensitively) {
    // Several words, such as "source" and "auto", all ask for native. The mixed upper and lower
    // case in the table is what tests that case is ignored.
    const struct {
        const char* text;
        T expected;
    } cases[] = {
        {"native", T::native}, {"source", T::native}, {"AUTO", T::native},   {"Orig", T::native},
        {"original", T::native}, {"f32", T::f32},     {"Float32", T::f32},   {"Float16", T::f16},
        {"FP16", T::f16},      {"bf16", T::bf16},     {"BFloat16", T::bf16}, {"q4_0", T::q4_0},
        {"Q4_1", T::q4_1},     {"q5_0", T::q5_0},     {"q5_1", T::q5_1},     {"Q2_K", T::q2_k},
        {"q3_k", T::q3_k},     {"q4_k", T::q4_k},     {"q5_k", T::q5_k},     {"q6_k", T::q6_k},
        {"Q8_0", T::q8_0},     {"NVFP4", T::nvfp4},   {"iq2_xxs", T::iq2_xxs}, {"iq2_xs", T::iq2_xs},
        {"iq2_s", T::iq2_s},   {"iq3_xxs", T::iq3_xxs}, {"iq3_s", T::iq3_s}, {"iq4_nl", T::iq4_nl},
        {"IQ4_XS", T::iq4_xs}, {"tq2_1", T::tq2_1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tensor_storage_type(c.text), c.expected) << c.text;
    }
    // i8 exists as a storage type but cannot be requested by name, though a tensor's dtype may map
    // to it. "native " with its trailing space shows that the text is not trimmed.
    for (const char* refused : {"i8", "int8", "", "q8_1", "f64", "native "}) {
        EXPECT_EQ(error_of([&] { parse_tensor_storage_type(refused); }),
                  std::string("unsupported tensor storage type: ") + refused);
    }
}

TEST(TensorStorageType, DtypesMapToStorageTypesButNativeIsNeverADtype) {
    EXPECT_EQ(tensor_storage_type_for_dtype("I8"), T::i8);
    EXPECT_EQ(tensor_storage_type_for_dtype("int8"), T::i8);
    EXPECT_EQ(tensor_storage_type_for_dtype("F32"), T::f32);
    EXPECT_EQ(tensor_storage_type_for_dtype("BF16"), T::bf16);
    EXPECT_EQ(tensor_storage_type_for_dtype("fp16"), T::f16);
    EXPECT_EQ(tensor_storage_type_for_dtype("Q8_0"), T::q8_0);
    // "native" and "auto" are valid requests but describe no stored data, so they are refused
    // here. BOOL is refused too, although the wider dtype table further down accepts it.
    for (const char* refused : {"BOOL", "native", "auto", "I64", "I32", "U8"}) {
        EXPECT_EQ(error_of([&] { tensor_storage_type_for_dtype(refused); }),
                  std::string("unsupported native tensor dtype: ") + refused);
    }
}

TEST(TensorStorageType, GgmlTypesFollowTheTable) {
    // The index is the numeric value of the storage type and the entry is its ggml type number:
    // index 14 gives 8, the number of Q8_0. Slot 0 is a filler that the loop never reads.
    // Inserting or reordering enumerators shifts this table, so both must change together.
    const int expected[24] = {-1, 0, 1, 30, 24, 2, 3, 6, 7, 10, 11, 12, 13, 14, 8, 40, 16, 17, 22, 18, 21, 20, 23, 44};
    for (int value = 1; value < 24; ++value) {
        EXPECT_EQ(ggml_type_for_tensor_storage(static_cast<T>(value)), expected[value]) << value;
    }
    EXPECT_EQ(error_of([] { ggml_type_for_tensor_storage(T::native); }),
              "native tensor storage type must be resolved before creating a ggml tensor");
    // 24 is one past the last table entry and -1 lies before the first. Both must throw rather
    // than index outside a table.
    EXPECT_EQ(error_of([] { ggml_type_for_tensor_storage(static_cast<T>(24)); }), "unknown tensor storage type");
    EXPECT_EQ(error_of([] { ggml_type_for_tensor_storage(static_cast<T>(-1)); }), "unknown tensor storage type");
    EXPECT_EQ(tensor_storage_type_name(T::q8_0), "q8_0");
    EXPECT_EQ(tensor_storage_type_name(T::native), "native");
}

TEST(TensorStorageType, DtypeTableIsWiderForFloatReadsAndConversion) {
    // BOOL shares number 24 with I8, and the wider integers have entries here although I32 and I64
    // are refused as storage types above.
    const struct {
        const char* dtype;
        int type;
    } cases[] = {
        {"F32", 0},      {"float32", 0},  {"F16", 1},     {"FP16", 1},     {"BF16", 30},   {"bfloat16", 30},
        {"I8", 24},      {"BOOL", 24},    {"boolean", 24}, {"I16", 25},    {"int16", 25},  {"I32", 26},
        {"int32", 26},   {"I64", 27},     {"int64", 27},  {"q4_0", 2},     {"q4_1", 3},    {"q5_0", 6},
        {"q5_1", 7},     {"Q8_0", 8},     {"tq2_1", 44},  {"q2_k", 10},    {"q3_k", 11},   {"q4_k", 12},
        {"q5_k", 13},    {"Q6_K", 14},    {"nvfp4", 40},  {"iq2_xxs", 16}, {"iq2_xs", 17}, {"iq2_s", 22},
        {"iq3_xxs", 18}, {"iq3_s", 21},   {"iq4_nl", 20}, {"iq4_xs", 23},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ggml_type_for_tensor_dtype(c.dtype), c.type) << c.dtype;
    }
    EXPECT_EQ(error_of([] { ggml_type_for_tensor_dtype("U8"); }), "unsupported tensor dtype for GGUF: U8");
    EXPECT_EQ(error_of([] { ggml_type_for_tensor_dtype("F64"); }), "unsupported tensor dtype for GGUF: F64");
}

TEST(TensorStorageType, OnlyCanonicalNamesMatchAGgmlType) {
    EXPECT_TRUE(raw_dtype_matches_ggml_type("F32", GGML_TYPE_F32));
    EXPECT_TRUE(raw_dtype_matches_ggml_type("bf16", GGML_TYPE_BF16));
    EXPECT_TRUE(raw_dtype_matches_ggml_type("I8", GGML_TYPE_I8));
    EXPECT_TRUE(raw_dtype_matches_ggml_type("Q2_K", GGML_TYPE_Q2_K));
    EXPECT_TRUE(raw_dtype_matches_ggml_type("tq2_1", GGML_TYPE_TQ2_1));
    // Each alias is paired with the ggml type it maps to, so the type is right and only the
    // spelling can cause the mismatch. Case does not matter, as "bf16" above shows.
    for (const char* alias : {"float32", "fp16", "float16", "bfloat16", "int8"}) {
        EXPECT_FALSE(raw_dtype_matches_ggml_type(alias, ggml_type_for_tensor_dtype(alias))) << alias;
    }
    EXPECT_FALSE(raw_dtype_matches_ggml_type("F16", GGML_TYPE_F32));
    EXPECT_FALSE(raw_dtype_matches_ggml_type("I64", GGML_TYPE_I64));  // not a storage type
}

TEST(TensorStorageType, LowerAsciiTouchesOnlyAsciiCapitals) {
    // C3 89 is the UTF-8 form of a capital E with an acute accent; both bytes lie outside ASCII
    // and must come through unchanged. The letter after the escape must not be a hex digit, or it
    // would become part of the escape.
    EXPECT_EQ(lower_ascii("Q4_K-\xC3\x89z"), "q4_k-\xC3\x89z");
}

}  // namespace
}  // namespace engine::assets
