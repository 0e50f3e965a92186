#include "engine/assets/gguf_tensor_source.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/assets/gguf_container_format.h"
#include "engine/assets/gguf_metadata.h"
#include "engine/assets/model_file_blob.h"
#include "engine/assets/tensor_conversion.h"
#include "engine/core/tensor_shape.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

struct GgufTensorInfo {
    std::string name;
    std::string gguf_name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    ggml_type type = GGML_TYPE_F32;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct DataRange {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The logical shapes stored beside the tensors, consumed in tensor order.
class ExactShapes {
public:
    ExactShapes(std::vector<std::int32_t> ranks, std::vector<std::int64_t> dims)
        : ranks_(std::move(ranks)), dims_(std::move(dims)) {}

    std::vector<std::int64_t> next(std::size_t tensor) {
        const auto rank = static_cast<std::uint32_t>(ranks_[tensor]);
        if (rank > k_gguf_max_rank || rank > dims_.size() - used_) {
            throw std::runtime_error("GGUF contains invalid exact tensor dimensions");
        }
        std::vector<std::int64_t> shape(dims_.begin() + static_cast<std::ptrdiff_t>(used_),
                                        dims_.begin() + static_cast<std::ptrdiff_t>(used_ + rank));
        // The container never stores an empty tensor, and a count past 64 bits would wrap
        // into a size that matches a short data range.
        if (!shape.empty()) {
            try {
                core::TensorShape::from_dims(shape);
            } catch (const std::runtime_error&) {
                throw std::runtime_error("GGUF contains invalid exact tensor dimensions");
            }
        }
        used_ += rank;
        return shape;
    }

    void check_consumed() const {
        if (used_ != dims_.size()) {
            throw std::runtime_error("GGUF exact tensor shape metadata has trailing dimensions");
        }
    }

private:
    std::vector<std::int32_t> ranks_;
    std::vector<std::int64_t> dims_;
    std::size_t used_ = 0;
};

std::optional<std::vector<std::string>> read_logical_names(const GgufMetadata& metadata, std::size_t count) {
    if (!metadata.has(gguf_key::tensor_names)) {
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> names = metadata.string_array(gguf_key::tensor_names);
    if (!names || names->size() != count) {
        throw std::runtime_error("GGUF vocalith.tensor_names metadata is invalid");
    }
    return names;
}

std::optional<ExactShapes> read_exact_shapes(const GgufMetadata& metadata, std::size_t count) {
    const bool has_ranks = metadata.has(gguf_key::tensor_ranks);
    const bool has_shapes = metadata.has(gguf_key::tensor_shapes);
    if (!has_ranks && !has_shapes) {
        return std::nullopt;
    }
    std::optional<std::vector<std::int32_t>> ranks = metadata.i32_array(gguf_key::tensor_ranks);
    std::optional<std::vector<std::int64_t>> dims = metadata.i64_array(gguf_key::tensor_shapes);
    if (!ranks || !dims || ranks->size() != count) {
        throw std::runtime_error("GGUF vocalith exact tensor shape metadata is invalid");
    }
    return ExactShapes(std::move(*ranks), std::move(*dims));
}

std::string lower_type_name(ggml_type type) {
    const char* name = ggml_type_name(type);
    if (name == nullptr || std::string_view(name) == "NONE") {
        throw std::runtime_error("GGUF tensor has an unknown ggml type");
    }
    return lower_ascii(name);
}

// The recorded logical shape is the ggml dims reversed, the rest 1; a scalar is one element.
// Anything else (dims swapped, a rank of 1 added at the end, a dim off by one) would have the
// engine read the bytes in a layout they were not written in.
void check_recorded_shape(const GgufTensorInfo& info, const ggml_tensor& descriptor) {
    std::int64_t expected[GGML_MAX_DIMS] = {1, 1, 1, 1};
    const std::size_t rank = info.shape.size();
    for (std::size_t k = 0; k < rank && k < GGML_MAX_DIMS; ++k) {
        expected[k] = info.shape[rank - 1 - k];
    }
    for (int k = 0; k < GGML_MAX_DIMS; ++k) {
        if (descriptor.ne[k] != expected[k]) {
            throw std::runtime_error("GGUF tensor dimensions do not match the recorded shape: " + info.name);
        }
    }
}

// Every tensor must lie inside the file when it is opened, so a cut-off file fails at load
// and not at the first read of its last tensors.
void check_inside_file(const GgufTensorInfo& info, std::uint64_t data_offset, std::uint64_t file_size) {
    if (data_offset > file_size || info.offset > file_size - data_offset ||
        info.size > file_size - data_offset - info.offset) {
        throw std::runtime_error("GGUF tensor data range is out of bounds: " + info.name);
    }
}

std::vector<std::int64_t> descriptor_shape(const ggml_tensor& descriptor) {
    std::vector<std::int64_t> shape;
    for (int k = ggml_n_dims(&descriptor); k > 0; --k) {
        shape.push_back(descriptor.ne[k - 1]);
    }
    return shape;
}

class GgufTensorSource final : public TensorSource {
public:
    GgufTensorSource(fs::path path, std::uint64_t data_offset, std::vector<GgufTensorInfo> infos,
                     std::unordered_map<std::string, std::size_t> by_name, bool thread_safe)
        : path_(std::move(path)),
          data_offset_(data_offset),
          infos_(std::move(infos)),
          by_name_(std::move(by_name)),
          thread_safe_(thread_safe),
          blob_(path_) {}

    using TensorSource::require_f32;

    const fs::path& source_path() const override { return path_; }

    bool has_tensor(std::string_view name) const override { return by_name_.contains(std::string(name)); }

    TensorMetadata require_metadata(std::string_view name) const override {
        const GgufTensorInfo& info = require_info(name);
        return TensorMetadata{info.name, info.dtype, info.shape};
    }

    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> records;
        records.reserve(infos_.size());
        for (const GgufTensorInfo& info : infos_) {
            records.push_back(TensorMetadata{info.name, info.dtype, info.shape});
        }
        sort_by_name(records);
        return records;
    }

    void release_storage() const override {
        const auto lock = lock_data();
        blob_.release();
    }

    RawTensorData require_tensor_data(std::string_view name) const override {
        const GgufTensorInfo& info = require_info(name);
        const auto lock = lock_data();
        const std::shared_ptr<const io::BinaryBlob> blob = blob_.acquire();
        const DataRange range = data_range(*blob, info);
        const io::BlobBytes bytes = blob->bytes(range.offset, range.size);
        RawTensorData raw{info.name, info.dtype, info.shape,
                          std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size())};
        blob->discard_range(range.offset, range.size);
        return raw;
    }

    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override {
        const GgufTensorInfo& info = require_info(name);
        const auto lock = lock_data();
        const std::shared_ptr<const io::BinaryBlob> blob = blob_.acquire();
        const DataRange range = data_range(*blob, info);
        if (expected_shape) {
            validate_expected_shape(name, info.shape, *expected_shape);
        }
        const std::vector<std::int64_t> dims = info.shape.empty() ? std::vector<std::int64_t>{1} : info.shape;
        // Decoded straight from the file: no copy of the stored bytes is made first.
        std::vector<float> values =
            decode_stored_tensor_f32(name, *blob, range.offset, range.size, info.type, shape_from_dims(dims));
        blob->discard_range(range.offset, range.size);
        return values;
    }

    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override {
        return optional_f32_if_held(name, expected_shape);
    }

    void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                            const std::vector<std::int64_t>& shape) const override {
        const GgufTensorInfo& info = require_info(name);
        const BackendTarget target = backend_target(name, info.shape, storage, shape);

        const auto lock = lock_data();
        const std::shared_ptr<const io::BinaryBlob> blob = blob_.acquire();
        const DataRange range = data_range(*blob, info);
        // The stored type is compared itself, not a dtype text.
        set_backend_tensor_from_stored(tensor, name, *blob, range.offset, range.size, info.type == target.type,
                                       info.type, target.shape, target.type);
        blob->discard_range(range.offset, range.size);
    }

