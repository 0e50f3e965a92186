#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/core/tensor_shape.h"
#include "ggml.h"

// Shape checks, conversions between stored element types and float, quantisation, and
// writes into back-end tensors, shared by every tensor source. Large tensors are
// converted in row chunks on several threads; the bytes are the same as a serial run.
// All failures are std::runtime_error and leave the destination untouched.

namespace engine::io {
class BinaryBlob;
}

namespace engine::assets {

// Rows (all dims but the last) × ggml_row_size(type, last dim); a size past the address
// range throws "tensor byte size overflows".
std::size_t tensor_byte_size(const core::TensorShape& shape, ggml_type type);

// 1 to 4 dims ("tensor rank must be between 1 and 4"); non-positive dims fail as
// TensorShape::from_dims does.
core::TensorShape shape_from_dims(std::span<const std::int64_t> dims);
// "tensor shape mismatch for <name>" unless the two dim lists are equal.
void validate_expected_shape(std::string_view name, const std::vector<std::int64_t>& stored,
                             const std::vector<std::int64_t>& expected);
// "tensor byte size mismatch for <name>" unless the count is tensor_byte_size.
void validate_raw_tensor_byte_size(std::string_view name, std::size_t byte_count, const core::TensorShape& shape,
                                   ggml_type type);

// F32, F16, BF16 or any type with a row decoder; integer types are not readable as float.
std::vector<float> decode_tensor_data_f32(std::string_view name, const TensorData& data);
// Row `row` (rows run along the innermost dim) of the data decoded into `out`, which holds one
// row: the values decode_tensor_data_f32 gives there, without decoding the other rows
// ("tensor row is out of range: <name>" for a row outside the data or an `out` of another width).
void decode_tensor_row_f32(std::string_view name, const TensorData& data, std::int64_t row, std::span<float> out);
// The same for stored bytes at [offset, offset + stored_count) of a mapped file, read from
// the file in pieces by several threads: no copy of the stored tensor is made first.
std::vector<float> decode_stored_tensor_f32(std::string_view name, const io::BinaryBlob& blob, std::size_t offset,
                                            std::size_t stored_count, ggml_type stored_type,
                                            const core::TensorShape& shape);
std::vector<float> tensor_data_to_f32(std::string_view name, const TensorData& data);
// F32, F16 and BF16 convert every value; other types are quantised row by row without an
// importance matrix, which needs rank >= 2 and block-aligned rows.
std::vector<std::uint8_t> encode_f32_tensor_data(std::string_view name, std::span<const float> values,
                                                 const core::TensorShape& shape, ggml_type type);
// The byte count encode_f32_tensor_data gives for that many values, after the same checks.
std::size_t encoded_f32_tensor_size(std::string_view name, std::size_t values, const core::TensorShape& shape,
                                    ggml_type type);
// encode_f32_tensor_data into `out`, which must hold exactly encoded_f32_tensor_size bytes
// (for callers whose buffer is not zero-filled first).
void encode_f32_tensor_data_into(std::string_view name, std::span<const float> values,
                                 const core::TensorShape& shape, ggml_type type, std::span<std::uint8_t> out);

// Writes exactly ggml_nbytes of the tensor. Host buffers are filled in parallel pieces,
// ROCm device buffers through a 64 MiB staging buffer, anything else in one ggml write.
void set_tensor_bytes(ggml_tensor* tensor, const void* bytes, std::size_t count, std::string_view name);
// Encodes the values as `type` and writes them; bytes_out, when given, receives the
// written bytes.
void set_backend_tensor_from_f32(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                 const core::TensorShape& shape, ggml_type type,
                                 std::vector<std::uint8_t>* bytes_out);
void set_backend_tensor_from_f32_parallel(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                          const core::TensorShape& shape, ggml_type type,
                                          std::vector<std::uint8_t>* bytes_out);
// Stored bytes of `stored_type` decoded and re-encoded as `type` straight into the tensor
// (host buffers) or through one staging copy: the same checks, in the same order, and the
// same bytes as decoding, encoding and set_tensor_bytes one after the other.
void set_backend_tensor_converted(ggml_tensor* tensor, std::string_view name, const std::uint8_t* stored,
                                  std::size_t stored_count, ggml_type stored_type, const core::TensorShape& shape,
                                  ggml_type type);

// The write of a file-backed source: with `as_stored` the stored bytes already are `type`
// and go in as they are, after a size check against the shape ("tensor byte size mismatch
// for <name>"); otherwise they are converted from `stored_type` as above.
void set_backend_tensor_from_stored(ggml_tensor* tensor, std::string_view name, const std::uint8_t* stored,
                                    std::size_t stored_count, bool as_stored, ggml_type stored_type,
                                    const core::TensorShape& shape, ggml_type type);

// The same for stored bytes at [offset, offset + stored_count) of a mapped file: bytes that go
// into host memory as they are are read from the file in pieces by several threads instead of
// being copied out of the mapping, which would map each page first.
void set_backend_tensor_from_stored(ggml_tensor* tensor, std::string_view name, const io::BinaryBlob& blob,
                                    std::size_t offset, std::size_t stored_count, bool as_stored,
                                    ggml_type stored_type, const core::TensorShape& shape, ggml_type type);

}  // namespace engine::assets
