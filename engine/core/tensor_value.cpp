/*
 * Pairs ggml tensors with logical shapes and keeps the two in agreement. Newly made, reshaped and
 * materialized tensors all leave through wrap_tensor, which compares the logical shape, reversed
 * into ggml order, with the tensor's own sizes. The building functions add tensors to the caller's
 * ggml context and compute no data themselves. The validate_* functions only inspect a value and
 * throw with the caller's name for it.
 */
#include "engine/core/tensor_value.h"

#include <stdexcept>
#include <string>

namespace engine::core {

namespace {

ggml_context* require_ggml(const ModuleBuildContext& context) {
    if (context.ggml == nullptr) {
        throw std::runtime_error("ModuleBuildContext.ggml is null");
    }
    return context.ggml;
}

std::string subject(std::optional<std::string_view> name) {
    return std::string(name.value_or("tensor"));
}

void require_valid(const TensorValue& value, std::optional<std::string_view> name) {
    if (!value.valid()) {
        throw std::runtime_error(subject(name) + " is invalid");
    }
}

}  // namespace

TensorValue make_tensor(const ModuleBuildContext& context, ggml_type type, const TensorShape& shape) {
    ggml_context* ctx = require_ggml(context);
    // wrap_tensor checks the shape too, but only after the tensor exists; checking here keeps a
    // bad rank or dimension from reaching ggml.
    check_tensor_shape(shape);
    const auto ne = to_ggml_dims(shape);
    ggml_tensor* tensor = ggml_new_tensor(ctx, type, static_cast<int>(shape.rank), ne.data());
    return wrap_tensor(tensor, shape, type);
}

TensorValue wrap_tensor(ggml_tensor* tensor, const TensorShape& shape, ggml_type type) {
    if (tensor == nullptr) {
        throw std::runtime_error("Cannot wrap null ggml tensor");
    }
    check_tensor_shape(shape);
    const auto ne = to_ggml_dims(shape);
    // For a logical [2, 3], ne starts with 3 and 2, so the tensor must have ne[0] = 3 and ne[1] =
    // 2. The type is recorded as passed in, and the typed uploads later go by it, so the caller
    // has to supply the tensor's own.
    for (std::uint64_t i = 0; i < shape.rank; ++i) {
        if (tensor->ne[i] != ne[i]) {
            throw std::runtime_error("Wrapped ggml tensor shape does not match logical shape " + shape.to_string());
        }
    }
    return TensorValue{tensor, shape, type};
}

TensorValue reshape_tensor(const ModuleBuildContext& context, const TensorValue& value, const TensorShape& shape) {
    if (!value.valid()) {
        throw std::runtime_error("Cannot reshape an invalid tensor");
    }
    // A [2, 6] tensor may become [3, 4], both holding 12 elements.
    if (value.shape.num_elements() != shape.num_elements()) {
        throw std::runtime_error("Reshape element count mismatch");
    }
    ggml_context* ctx = require_ggml(context);
    // num_elements clamps the rank and so lets any rank through; testing it here gives a
    // reshape-specific message before check_tensor_shape would raise its general one.
    if (shape.rank < 1 || shape.rank > 4) {
        throw std::runtime_error("Unsupported reshape rank");
    }
    check_tensor_shape(shape);

    const auto ne = to_ggml_dims(shape);
    ggml_tensor* input = value.tensor;
    ggml_tensor* result = nullptr;
    // When the context allows it, a reshape to sizes the tensor already has adds no graph node.
    // [6] and [1, 6] are both {6, 1, 1, 1} in ggml order, so going from one to the other reuses
    // the tensor and changes only the logical shape. ggml's reshape insists on a contiguous input,
    // and the shortcut asks for the same.
    if (context.skip_noop_reshape && ggml_is_contiguous(input) && input->ne[0] == ne[0] && input->ne[1] == ne[1] &&
        input->ne[2] == ne[2] && input->ne[3] == ne[3]) {
        result = input;
    } else {
        switch (shape.rank) {
            case 1: result = ggml_reshape_1d(ctx, input, ne[0]); break;
            case 2: result = ggml_reshape_2d(ctx, input, ne[0], ne[1]); break;
            case 3: result = ggml_reshape_3d(ctx, input, ne[0], ne[1], ne[2]); break;
            default: result = ggml_reshape_4d(ctx, input, ne[0], ne[1], ne[2], ne[3]); break;
        }
    }
    return wrap_tensor(result, shape, value.type);
}

bool has_backend_addressable_layout(const ggml_tensor* tensor) {
    // A contiguous view that begins partway into its source fails on the offset; one that begins
    // at byte 0 passes.
    return tensor != nullptr && ggml_is_contiguous(tensor) && tensor->view_offs == 0;
}

TensorValue ensure_backend_addressable_layout(const ModuleBuildContext& context, const TensorValue& value) {
    if (!value.valid()) {
        throw std::runtime_error("Cannot materialize an invalid tensor");
    }
    ggml_context* ctx = require_ggml(context);
    if (has_backend_addressable_layout(value.tensor)) {
        return value;
    }
    // ggml_cont only adds a copy node, so the packed data exists once the graph has been computed.
    return wrap_tensor(ggml_cont(ctx, value.tensor), value.shape, value.type);
}

void validate_shape(const TensorValue& value, const TensorShape& expected, std::optional<std::string_view> name) {
    require_valid(value, name);
    if (value.shape.rank != expected.rank) {
        throw std::runtime_error(subject(name) + " rank mismatch: expected " + expected.to_string() + ", got " +
                                 value.shape.to_string());
    }
    // The ranks are equal by now; the second bound keeps a hand-built rank above 4 from running
    // past the array.
    for (std::uint64_t i = 0; i < expected.rank && i < expected.dims.size(); ++i) {
        if (value.shape.dims[i] != expected.dims[i]) {
            throw std::runtime_error(subject(name) + " shape mismatch: expected " + expected.to_string() + ", got " +
                                     value.shape.to_string());
        }
    }
}

void validate_last_dim(const TensorValue& value, std::int64_t expected, std::optional<std::string_view> name) {
    require_valid(value, name);
    const std::int64_t actual = value.shape.last_dim();
    if (actual != expected) {
        throw std::runtime_error(subject(name) + " last dimension mismatch: expected " + std::to_string(expected) +
                                 ", got " + std::to_string(actual));
    }
}

void validate_rank_between(const TensorValue& value, std::uint64_t minimum, std::uint64_t maximum,
                           std::optional<std::string_view> name) {
    require_valid(value, name);
    // Both bounds are inclusive: 2 and 3 accept ranks 2 and 3 and refuse 1 and 4.
    if (value.shape.rank < minimum || value.shape.rank > maximum) {
        throw std::runtime_error(subject(name) + " rank mismatch: expected between " + std::to_string(minimum) +
                                 " and " + std::to_string(maximum) + ", got " + std::to_string(value.shape.rank));
    }
}

}  // namespace engine::core
