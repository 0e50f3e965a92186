/*
 * Opens a ZIP-format checkpoint by reading the file into memory, listing the archive members,
 * parsing the pickle for tensor descriptions and turning each into a byte range of that same
 * buffer. Shapes, strides and ranges are checked while the records are built, so the later reads
 * index the buffer without checking again. The resulting source owns both buffer and records,
 * changes neither, and copies or widens bytes when a tensor is asked for. Failures are reported as
 * exceptions.
 */
#include "engine/assets/torch_bin_tensor_source.h"

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/torch_pickle_reader.h"
#include "engine/assets/torch_zip_archive.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

// One checked tensor. offset counts bytes from the start of the whole file, not from the storage,
// and offset + nbytes stays inside the archive member it came from.
struct TensorRecord {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t nbytes = 0;
};

// Ties a pickled storage class to the dtype text reported to callers and to its element size in
// bytes. A new row also needs a matching branch in require_f32, where whatever is neither F32 nor
// F16 is widened as BF16.
struct StorageClass {
    TorchGlobal global;
    std::string_view dtype;
    std::uint64_t element_size;
};

constexpr std::array<StorageClass, 3> k_storage_classes{{
    {TorchGlobal::float_storage, "F32", 4},
    {TorchGlobal::half_storage, "F16", 2},
    {TorchGlobal::bfloat16_storage, "BF16", 2},
}};

constexpr std::string_view k_pickle_name = "data.pkl";
constexpr std::string_view k_nested_pickle_suffix = "/data.pkl";

// Opening at the end lets tellg give the size, so the buffer is allocated once. A position of -1
// signals failure and must be caught before the cast to size_t would turn it into a huge length.
std::vector<std::uint8_t> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("torch .bin cannot be opened: " + path.native());
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        throw std::runtime_error("torch .bin has an invalid size: " + path.native());
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    // A short read sets the stream's fail state, so a file that shrank after it was measured
    // throws instead of leaving zero bytes at the tail.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("torch .bin could not be read: " + path.native());
    }
    return bytes;
}

// "data.pkl" or the first "<prefix>/data.pkl" in name order.
std::map<std::string, ZipEntry>::const_iterator find_pickle(const std::map<std::string, ZipEntry>& entries,
                                                            const fs::path& path) {
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        const std::string& name = entry->first;
        // The slash in the suffix matters: "archive/data.pkl" matches, while "mydata.pkl" does
        // not.
        if (name == k_pickle_name || name.ends_with(k_nested_pickle_suffix)) {
            return entry;
        }
    }
    throw std::runtime_error("torch .bin does not contain a data.pkl: " + path.native());
}

// Accepts just row-major tensors without gaps, because the readers copy one unbroken byte range.
// Strides count elements and are checked from the last dimension: shape {2, 3, 4} needs strides
// {12, 4, 1}, with expected going 1, 4, 12. A scalar has no dimensions and passes.
void check_contiguous(const PickleValue& tensor, const std::string& key) {
    for (const std::int64_t dim : tensor.shape) {
        // A tensor with a zero dimension has no elements, so its strides address nothing and may
        // hold any value.
        if (dim == 0) {
            return;
        }
    }
    // Unsigned: wraps instead of overflowing for absurd shapes, which then fail the
    // storage bound below.
    std::uint64_t expected = 1;
    for (std::size_t i = tensor.shape.size(); i-- > 0;) {
        // The index along a dimension of size 1 is always 0, so its stride is never used and need
        // not match.
        if (tensor.shape[i] == 1) {
            continue;
        }
        if (static_cast<std::uint64_t>(tensor.strides[i]) != expected) {
            throw std::runtime_error("torch .bin tensor is not contiguous, which is not supported: " + key);
        }
        expected *= static_cast<std::uint64_t>(tensor.shape[i]);
    }
}

const StorageClass& storage_class_of(const PickleValue& tensor) {
    for (const StorageClass& storage : k_storage_classes) {
        if (storage.global == tensor.global) {
            return storage;
        }
    }
    throw std::runtime_error("torch .bin tensor has an unsupported storage dtype");
}

// Turns element counts into a checked byte range. F32 with shape {2, 3} takes 4 * 2 * 3 = 24
// bytes; in a 40-byte storage the largest offset allowed is (40 - 24) / 4 = 4 elements, which
// starts at byte 16 and ends exactly at 40.
TensorRecord make_record(const PickleValue& tensor, const std::string& key, const ZipEntry& storage_entry) {
    check_contiguous(tensor, key);
    const StorageClass& storage = storage_class_of(tensor);
    const std::string past_storage = "torch .bin tensor extends past its storage: " + key;
    std::uint64_t nbytes = storage.element_size;
    for (const std::int64_t dim : tensor.shape) {
        // The product must not wrap, or a huge shape could come out as a small size and pass the
        // bound below. Dimensions are already known to be non-negative from the pickle reader.
        if (__builtin_mul_overflow(nbytes, static_cast<std::uint64_t>(dim), &nbytes)) {
            throw std::runtime_error(past_storage);
        }
    }
    const auto storage_offset = static_cast<std::uint64_t>(tensor.integer);
    // The first test keeps the subtraction from wrapping, and dividing the room left avoids
    // multiplying an offset that has not been checked yet. The multiplication in the return
    // statement relies on this test.
    if (nbytes > storage_entry.size || storage_offset > (storage_entry.size - nbytes) / storage.element_size) {
        throw std::runtime_error(past_storage);
    }
    return TensorRecord{std::string(storage.dtype), tensor.shape,
                        storage_entry.offset + storage_offset * storage.element_size, nbytes};
}

