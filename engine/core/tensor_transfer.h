#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/tensor_value.h"

// Host <-> back-end copies through ggml's tensor access, so they work for any back end
// whose buffer holds the tensor. Uploads check the value's recorded type and logical
// element count; downloads check the tensor's own type. Failures are std::runtime_error,
// raised before any byte moves.

namespace engine::core {

void write_tensor_f32(const TensorValue& value, const float* values, std::size_t count);
void write_tensor_f32(const TensorValue& value, const std::vector<float>& values);
// Writes count floats starting at element offset.
void write_tensor_f32_slice(const TensorValue& value, std::size_t offset, const float* values, std::size_t count);
void write_tensor_f16(const TensorValue& value, const float* values, std::size_t count);
void write_tensor_f16(const TensorValue& value, const std::vector<float>& values);
void write_tensor_bf16(const TensorValue& value, const float* values, std::size_t count);
void write_tensor_bf16(const TensorValue& value, const std::vector<float>& values);
// Converts to the recorded type: F32, F16 or BF16.
void write_tensor_float(const TensorValue& value, const float* values, std::size_t count);
void write_tensor_float(const TensorValue& value, const std::vector<float>& values);
void write_tensor_i32(const TensorValue& value, const std::int32_t* values, std::size_t count);
void write_tensor_i32(const TensorValue& value, const std::vector<std::int32_t>& values);
// Exactly the tensor's ggml byte size, any type.
void write_tensor_bytes(const TensorValue& value, const std::vector<std::uint8_t>& bytes);

// Downloads are dense, in logical row-major order, whatever the view's strides. The _into
// forms resize the caller's vector so it can be reused across calls.
void read_tensor_f32_into(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_f32(const ggml_tensor* tensor);
void read_tensor_f16_into(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_f16(const ggml_tensor* tensor);
void read_tensor_bf16_into(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_bf16(const ggml_tensor* tensor);
// F32, F16 or BF16, by the tensor's type.
void read_tensor_float_into(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_float(const ggml_tensor* tensor);
void read_tensor_i32_into(const ggml_tensor* tensor, std::vector<std::int32_t>& out);
std::vector<std::int32_t> read_tensor_i32(const ggml_tensor* tensor);
// The tensor's ggml byte size of raw bytes.
void read_tensor_bytes_into(const ggml_tensor* tensor, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> read_tensor_bytes(const ggml_tensor* tensor);

// Replaces every float by its bfloat16 rounding (nearest, ties to even; NaN stays NaN).
void round_f32_to_bf16_in_place(std::vector<float>& values);
void round_f32_to_bf16_in_place(float* values, std::size_t count);

}  // namespace engine::core
