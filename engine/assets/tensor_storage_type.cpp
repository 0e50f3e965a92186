/*
 * Translates between storage types, texts and ggml types with two constant tables. The first has
 * one row per storage type and serves option parsing, stored dtypes and the step from storage type
 * to ggml type; the second leads from dtype text directly to a ggml type and also covers integer
 * types that have no storage type. Texts are lower-cased before they are compared, so case does
 * not matter. Native stands apart: it has no ggml type and must be resolved to a concrete storage
 * type first.
 */
#include "engine/assets/tensor_storage_type.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace engine::assets {

namespace {

// GGML_TYPE_COUNT is the end marker of ggml's type list, not a type a tensor can have, so it can
// mark the native row.
constexpr ggml_type k_unresolved = GGML_TYPE_COUNT;

// Unused name slots stay empty and never match.
using NameList = std::array<std::string_view, 5>;

// The two lists accept text from different sides: parse_names for a requested storage type,
// dtype_names for the dtype of a stored tensor. An empty list closes that side, so i8 is
// recognised as a stored dtype but cannot be requested by text, and native is the reverse.
struct StorageTypeRow {
    TensorStorageType storage;
    std::string_view name;
    NameList parse_names;
    NameList dtype_names;
    ggml_type type;
};

// One row per storage type, in enumeration order.
constexpr std::array<StorageTypeRow, 24> k_storage_types{{
    {TensorStorageType::native, "native", {"native", "source", "auto", "orig", "original"}, {}, k_unresolved},
    {TensorStorageType::f32, "f32", {"f32", "float32"}, {"f32", "float32"}, GGML_TYPE_F32},
    {TensorStorageType::f16, "f16", {"f16", "float16", "fp16"}, {"f16", "float16", "fp16"}, GGML_TYPE_F16},
    {TensorStorageType::bf16, "bf16", {"bf16", "bfloat16"}, {"bf16", "bfloat16"}, GGML_TYPE_BF16},
    {TensorStorageType::i8, "i8", {}, {"i8", "int8"}, GGML_TYPE_I8},
    {TensorStorageType::q4_0, "q4_0", {"q4_0"}, {"q4_0"}, GGML_TYPE_Q4_0},
    {TensorStorageType::q4_1, "q4_1", {"q4_1"}, {"q4_1"}, GGML_TYPE_Q4_1},
    {TensorStorageType::q5_0, "q5_0", {"q5_0"}, {"q5_0"}, GGML_TYPE_Q5_0},
    {TensorStorageType::q5_1, "q5_1", {"q5_1"}, {"q5_1"}, GGML_TYPE_Q5_1},
    {TensorStorageType::q2_k, "q2_k", {"q2_k"}, {"q2_k"}, GGML_TYPE_Q2_K},
    {TensorStorageType::q3_k, "q3_k", {"q3_k"}, {"q3_k"}, GGML_TYPE_Q3_K},
    {TensorStorageType::q4_k, "q4_k", {"q4_k"}, {"q4_k"}, GGML_TYPE_Q4_K},
    {TensorStorageType::q5_k, "q5_k", {"q5_k"}, {"q5_k"}, GGML_TYPE_Q5_K},
    {TensorStorageType::q6_k, "q6_k", {"q6_k"}, {"q6_k"}, GGML_TYPE_Q6_K},
    {TensorStorageType::q8_0, "q8_0", {"q8_0"}, {"q8_0"}, GGML_TYPE_Q8_0},
    {TensorStorageType::nvfp4, "nvfp4", {"nvfp4"}, {"nvfp4"}, GGML_TYPE_NVFP4},
    {TensorStorageType::iq2_xxs, "iq2_xxs", {"iq2_xxs"}, {"iq2_xxs"}, GGML_TYPE_IQ2_XXS},
    {TensorStorageType::iq2_xs, "iq2_xs", {"iq2_xs"}, {"iq2_xs"}, GGML_TYPE_IQ2_XS},
    {TensorStorageType::iq2_s, "iq2_s", {"iq2_s"}, {"iq2_s"}, GGML_TYPE_IQ2_S},
    {TensorStorageType::iq3_xxs, "iq3_xxs", {"iq3_xxs"}, {"iq3_xxs"}, GGML_TYPE_IQ3_XXS},
    {TensorStorageType::iq3_s, "iq3_s", {"iq3_s"}, {"iq3_s"}, GGML_TYPE_IQ3_S},
    {TensorStorageType::iq4_nl, "iq4_nl", {"iq4_nl"}, {"iq4_nl"}, GGML_TYPE_IQ4_NL},
    {TensorStorageType::iq4_xs, "iq4_xs", {"iq4_xs"}, {"iq4_xs"}, GGML_TYPE_IQ4_XS},
    {TensorStorageType::tq2_1, "tq2_1", {"tq2_1"}, {"tq2_1"}, GGML_TYPE_TQ2_1},
}};

// Several texts may share a type, as bool, boolean, i8 and int8 all give GGML_TYPE_I8.
struct DtypeRow {
    std::string_view dtype;
    ggml_type type;
};

// Dtype texts straight to ggml types, wider than the storage table.
constexpr std::array<DtypeRow, 36> k_dtype_types{{
    {"f32", GGML_TYPE_F32},         {"float32", GGML_TYPE_F32},    {"f16", GGML_TYPE_F16},
    {"float16", GGML_TYPE_F16},     {"fp16", GGML_TYPE_F16},       {"bf16", GGML_TYPE_BF16},
    {"bfloat16", GGML_TYPE_BF16},   {"i8", GGML_TYPE_I8},          {"int8", GGML_TYPE_I8},
    {"bool", GGML_TYPE_I8},         {"boolean", GGML_TYPE_I8},     {"i16", GGML_TYPE_I16},
    {"int16", GGML_TYPE_I16},       {"i32", GGML_TYPE_I32},        {"int32", GGML_TYPE_I32},
    {"i64", GGML_TYPE_I64},         {"int64", GGML_TYPE_I64},      {"q4_0", GGML_TYPE_Q4_0},
    {"q4_1", GGML_TYPE_Q4_1},       {"q5_0", GGML_TYPE_Q5_0},      {"q5_1", GGML_TYPE_Q5_1},
    {"q8_0", GGML_TYPE_Q8_0},       {"tq2_1", GGML_TYPE_TQ2_1},    {"q2_k", GGML_TYPE_Q2_K},
    {"q3_k", GGML_TYPE_Q3_K},       {"q4_k", GGML_TYPE_Q4_K},      {"q5_k", GGML_TYPE_Q5_K},
    {"q6_k", GGML_TYPE_Q6_K},       {"nvfp4", GGML_TYPE_NVFP4},    {"iq2_xxs", GGML_TYPE_IQ2_XXS},
    {"iq2_xs", GGML_TYPE_IQ2_XS},   {"iq2_s", GGML_TYPE_IQ2_S},    {"iq3_xxs", GGML_TYPE_IQ3_XXS},
    {"iq3_s", GGML_TYPE_IQ3_S},     {"iq4_nl", GGML_TYPE_IQ4_NL},  {"iq4_xs", GGML_TYPE_IQ4_XS},
}};

// Unused slots are empty views and would equal an empty text, so that text is refused before the
// search.
bool contains(const NameList& names, std::string_view wanted) {
    return !wanted.empty() && std::find(names.begin(), names.end(), wanted) != names.end();
}

// The row whose `names` list holds the lower-cased text.
const StorageTypeRow* find_row(std::string_view text, NameList StorageTypeRow::*names) {
    // The table texts are lower-case, so "Q4_K" finds q4_k. The row returned lives in the constant
    // table and stays valid after this string is gone.
    const std::string lowered = lower_ascii(text);
    for (const StorageTypeRow& row : k_storage_types) {
        if (contains(row.*names, lowered)) {
            return &row;
        }
    }
    return nullptr;
}

// The enumeration value is used as the row index, so a new storage type needs its row at the same
// position; a row out of order would silently give another type's data. With 24 rows, values 0 to
// 23 are accepted and any other throws.
const StorageTypeRow& require_row(TensorStorageType storage) {
    const auto index = static_cast<std::int32_t>(storage);
    if (index < 0 || index >= static_cast<std::int32_t>(k_storage_types.size())) {
        throw std::runtime_error("unknown tensor storage type");
    }
    return k_storage_types[static_cast<std::size_t>(index)];
}

}  // namespace

