#pragma once

#include <cstdint>
#include <string>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_value.h"
#include "ggml.h"

// Steps of the build contract that every layer module shares.

namespace engine::modules {

// The context's ggml context; throws "ModuleBuildContext.ggml is null" without one.
ggml_context* require_ggml(const core::ModuleBuildContext& context);

// Throws name + " must be positive" for a value of 0 or below: the configuration check most
// constructors share.
void require_positive(std::int64_t value, const std::string& name);

// The value when it is backend-addressable and not transposed, else a dense copy with the same
// shape and type. Element-wise nodes over two operands read both through this.
core::TensorValue make_dense(const core::ModuleBuildContext& context, const core::TensorValue& value);

// The value itself when already F32, else an F32 cast node of the same shape.
core::TensorValue cast_to_f32(const core::ModuleBuildContext& context, const core::TensorValue& value);

// input times mask, the mask cast to F32, reshaped to keep_shape (the input's rank, 1 on the
// axes it does not cover) and tiled to the input's shape; F32.
core::TensorValue apply_keep_mask(const core::ModuleBuildContext& context, const core::TensorValue& input,
                                  const core::TensorValue& mask, const core::TensorShape& keep_shape);

// A copy of the shape with one logical dimension replaced (re-checked).
core::TensorShape with_dim(const core::TensorShape& shape, std::uint64_t axis, std::int64_t value);

// rank dimensions of 1 except axis, which is value: the shape that broadcasts a per-channel
// vector along one logical axis.
core::TensorShape broadcast_shape(std::uint64_t rank, std::uint64_t axis, std::int64_t value);

}  // namespace engine::modules