    void set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                const std::vector<std::int64_t>& shape) const override {
        set_backend_tensor(tensor, name, TensorStorageType::f32, shape);
    }

    std::int64_t require_i64_scalar(std::string_view name) const override {
        const GgufTensorInfo& info = require_info(name);
        if (info.type != GGML_TYPE_I64 || info.size != 8) {
            throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
        }
        // GGUF is little-endian, as is every host ggml runs on.
        const RawTensorData raw = require_tensor_data(name);
        std::int64_t value = 0;
        std::memcpy(&value, raw.data.data(), sizeof(value));
        return value;
    }

private:
    const GgufTensorInfo& require_info(std::string_view name) const {
        const auto found = by_name_.find(std::string(name));
        if (found == by_name_.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return infos_[found->second];
    }

    std::unique_lock<std::mutex> lock_data() const {
        return thread_safe_ ? std::unique_lock<std::mutex>(data_mutex_) : std::unique_lock<std::mutex>();
    }

    DataRange data_range(const io::BinaryBlob& blob, const GgufTensorInfo& info) const {
        check_inside_file(info, data_offset_, blob.size());
        const auto offset = static_cast<std::size_t>(data_offset_ + info.offset);
        return DataRange{offset, static_cast<std::size_t>(info.size)};
    }

    fs::path path_;
    std::uint64_t data_offset_ = 0;
    std::vector<GgufTensorInfo> infos_;
    std::unordered_map<std::string, std::size_t> by_name_;
    bool thread_safe_ = false;
    mutable std::mutex data_mutex_;
    ModelFileBlob blob_;
};

}  // namespace