// The dict's items alternate key, value, key, value, hence the step of two. A key that occurs
// twice keeps its first record, since emplace does not overwrite.
std::map<std::string, TensorRecord> build_records(const PickleValue& state_dict,
                                                  const std::map<std::string, ZipEntry>& entries,
                                                  const std::string& prefix) {
    std::map<std::string, TensorRecord> records;
    const std::vector<PickleRef>& items = state_dict.items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const PickleValue& key = *items[i];
        const PickleValue& value = *items[i + 1];
        if (key.kind != PickleKind::string || value.kind != PickleKind::tensor) {
            throw std::runtime_error("torch .bin state dict has a non-tensor entry: " + key.text);
        }
        // The tensor's text is its storage key: with prefix "archive/" and key "0" the bytes are
        // in member "archive/data/0". Several tensors may name the same storage and differ in
        // offset.
        const auto storage_entry = entries.find(prefix + "data/" + value.text);
        if (storage_entry == entries.end()) {
            throw std::runtime_error("torch .bin is missing storage for tensor: " + key.text);
        }
        TensorRecord record = make_record(value, key.text, storage_entry->second);
        records.emplace(key.text, std::move(record));
    }
    return records;
}

// Nothing changes after construction. Records hold offsets rather than pointers, so moving the
// byte vector in does not disturb them.
class TorchBinTensorSource final : public TensorSource {
public:
    TorchBinTensorSource(fs::path path, std::vector<std::uint8_t> bytes, std::map<std::string, TensorRecord> records)
        : path_(std::move(path)), bytes_(std::move(bytes)), records_(std::move(records)) {}

    using TensorSource::require_f32;

    const fs::path& source_path() const override { return path_; }

    // The map compares std::string keys without heterogeneous lookup, so the view has to be copied
    // into a string first.
    bool has_tensor(std::string_view name) const override { return records_.contains(std::string(name)); }

    TensorMetadata require_metadata(std::string_view name) const override {
        const TensorRecord& record = require_record(name);
        return TensorMetadata{std::string(name), record.dtype, record.shape};
    }

    // The order is that of the map, sorted by name, not the order in the checkpoint.
    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> records;
        records.reserve(records_.size());
        for (const auto& [name, record] : records_) {
            records.push_back(TensorMetadata{name, record.dtype, record.shape});
        }
        return records;
    }

    // The bytes are copied out in their stored dtype, so the vector built here does not point into
    // the file buffer.
    RawTensorData require_tensor_data(std::string_view name) const override {
        const TensorRecord& record = require_record(name);
        const std::uint8_t* begin = bytes_.data() + record.offset;
        return RawTensorData{std::string(name), record.dtype, record.shape,
                             std::vector<std::uint8_t>(begin, begin + record.nbytes)};
    }

    // Widens the stored values to float. An expected shape, when given, must match in full;
    // without one, whatever shape is stored is accepted.
    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override {
        const TensorRecord& record = require_record(name);
        if (expected_shape && *expected_shape != record.shape) {
            throw std::runtime_error("torch .bin tensor shape mismatch for " + std::string(name));
        }
        const std::uint8_t* data = bytes_.data() + record.offset;
        std::vector<float> values;
        if (record.dtype == "F32") {
            values.resize(record.nbytes / sizeof(float));
            // An empty vector's data() may be null, and memcpy must not be given a null pointer
            // even for zero bytes.
            if (record.nbytes != 0) std::memcpy(values.data(), data, record.nbytes);
        } else {
            // Archive members carry no alignment, so the halves are copied out before
            // they are read as 16-bit values.
            std::vector<std::uint16_t> halves(record.nbytes / 2);
            if (record.nbytes != 0) std::memcpy(halves.data(), data, record.nbytes);
            values.resize(halves.size());
            const auto count = static_cast<std::int64_t>(values.size());
            if (record.dtype == "F16") {
                ggml_fp16_to_fp32_row(halves.data(), values.data(), count);
            } else {
                // BF16 is the one dtype left here, since records take theirs from
                // k_storage_classes. The cast views the aligned 16-bit copies as ggml's type.
                ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(halves.data()), values.data(), count);
            }
        }
        return values;
    }

    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override {
        return optional_f32_if_held(name, expected_shape);
    }

    // No integer storage class is accepted at open, so no record could supply such a value; this
    // throws whether or not the name is held.
    std::int64_t require_i64_scalar(std::string_view name) const override {
        throw std::runtime_error("torch .bin does not support i64 scalars: " + std::string(name));
    }

private:
    const TensorRecord& require_record(std::string_view name) const {
        const auto found = records_.find(std::string(name));
        if (found == records_.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return found->second;
    }

    fs::path path_;
    std::vector<std::uint8_t> bytes_;
    std::map<std::string, TensorRecord> records_;
};

}  // namespace

// The order matters: the directory and the pickle are both read from bytes, so the buffer is moved
// into the source last. Records carry their own strings and numbers and do not depend on the
// parsed pickle.
TensorSourcePtr open_torch_bin_tensor_source(const fs::path& path) {
    std::vector<std::uint8_t> bytes = read_whole_file(path);
    const std::map<std::string, ZipEntry> entries = read_stored_zip_directory(bytes);
    const auto pickle = find_pickle(entries, path);
    // What precedes "data.pkl" is the archive's folder: "archive/data.pkl" gives "archive/", and a
    // bare "data.pkl" gives an empty prefix.
    const std::string prefix = pickle->first.substr(0, pickle->first.size() - k_pickle_name.size());
    const PickleRef state_dict =
        PickleReader(std::span<const std::uint8_t>(bytes).subspan(pickle->second.offset, pickle->second.size)).parse();
    std::map<std::string, TensorRecord> records = build_records(*state_dict, entries, prefix);
    return std::make_shared<const TorchBinTensorSource>(path, std::move(bytes), std::move(records));
}

}  // namespace engine::assets
