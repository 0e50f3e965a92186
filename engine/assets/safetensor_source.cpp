/*
 * Serves tensors out of one safetensors file, as raw bytes, as decoded floats or written straight
 * into a backend tensor. The parsed index answers name, dtype and shape queries by itself; data
 * calls look the tensor up there, take the optional lock, acquire the blob and turn the index
 * entry into a checked file range. Decoding and uploading are left to the conversion helpers,
 * which receive the blob and that range. The index does not change after construction, so lookups
 * run outside the lock.
 */
#include "engine/assets/safetensor_source.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/assets/model_file_blob.h"
#include "engine/assets/tensor_conversion.h"
#include "engine/io/binary_blob.h"
#include "engine/io/safetensors.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

// The bytes of one tensor inside the mapped file.
struct DataRange {
    // Counted from the start of the file, whereas data_begin and data_end in the index count from
    // the end of the header.
    std::size_t offset = 0;
    std::size_t size = 0;
};

class SafeTensorSource final : public TensorSource {
public:
    // blob_ is built from index_.path, not from the parameter, which has been moved from by then.
    // This relies on index_ being declared before blob_.
    SafeTensorSource(io::SafeTensorIndex index, bool thread_safe)
        : index_(std::move(index)),
          thread_safe_(thread_safe),
          blob_(index_.path) {}

    using TensorSource::require_f32;

    const fs::path& source_path() const override { return index_.path; }

    bool has_tensor(std::string_view name) const override { return index_.tensors.contains(std::string(name)); }

    // Answered from the index alone, so it neither locks nor touches the blob. An unknown name
    // throws.
    TensorMetadata require_metadata(std::string_view name) const override {
        const io::SafeTensorInfo& info = require_info(name);
        return TensorMetadata{info.name, info.dtype, info.shape};
    }

    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> records;
        records.reserve(index_.tensors.size());
        for (const auto& [name, info] : index_.tensors) {
            records.push_back(TensorMetadata{info.name, info.dtype, info.shape});
        }
        // Sorted so that the result does not depend on the iteration order of the index's
        // container.
        sort_by_name(records);
        return records;
    }

    // Takes the same lock as the data calls, so on a thread-safe source the release waits for a
    // running read to finish.
    void release_storage() const override {
        const auto lock = lock_data();
        blob_.release();
    }

    RawTensorData require_tensor_data(std::string_view name) const override {
        const io::SafeTensorInfo& info = require_info(name);
        const auto lock = lock_data();
        const std::shared_ptr<const io::BinaryBlob> blob = blob_.acquire();
        const DataRange range = data_range(*blob, info);
        const io::BlobBytes bytes = blob->bytes(range.offset, range.size);
        // The bytes are copied into the vector here, which is why the range can be discarded on
        // the next line while the result stays valid.
        RawTensorData raw{info.name, info.dtype, info.shape, std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size())};
        blob->discard_range(range.offset, range.size);
        return raw;
    }

    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override {
        const io::SafeTensorInfo& info = require_info(name);
        const auto lock = lock_data();
        const std::shared_ptr<const io::BinaryBlob> blob = blob_.acquire();
        const DataRange range = data_range(*blob, info);
        // The comparison uses the shape as stored, before a scalar's empty shape becomes {1}
        // below. A stored {} therefore matches an expected {} but not {1}.
        if (expected_shape) {
            validate_expected_shape(name, info.shape, *expected_shape);
        }
        const ggml_type type = ggml_type_for_tensor_dtype(info.dtype);
        // shape_from_dims rejects rank 0, so a scalar is decoded as a single row of one value.
        const std::vector<std::int64_t> dims = info.shape.empty() ? std::vector<std::int64_t>{1} : info.shape;
        // Decoded straight from the file: no copy of the stored bytes is made first.
        std::vector<float> values =
            decode_stored_tensor_f32(name, *blob, range.offset, range.size, type, shape_from_dims(dims));
        blob->discard_range(range.offset, range.size);
        return values;
    }

    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override {
        return optional_f32_if_held(name, expected_shape);
    }

    void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                            const std::vector<std::int64_t>& shape) const override {
        const io::SafeTensorInfo& info = require_info(name);
        // Resolved before the lock is taken, since it needs only the index entry and the request.
        const BackendTarget target = backend_target(name, info.shape, storage, shape);

        const auto lock = lock_data();
        const std::shared_ptr<const io::BinaryBlob> blob = blob_.acquire();
        const DataRange range = data_range(*blob, info);
        // Aliases such as "float32" never count as stored in the requested type: they convert.
        const bool as_stored = raw_dtype_matches_ggml_type(info.dtype, target.type);
        // With matching types the bytes go in unconverted. Otherwise this is the type to decode
        // from, so an F32 tensor requested as F16 passes F32 here and F16 as the target.
        const ggml_type stored_type =
            as_stored ? target.type : ggml_type_for_tensor_storage(tensor_storage_type_for_dtype(info.dtype));
        set_backend_tensor_from_stored(tensor, name, *blob, range.offset, range.size, as_stored, stored_type,
                                       target.shape, target.type);
        blob->discard_range(range.offset, range.size);
    }

    void set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                const std::vector<std::int64_t>& shape) const override {
        set_backend_tensor(tensor, name, TensorStorageType::f32, shape);
    }

    std::int64_t require_i64_scalar(std::string_view name) const override {
        const io::SafeTensorInfo& info = require_info(name);
        // begin > end is tested first so that the unsigned subtraction cannot wrap. The shape is
        // not looked at: {} and {1} both pass as long as the data is 8 bytes.
        if (info.dtype != "I64" || info.data_begin > info.data_end || info.data_end - info.data_begin != 8) {
            throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
        }
        const auto lock = lock_data();
        const std::shared_ptr<const io::BinaryBlob> blob = blob_.acquire();
        const DataRange range = data_range(*blob, info);
        const io::BlobBytes bytes = blob->bytes(range.offset, 8);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            // Assembles the little-endian value byte by byte, which works at any file offset and
            // on any host byte order. Bytes 2C 01 followed by six zeros give 0x2C + (0x01 << 8) =
            // 300; eight FF bytes give -1.
            value |= static_cast<std::uint64_t>(bytes.data()[i]) << (8 * i);
        }
        return static_cast<std::int64_t>(value);
    }