TensorSourcePtr open_gguf_tensor_source(const fs::path& path, const TensorSourceOptions& options) {
    fs::path canonical = fs::weakly_canonical(path);
    std::uint64_t data_offset = 0;
    std::vector<GgufTensorInfo> infos;
    std::unordered_map<std::string, std::size_t> by_name;
    {
        const GgufMetadata metadata = GgufMetadata::read(canonical, true);
        if (metadata.gguf() == nullptr || metadata.descriptors() == nullptr) {
            throw std::runtime_error("failed to read GGUF tensor source: " + canonical.native());
        }
        gguf_context* gguf = metadata.gguf();
        data_offset = gguf_get_data_offset(gguf);
        const auto count = static_cast<std::size_t>(gguf_get_n_tensors(gguf));
        const std::uint64_t file_size = fs::file_size(canonical);
        const std::optional<std::vector<std::string>> logical_names = read_logical_names(metadata, count);
        std::optional<ExactShapes> exact_shapes = read_exact_shapes(metadata, count);

        infos.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto id = static_cast<std::int64_t>(i);
            GgufTensorInfo info;
            info.gguf_name = gguf_get_tensor_name(gguf, id);
            info.name = logical_names ? (*logical_names)[i] : info.gguf_name;
            info.type = gguf_get_tensor_type(gguf, id);
            info.dtype = lower_type_name(info.type);
            info.offset = gguf_get_tensor_offset(gguf, id);
            info.size = gguf_get_tensor_size(gguf, id);
            const ggml_tensor* descriptor = ggml_get_tensor(metadata.descriptors(), info.gguf_name.c_str());
            if (descriptor == nullptr) {
                throw std::runtime_error("GGUF tensor metadata is missing: " + info.gguf_name);
            }
            if (exact_shapes) {
                info.shape = exact_shapes->next(i);
                check_recorded_shape(info, *descriptor);
            } else {
                info.shape = descriptor_shape(*descriptor);
            }
            check_inside_file(info, data_offset, file_size);
            if (!by_name.emplace(info.name, i).second) {
                throw std::runtime_error("GGUF contains duplicate logical tensor name: " + info.name);
            }
            infos.push_back(std::move(info));
        }
        if (exact_shapes) {
            exact_shapes->check_consumed();
        }
    }
    return std::make_shared<const GgufTensorSource>(std::move(canonical), data_offset, std::move(infos),
                                                    std::move(by_name), options.thread_safe);
}

}  // namespace engine::assets