// Changes only A to Z, whatever the locale; all other bytes, including those of UTF-8 sequences,
// stay as they are.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

std::string_view tensor_storage_type_name(TensorStorageType storage) {
    return require_row(storage).name;
}

TensorStorageType parse_tensor_storage_type(std::string_view text) {
    if (const StorageTypeRow* row = find_row(text, &StorageTypeRow::parse_names)) {
        return row->storage;
    }
    throw std::runtime_error("unsupported tensor storage type: " + std::string(text));
}

TensorStorageType tensor_storage_type_for_dtype(std::string_view dtype) {
    // Narrower than ggml_type_for_tensor_dtype: "bool" and "i64" have ggml types there but no
    // storage row, so they throw here.
    if (const StorageTypeRow* row = find_row(dtype, &StorageTypeRow::dtype_names)) {
        return row->storage;
    }
    throw std::runtime_error("unsupported native tensor dtype: " + std::string(dtype));
}

ggml_type ggml_type_for_tensor_storage(TensorStorageType storage) {
    const StorageTypeRow& row = require_row(storage);
    // Reached with native when the caller has not passed the storage type through
    // resolve_tensor_storage_type.
    if (row.type == k_unresolved) {
        throw std::runtime_error("native tensor storage type must be resolved before creating a ggml tensor");
    }
    return row.type;
}

ggml_type ggml_type_for_tensor_dtype(std::string_view dtype) {
    const std::string lowered = lower_ascii(dtype);
    for (const DtypeRow& row : k_dtype_types) {
        if (row.dtype == lowered) {
            return row.type;
        }
    }
    throw std::runtime_error("unsupported tensor dtype for GGUF: " + std::string(dtype));
}

bool raw_dtype_matches_ggml_type(std::string_view dtype, ggml_type type) {
    const std::string lowered = lower_ascii(dtype);
    for (const StorageTypeRow& row : k_storage_types) {
        if (row.type == type) {
            // Compares with the row's main name alone: for GGML_TYPE_F32, "F32" matches but
            // "float32" does not, and require_tensor_as_shape then converts through float. A ggml
            // type without a row, such as GGML_TYPE_I64, never matches.
            return row.name == lowered;
        }
    }
    return false;
}

}  // namespace engine::assets
