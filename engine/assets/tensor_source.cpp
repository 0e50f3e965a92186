/*
 * Builds the convenience reads and back-end writes of a tensor source on the few operations a
 * concrete source supplies. The float helpers reduce to the virtual require_f32, while the typed
 * reads meet in require_tensor_as_shape, which checks the shapes, settles the target type, fetches
 * the stored bytes and either hands them over as they are or takes them through float. The default
 * set_backend_tensor follows that same path before writing into the tensor. The base class keeps
 * no data, so each call goes back to the source's own operations.
 */
#include "engine/assets/tensor_source.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/assets/tensor_conversion.h"

namespace engine::assets {

namespace {

std::vector<std::int64_t> to_vector(std::initializer_list<std::int64_t> dims) {
    return std::vector<std::int64_t>(dims);
}

// The dims often come from a model's configuration: a product past 64 bits is refused
// instead of wrapping into a false match.
std::int64_t element_product(const std::vector<std::int64_t>& dims) {
    // An empty list counts as one element. Signs are not checked here: {-2, -3} gives 6, and it is
    // shape_from_dims, called after the comparison, that rejects such dims.
    std::int64_t product = 1;
    for (const std::int64_t dim : dims) {
        if (__builtin_mul_overflow(product, dim, &product)) {
            throw std::runtime_error("Tensor element count overflows");
        }
    }
    return product;
}

}  // namespace

TensorSource::~TensorSource() = default;

void TensorSource::release_storage() const {}

void TensorSource::set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                                      const std::vector<std::int64_t>& shape) const {
    // Called only for its checks: a bad rank or dim throws before the source is read, and the
    // returned shape is dropped.
    shape_from_dims(shape);
    const TensorData data = require_tensor_as_shape(name, storage, shape, shape);
    set_tensor_bytes(tensor, data.data.data(), data.data.size(), name);
}

void TensorSource::set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                          const std::vector<std::int64_t>& shape) const {
    const std::vector<float> values = require_f32(name, ExpectedShape(shape));
    set_tensor_bytes(tensor, values.data(), values.size() * sizeof(float), name);
}

std::vector<float> TensorSource::require_f32(std::string_view name, std::initializer_list<std::int64_t> dims) const {
    // The explicit ExpectedShape selects the virtual overload; passing dims straight on would call
    // this function again.
    return require_f32(name, ExpectedShape(to_vector(dims)));
}

TensorDataF32 TensorSource::require_f32_tensor(std::string_view name) const {
    const TensorMetadata metadata = require_metadata(name);
    // Built before the read, so a scalar or a rank above 4 fails before any values are decoded.
    const core::TensorShape shape = shape_from_dims(metadata.shape);
    return TensorDataF32{shape, require_f32(name, ExpectedShape(metadata.shape))};
}

TensorDataF32 TensorSource::require_f32_tensor(std::string_view name, std::initializer_list<std::int64_t> dims) const {
    std::vector<float> values = require_f32(name, dims);
    return TensorDataF32{shape_from_dims(to_vector(dims)), std::move(values)};
}

std::optional<TensorDataF32> TensorSource::optional_f32_tensor(std::string_view name) const {
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_f32_tensor(name);
}

std::optional<TensorDataF32> TensorSource::optional_f32_tensor(std::string_view name,
                                                               std::initializer_list<std::int64_t> dims) const {
    // Only absence gives an empty result: a tensor that is held but has another shape still
    // throws.
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_f32_tensor(name, dims);
}

std::optional<RawTensorData> TensorSource::optional_tensor_data(std::string_view name) const {
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_tensor_data(name);
}

std::string TensorSource::find_tensor_name(std::initializer_list<std::string_view> candidates) const {
    for (const std::string_view candidate : candidates) {
        if (has_tensor(candidate)) {
            return std::string(candidate);
        }
    }
    return {};
}

std::string TensorSource::require_tensor_name(std::initializer_list<std::string_view> candidates) const {
    for (const std::string_view candidate : candidates) {
        if (has_tensor(candidate)) {
            return std::string(candidate);
        }
    }
    throw std::runtime_error("none of the candidate tensor names were found");
}

