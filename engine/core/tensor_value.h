#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_shape.h"
#include "ggml.h"

namespace engine::core {

// A ggml tensor with the logical shape and element type the engine attributes to it. The
// tensor belongs to its ggml context or weight store. An empty value stands for an absent
// optional input.
struct TensorValue {
    ggml_tensor* tensor = nullptr;
    TensorShape shape;
    ggml_type type = GGML_TYPE_F32;

    bool valid() const { return tensor != nullptr && shape.rank != 0; }
};

// All failures below are std::runtime_error with fixed texts.
TensorValue make_tensor(const ModuleBuildContext& context, ggml_type type, const TensorShape& shape);
TensorValue wrap_tensor(ggml_tensor* tensor, const TensorShape& shape, ggml_type type);
TensorValue reshape_tensor(const ModuleBuildContext& context, const TensorValue& value, const TensorShape& shape);

// Contiguous and starting at its own data position, so transfers and raw kernels can use it.
bool has_backend_addressable_layout(const ggml_tensor* tensor);
// The value itself when already addressable, else a contiguous copy node.
TensorValue ensure_backend_addressable_layout(const ModuleBuildContext& context, const TensorValue& value);

// The name defaults to "tensor" in the messages.
void validate_shape(const TensorValue& value, const TensorShape& expected,
                    std::optional<std::string_view> name = std::nullopt);
void validate_last_dim(const TensorValue& value, std::int64_t expected,
                       std::optional<std::string_view> name = std::nullopt);
void validate_rank_between(const TensorValue& value, std::uint64_t minimum, std::uint64_t maximum,
                           std::optional<std::string_view> name = std::nullopt);

}  // namespace engine::core
