#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ggml.h"

namespace engine::assets {

// The element types a weight can be stored in on a back end. The numeric values are
// positions in one table and are stable; q8_0 sits after the k-quants on purpose.
enum class TensorStorageType : std::int32_t {
    native = 0,
    f32 = 1,
    f16 = 2,
    bf16 = 3,
    i8 = 4,
    q4_0 = 5,
    q4_1 = 6,
    q5_0 = 7,
    q5_1 = 8,
    q2_k = 9,
    q3_k = 10,
    q4_k = 11,
    q5_k = 12,
    q6_k = 13,
    q8_0 = 14,
    nvfp4 = 15,
    iq2_xxs = 16,
    iq2_xs = 17,
    iq2_s = 18,
    iq3_xxs = 19,
    iq3_s = 20,
    iq4_nl = 21,
    iq4_xs = 22,
    tq2_1 = 23,
};

// A copy with A-Z turned into a-z and every other byte unchanged; all dtype and
// storage-type texts are compared this way.
std::string lower_ascii(std::string_view text);

// The canonical name ("native", "f32", ..., "tq2_1"); throws "unknown tensor storage type"
// outside the table.
std::string_view tensor_storage_type_name(TensorStorageType storage);

// What a user may request: "native", "source", "auto", "orig", "original", the float
// names and aliases, and the quantised names; i8 is not requestable.
// Throws "unsupported tensor storage type: <text>".
TensorStorageType parse_tensor_storage_type(std::string_view text);
// The storage type of a stored dtype; native is never a dtype.
// Throws "unsupported native tensor dtype: <dtype>".
TensorStorageType tensor_storage_type_for_dtype(std::string_view dtype);
// Throws for native (it must be resolved first) and for values outside the table.
ggml_type ggml_type_for_tensor_storage(TensorStorageType storage);
// The wider dtype table used by float reads and the GGUF converter (integer and boolean
// dtypes included). Throws "unsupported tensor dtype for GGUF: <dtype>".
ggml_type ggml_type_for_tensor_dtype(std::string_view dtype);

// True only when the dtype, lower-cased, is exactly the canonical storage-type name of
// that ggml type; aliases such as "float32" never match, so they always convert.
bool raw_dtype_matches_ggml_type(std::string_view dtype, ggml_type type);

}  // namespace engine::assets
