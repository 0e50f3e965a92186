#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/tensor_shape.h"
#include "ggml.h"

namespace engine::assets {

// A tensor's name as the source exposes it, its dtype text as stored ("F32", "q4_k") and
// its logical dims, outermost first; empty for a scalar.
struct TensorMetadata {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
};

// The same with the stored bytes, unconverted.
struct RawTensorData {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> data;
};

// Bytes in a ggml type, rows of the innermost dimension one after another.
struct TensorData {
    core::TensorShape shape;
    ggml_type type = GGML_TYPE_F32;
    std::vector<std::uint8_t> data;
};

struct TensorDataF32 {
    core::TensorShape shape;
    std::vector<float> values;
};

struct TensorSourceOptions {
    // The file-backed sources hold their mutex around every data read and around
    // release_storage, so one source can be read from several threads.
    bool thread_safe = false;
};

using ExpectedShape = std::optional<std::vector<std::int64_t>>;

// A read-only store of named tensors. Every weight the engine reads comes through one of
// these, whatever the file format or view beneath. Sources are handed out as
// std::shared_ptr<const TensorSource>; all operations are const. The require operations
// throw std::runtime_error for a name the source does not hold.
class TensorSource {
public:
    virtual ~TensorSource();
    TensorSource(const TensorSource&) = delete;
    TensorSource& operator=(const TensorSource&) = delete;

    virtual const std::filesystem::path& source_path() const = 0;
    // Never throws for a name the source does not hold.
    virtual bool has_tensor(std::string_view name) const = 0;
    virtual TensorMetadata require_metadata(std::string_view name) const = 0;
    // Sorted ascending by name (byte-wise) for the engine's own sources.
    virtual std::vector<TensorMetadata> tensors() const = 0;
    // Drops file mappings or caches; later reads reopen them. The base does nothing.
    virtual void release_storage() const;
    virtual RawTensorData require_tensor_data(std::string_view name) const = 0;
    // Decoded to float. With an expected shape the stored shape must equal it exactly
    // ("tensor shape mismatch for <name>"); a scalar decodes as one value.
    virtual std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const = 0;
    // Empty when has_tensor is false, else require_f32.
    virtual std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                           const ExpectedShape& expected_shape) const = 0;
    // The stored shape must equal `shape`; the values are converted to the storage type's
    // ggml type (native resolved first) and written into the back-end tensor.
    virtual void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                                    const std::vector<std::int64_t>& shape) const;
    // Writes require_f32 of the name into an F32 tensor of that element count.
    virtual void set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                        const std::vector<std::int64_t>& shape) const;
    // Only a tensor of exactly 8 bytes of 64-bit integers ("tensor is not an I64 scalar: <name>").
    virtual std::int64_t require_i64_scalar(std::string_view name) const = 0;

    std::vector<float> require_f32(std::string_view name, std::initializer_list<std::int64_t> dims) const;
    // Shape from the stored dims (rank 1 to 4, so a scalar fails here).
    TensorDataF32 require_f32_tensor(std::string_view name) const;
    TensorDataF32 require_f32_tensor(std::string_view name, std::initializer_list<std::int64_t> dims) const;
    std::optional<TensorDataF32> optional_f32_tensor(std::string_view name) const;
    std::optional<TensorDataF32> optional_f32_tensor(std::string_view name,
                                                     std::initializer_list<std::int64_t> dims) const;
    std::optional<RawTensorData> optional_tensor_data(std::string_view name) const;
    // The first candidate the source holds; empty when none.
    std::string find_tensor_name(std::initializer_list<std::string_view> candidates) const;
    std::string require_tensor_name(std::initializer_list<std::string_view> candidates) const;
    TensorData require_tensor(std::string_view name, TensorStorageType storage,
                              std::initializer_list<std::int64_t> dims) const;
    TensorData require_tensor(std::string_view name, TensorStorageType storage,
                              const std::vector<std::int64_t>& dims) const;
    // The tensor stored with `stored_dims`, converted to the storage type and laid out in
    // `result_dims` (same element count). Reshaping always converts.
    TensorData require_tensor_as_shape(std::string_view name, TensorStorageType storage,
                                       const std::vector<std::int64_t>& stored_dims,
                                       const std::vector<std::int64_t>& result_dims) const;

protected:
    TensorSource() = default;

    // optional_f32 of a source whose own name table decides: empty when has_tensor is
    // false, else require_f32.
    std::optional<std::vector<float>> optional_f32_if_held(std::string_view name,
                                                           const ExpectedShape& expected_shape) const;

    // Where set_backend_tensor of a file-backed source writes: the stored shape must equal
    // `shape` ("tensor shape mismatch for <name>"), which must have 1 to 4 dims, and the
    // storage type resolved against this source gives the ggml type.
    struct BackendTarget {
        core::TensorShape shape;
        ggml_type type = GGML_TYPE_F32;
    };
    BackendTarget backend_target(std::string_view name, const std::vector<std::int64_t>& stored_shape,
                                 TensorStorageType storage, const std::vector<std::int64_t>& shape) const;
};

using TensorSourcePtr = std::shared_ptr<const TensorSource>;

// Sorted ascending by name, compared byte-wise, as every engine source lists its tensors.
void sort_by_name(std::vector<TensorMetadata>& records);

// require_metadata of every key of a name table, sorted by name: the tensor list of the
// routing sources.
template <typename NameTable>
std::vector<TensorMetadata> metadata_of_names(const TensorSource& source, const NameTable& names) {
    std::vector<TensorMetadata> records;
    records.reserve(names.size());
    for (const auto& entry : names) {
        records.push_back(source.require_metadata(entry.first));
    }
    sort_by_name(records);
    return records;
}

// Storage unchanged unless native; native becomes the storage type of the stored dtype.
TensorStorageType resolve_tensor_storage_type(const TensorSource& source, std::string_view name,
                                              TensorStorageType storage);

}  // namespace engine::assets