private:
    // The reference points into index_ and stays valid as long as the source does.
    const io::SafeTensorInfo& require_info(std::string_view name) const {
        const auto found = index_.tensors.find(std::string(name));
        if (found == index_.tensors.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return found->second;
    }

    // Serialises whole data operations only when the source was opened thread-safe.
    std::unique_lock<std::mutex> lock_data() const {
        // Without thread safety the returned lock owns no mutex and costs nothing. Callers must
        // keep it in a named variable, as it guards only until it is destroyed.
        return thread_safe_ ? std::unique_lock<std::mutex>(data_mutex_) : std::unique_lock<std::mutex>();
    }

    DataRange data_range(const io::BinaryBlob& blob, const io::SafeTensorInfo& info) const {
        const std::size_t size = blob.size();
        const std::uint64_t start = index_.data_start;
        // size < start comes first so that size - start cannot wrap. With data_start 1000 and a
        // 5000-byte file, data_end may be at most 4000, and a tensor at 64..192 becomes offset
        // 1064, size 128.
        if (size < start || info.data_begin > info.data_end || info.data_end > size - start) {
            throw std::runtime_error("tensor data range is out of bounds: " + info.name);
        }
        const auto offset = static_cast<std::size_t>(start + info.data_begin);
        return DataRange{offset, static_cast<std::size_t>(info.data_end - info.data_begin)};
    }

    io::SafeTensorIndex index_;
    bool thread_safe_ = false;
    // Mutable because the const data methods lock it.
    mutable std::mutex data_mutex_;
    ModelFileBlob blob_;
};

}  // namespace

TensorSourcePtr open_safetensor_source(const fs::path& path, const TensorSourceOptions& options) {
    return std::make_shared<const SafeTensorSource>(io::load_safetensors_index(path), options.thread_safe);
}

}  // namespace engine::assets