TensorData TensorSource::require_tensor(std::string_view name, TensorStorageType storage,
                                        std::initializer_list<std::int64_t> dims) const {
    const std::vector<std::int64_t> shape = to_vector(dims);
    return require_tensor_as_shape(name, storage, shape, shape);
}

TensorData TensorSource::require_tensor(std::string_view name, TensorStorageType storage,
                                        const std::vector<std::int64_t>& dims) const {
    return require_tensor_as_shape(name, storage, dims, dims);
}

TensorData TensorSource::require_tensor_as_shape(std::string_view name, TensorStorageType storage,
                                                 const std::vector<std::int64_t>& stored_dims,
                                                 const std::vector<std::int64_t>& result_dims) const {
    // Only the totals have to agree, so a tensor stored as {6, 4} can be returned as {2, 3, 4},
    // both 24 elements.
    if (element_product(stored_dims) != element_product(result_dims)) {
        throw std::runtime_error("tensor source shape element count mismatch for " + std::string(name));
    }
    const core::TensorShape result_shape = shape_from_dims(result_dims);
    const core::TensorShape stored_shape = shape_from_dims(stored_dims);
    // For native storage this reads the metadata, so the result keeps the stored type; an explicit
    // storage type decides alone.
    const ggml_type type = ggml_type_for_tensor_storage(resolve_tensor_storage_type(*this, name, storage));

    RawTensorData raw = require_tensor_data(name);
    validate_expected_shape(name, raw.shape, stored_dims);
    // Stored bytes pass through only if neither shape nor type changes. Quantised data is packed
    // in blocks along the innermost dim, so another row length can need another layout. An i8
    // tensor has to leave here, since integer types do not decode to float.
    if (stored_dims == result_dims && raw_dtype_matches_ggml_type(raw.dtype, type)) {
        validate_raw_tensor_byte_size(name, raw.data.size(), result_shape, type);
        return TensorData{result_shape, type, std::move(raw.data)};
    }
    // The type comes from the stored dtype, not from the requested one, because it tells the
    // decoder how to read the bytes. A dtype without a storage type throws here.
    const TensorData stored{stored_shape, ggml_type_for_tensor_storage(tensor_storage_type_for_dtype(raw.dtype)),
                            std::move(raw.data)};
    const std::vector<float> values = decode_tensor_data_f32(name, stored);
    // Encoding uses the result shape, whose innermost dim sets the row length. A reshaped
    // quantised tensor is therefore quantised afresh from its decoded values.
    return TensorData{result_shape, type, encode_f32_tensor_data(name, values, result_shape, type)};
}

std::optional<std::vector<float>> TensorSource::optional_f32_if_held(std::string_view name,
                                                                     const ExpectedShape& expected_shape) const {
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_f32(name, expected_shape);
}

TensorSource::BackendTarget TensorSource::backend_target(std::string_view name,
                                                         const std::vector<std::int64_t>& stored_shape,
                                                         TensorStorageType storage,
                                                         const std::vector<std::int64_t>& shape) const {
    // The shapes are compared before the type is resolved, so a mismatch is reported first even
    // when the stored dtype has no storage type.
    validate_expected_shape(name, stored_shape, shape);
    const core::TensorShape tensor_shape = shape_from_dims(shape);
    return BackendTarget{tensor_shape, ggml_type_for_tensor_storage(resolve_tensor_storage_type(*this, name, storage))};
}

void sort_by_name(std::vector<TensorMetadata>& records) {
    // std::string compares chars as unsigned, so bytes above 127 sort after ASCII. Records with
    // equal names end up in no fixed order.
    std::sort(records.begin(), records.end(),
              [](const TensorMetadata& a, const TensorMetadata& b) { return a.name < b.name; });
}

TensorStorageType resolve_tensor_storage_type(const TensorSource& source, std::string_view name,
                                              TensorStorageType storage) {
    // An explicit type returns without touching the source, so a name that is not held goes
    // unnoticed at this point.
    if (storage != TensorStorageType::native) {
        return storage;
    }
    return tensor_storage_type_for_dtype(source.require_metadata(name).dtype);
}

}  // namespace engine::assets
