/*
 * Declares model weights in two phases. The loading and making methods first create a ggml
 * descriptor in `context_` and, in most cases, queue a record in `pending_uploads_` saying where
 * its bytes come from: a tensor source, bytes already held, or a caller's writer. `upload` then
 * allocates one buffer for all descriptors, works through the queue in order, hands the writers to
 * worker threads and empties the queue. `weight_buffer_` doubles as the phase flag: once it is
 * set, declaring and a second upload both throw. Storage types are settled at declaration, because
 * the descriptor's type fixes how many bytes the later write must deliver.
 */
#include "engine/core/backend_weight_store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// The one include of a higher area: the store converts tensors with assets' conversion on upload.
#include "engine/assets/tensor_conversion.h"
#include "engine/core/huge_pages.h"
#include "engine/core/load_progress.h"
#include "engine/core/out_of_memory_error.h"
#include "engine/core/worker_threads.h"
#include "engine/debug/trace_log.h"

namespace engine::core {

namespace {

using assets::TensorStorageType;

// A dims list as a weight shape; this message deliberately carries no store name.
TensorShape weight_shape_from_dims(const std::vector<std::int64_t>& dims) {
    // ggml tensors have at most four dims, and a scalar must be declared as {1}, not as an empty
    // list.
    if (dims.empty() || dims.size() > 4) {
        throw std::runtime_error("weight tensor rank must be between 1 and 4");
    }
    return TensorShape::from_dims(dims);
}

// Quantised blocks run along the innermost dim: tensors below rank 2 or with rows that do
// not fill whole blocks are kept in F32 instead.
bool needs_f32_fallback(ggml_type type, const TensorShape& shape) {
    // Example with Q8_0, whose blocks hold 32 elements: {3, 96} stays quantised (96 % 32 = 0), {3,
    // 100} falls back (100 % 32 = 4), and so does {96}, because its rank is 1. Types that are not
    // quantised leave at the first test.
    return ggml_is_quantized(type) && (shape.rank < 2 || shape.last_dim() % ggml_blck_size(type) != 0);
}

// Takes only the first `rank` entries, so the unused trailing slots of the fixed array are not
// passed on as real dims.
std::vector<std::int64_t> shape_dims(const TensorShape& shape) {
    return std::vector<std::int64_t>(shape.dims.begin(), shape.dims.begin() + static_cast<std::ptrdiff_t>(shape.rank));
}

bool is_supported_reshape(std::size_t source_rank, std::uint64_t target_rank) {
    // Pairs are {source rank, target rank}: 3 to 2 and 2 to 3 are accepted, 1 to 2 and 4 to 3 are
    // not. Only ranks are looked at, not element counts.
    constexpr std::array<std::pair<std::size_t, std::uint64_t>, 6> k_pairs{
        {{1, 1}, {2, 2}, {3, 2}, {2, 3}, {3, 3}, {4, 4}}};
    for (const auto& [source, target] : k_pairs) {
        if (source == source_rank && target == target_rank) {
            return true;
        }
    }
    return false;
}

// Host weight buffers are large, written once and then read by every matrix product:
// huge pages halve the upload time (far fewer page faults) and spare the TLB afterwards.
// Only a hint; where the system has no such advice nothing happens.
void advise_huge_pages(ggml_backend_buffer_t buffer) {
    // Only a host buffer's base is an address this process can give memory advice about; a device
    // buffer is left alone.
    if (ggml_backend_buffer_is_host(buffer)) {
        core::advise_huge_pages(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
    }
}

// The held bytes as one range, whatever holds them.
template <typename Held>
std::span<const std::uint8_t> held_span(const Held& held) {
    // The range is borrowed: it is valid only while `held` is neither changed, moved from nor
    // destroyed. The function is a template because the variant type is private to the class and
    // cannot be named here.
    return std::visit(
        [](const auto& bytes) -> std::span<const std::uint8_t> {
            using Bytes = std::decay_t<decltype(bytes)>;
            // The size is counted in bytes, not elements: 10 floats give a range of 40.
            if constexpr (std::is_same_v<Bytes, std::vector<float>>) {
                return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() * sizeof(float)};
            } else if constexpr (std::is_same_v<Bytes, std::vector<std::uint8_t>>) {
                return {bytes.data(), bytes.size()};
            } else {
                // Every other alternative lands here, so a type added to the variant must offer a
                // `data` smart pointer and a `size` in bytes, or get its own branch.
                return {bytes.data.get(), bytes.size};
            }
        },
        held);
}

}  // namespace

BackendWeightStore::BackendWeightStore(ggml_backend_t backend, BackendType backend_type, std::string name,
                                       std::uint64_t context_bytes, ggml_backend_buffer_type_t buffer_type)
    : backend_(backend), backend_type_(backend_type), name_(std::move(name)), buffer_type_(buffer_type) {
    // `name_` is already set by the initialiser list, which is why the messages may use it and the
    // moved-from parameter is not touched.
    if (backend_ == nullptr) {
        throw std::runtime_error(name_ + " backend is not initialized");
    }
    if (context_bytes == 0) {
        throw std::runtime_error(name_ + " context bytes must be non-zero");
    }
    // The clamp matters where size_t has 32 bits: 4 GiB (4294967296) would wrap to 0 in the cast,
    // while the minimum makes it 4294967295.
    context_ = GraphArena::with_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(context_bytes, SIZE_MAX)),
                                      name_ + " weight context");
    if (!context_) {
        throw std::runtime_error("failed to initialize " + name_ + " weight context");
    }
}

// Releases the tensor memory first and the descriptors last. Every tensor handed out by this store
// is a pointer into `context_`, so graphs that refer to them must be gone or unused by now.
BackendWeightStore::~BackendWeightStore() {
    weight_buffer_.reset();
    pending_uploads_.clear();
    context_.reset();
}

TensorValue BackendWeightStore::load_tensor(const assets::TensorSource& source, std::string_view name,
                                            TensorStorageType storage, const std::vector<std::int64_t>& dims) {
    // Also tested when the descriptor is made, but refusing here comes before any work on the
    // source.
    require_declaring();
    const TensorShape shape = weight_shape_from_dims(dims);
    TensorStorageType resolved = backend_safe_loaded_storage_type(source, name, storage);
    // The test needs the concrete type, so it follows the resolving of native: a source stored in
    // a block type can trigger the fallback just as an explicit request can.
    if (needs_f32_fallback(assets::ggml_type_for_tensor_storage(resolved), shape)) {
        resolved = TensorStorageType::f32;
    }
    TensorValue value = make_backend_tensor(shape, assets::ggml_type_for_tensor_storage(resolved));
    // Keeps the source's address, not a copy. The recorded storage must stay the one the
    // descriptor was made with, since the source is later asked to fill that descriptor in exactly
    // this type.
    pending_uploads_.push_back(
        PendingUpload{value.tensor, &source, std::string(name), resolved, dims, UploadKind::read, {}, {}});
    return value;
}

TensorValue BackendWeightStore::load_tensor(const assets::TensorSource& source, std::string_view name,
                                            TensorStorageType storage, std::initializer_list<std::int64_t> dims) {
    return load_tensor(source, name, storage, std::vector<std::int64_t>(dims));
}

// Needs neither type resolution nor fallback: F32 has one element per block, so any row length
// fits.
TensorValue BackendWeightStore::load_f32_tensor(const assets::TensorSource& source, std::string_view name,
                                                const std::vector<std::int64_t>& dims) {
    require_declaring();
    TensorValue value = make_backend_tensor(weight_shape_from_dims(dims), GGML_TYPE_F32);
    pending_uploads_.push_back(
        PendingUpload{value.tensor, &source, std::string(name), TensorStorageType::f32, dims, UploadKind::read_f32, {}, {}});
    return value;
}

TensorValue BackendWeightStore::load_f32_tensor(const assets::TensorSource& source, std::string_view name,
                                                std::initializer_list<std::int64_t> dims) {
    return load_f32_tensor(source, name, std::vector<std::int64_t>(dims));
}

// Works in two passes. The first checks every part and adds up the outermost dim, so a bad part
// throws before a descriptor exists; the second queues one view per part. F32 parts {2, 64} and
// {3, 64} become a {5, 64} weight whose views start at bytes 0 and 512.
TensorValue BackendWeightStore::load_tensor(const assets::TensorSource& source, const std::vector<TensorPart>& parts,
                                            TensorStorageType storage) {
    require_declaring();
    if (parts.empty()) {
        throw std::runtime_error(name_ + " packed tensor requires at least one source");
    }
    std::vector<std::int64_t> packed_dims = parts.front().dims;
    // Called for its rank check alone. It must precede `front()`, which is undefined on an empty
    // list.
    weight_shape_from_dims(packed_dims);
    packed_dims.front() = 0;
    const TensorStorageType resolved = assets::resolve_tensor_storage_type(source, parts.front().name, storage);
    const ggml_type type = assets::ggml_type_for_tensor_storage(resolved);

    for (const TensorPart& part : parts) {
        // The rank comparison comes first, so `front()` and the inner comparison never run on a
        // list that is too short. For rank 1 the inner range is empty, and parts of any positive
        // length are joined end to end.
        const bool compatible = part.dims.size() == packed_dims.size() && part.dims.front() >= 1 &&
                                std::equal(part.dims.begin() + 1, part.dims.end(), parts.front().dims.begin() + 1);
        if (!compatible) {
            throw std::runtime_error(name_ + " packed tensor source shapes are incompatible: " + part.name);
        }
        if (source.require_metadata(part.name).shape != part.dims) {
            throw std::runtime_error(name_ + " packed tensor source shape mismatch: " + part.name);
        }
        if (assets::resolve_tensor_storage_type(source, part.name, storage) != resolved) {
            throw std::runtime_error(name_ + " packed tensor sources resolved to different storage types");
        }
        // The last dim is the row length. Whole blocks keep every part's start on a block
        // boundary: Q8_0 parts of 64 and 32 elements start at bytes 0 and 68, at 34 bytes per
        // block.
        if (part.dims.back() % ggml_blck_size(type) != 0) {
            throw std::runtime_error(name_ + " packed tensor source is not block-aligned: " + part.name);
        }
        packed_dims.front() += part.dims.front();
    }

    TensorValue packed = make_backend_tensor(weight_shape_from_dims(packed_dims), type);
    std::size_t offset = 0;
    for (const TensorPart& part : parts) {
        // ggml lists the innermost dim first, so {2, 64} becomes {64, 2, 1, 1}. The trailing ones
        // keep the stride products below valid for lower ranks.
        const std::array<std::int64_t, 4> ne = to_ggml_dims(TensorShape::from_dims(part.dims));
        const std::size_t row_stride = ggml_row_size(type, ne[0]);
        const std::size_t plane_stride = row_stride * static_cast<std::size_t>(ne[1]);
        const std::size_t volume_stride = plane_stride * static_cast<std::size_t>(ne[2]);
        require_descriptor_room();
        ggml_tensor* view = ggml_view_4d(context_.get(), packed.tensor, ne[0], ne[1], ne[2], ne[3], row_stride, plane_stride,
                            volume_stride, offset);
        // Only the views are queued, not the packed tensor. They own no memory but cover it
        // completely, so their sizes add up to the packed size in the upload total.
        pending_uploads_.push_back(
            PendingUpload{view, &source, part.name, resolved, part.dims, UploadKind::read, {}, {}});
        // Stacking along the outermost dim keeps each part contiguous, so the next one begins
        // where this view ends.
        offset += ggml_nbytes(view);
    }
    return packed;
}

TensorValue BackendWeightStore::load_tensor_as_shape(const assets::TensorSource& source, std::string_view name,
                                                     TensorStorageType storage,
                                                     const std::vector<std::int64_t>& source_dims,
                                                     const TensorShape& target) {
    require_declaring();
    TensorStorageType resolved = backend_safe_loaded_storage_type(source, name, storage);
    // Tested against the target because its rows are the ones that will be stored: {4, 48} read as
    // {6, 32} can be Q8_0 although 48 does not fill whole blocks.
    if (needs_f32_fallback(assets::ggml_type_for_tensor_storage(resolved), target)) {
        resolved = TensorStorageType::f32;
    }
    // Read before the descriptor exists, so a failed read leaves no unfilled weight behind.
    std::vector<std::uint8_t> bytes = require_tensor_as_shape(source, name, resolved, source_dims, target);
    TensorValue value = make_backend_tensor(target, assets::ggml_type_for_tensor_storage(resolved));
    append_upload(value.tensor, std::move(bytes));
    return value;
}

TensorValue BackendWeightStore::make_tensor(const TensorShape& shape, ggml_type type, const void* data,
                                            std::size_t byte_count) {
    require_declaring();
    TensorValue value = make_backend_tensor(shape, type);
    // Exactly `byte_count` bytes are read from `data`, and the caller may free them on return. A
    // count that differs from the tensor's size is refused by `append_upload`.
    UnfilledBytes copy{std::make_unique_for_overwrite<std::uint8_t[]>(byte_count), byte_count};
    // With a count of zero `data` may be null, and memcpy must not be given a null pointer even
    // for no bytes.
    if (byte_count > 0) {
        std::memcpy(copy.data.get(), data, byte_count);
    }
    append_upload(value.tensor, std::move(copy));
    return value;
}

TensorValue BackendWeightStore::make_from_f32(const TensorShape& shape, TensorStorageType storage,
                                              std::vector<float> values) {
    require_declaring();
    // Native normally means the source's stored type; caller-made values have none, so it is
    // replaced before the lookup.
    ggml_type type = storage == TensorStorageType::native ? GGML_TYPE_F32 : assets::ggml_type_for_tensor_storage(storage);
    if (needs_f32_fallback(type, shape)) {
        type = GGML_TYPE_F32;
    }
    if (static_cast<std::size_t>(shape.num_elements()) != values.size()) {
        throw std::runtime_error(name_ + " derived tensor value count does not match shape");
    }
    // The converted bytes are all the store keeps (the floats themselves for F32).
    HeldBytes bytes = values_to_bytes(shape, type, std::move(values));
    // Created only after the conversion has succeeded, so an unsupported type throws without
    // leaving a descriptor that nothing fills.
    TensorValue value = make_backend_tensor(shape, type);
    append_upload(value.tensor, std::move(bytes));
    return value;
}

TensorValue BackendWeightStore::make_f32(const TensorShape& shape, std::vector<float> values) {
    require_declaring();
    if (static_cast<std::size_t>(shape.num_elements()) != values.size()) {
        throw std::runtime_error(name_ + " F32 tensor value count does not match shape");
    }
    TensorValue value = make_backend_tensor(shape, GGML_TYPE_F32);
    // The vector is moved in and held as it is, without an F32 encoding pass; its memory is given
    // back when the entry is uploaded.
    append_upload(value.tensor, std::move(values));
    return value;
}

// Nothing is computed here. The writer is kept until upload, so whatever it refers to must live
// that long. The check for a finished upload is made in `make_backend_tensor`.
TensorValue BackendWeightStore::make_written(const TensorShape& shape, ggml_type type, TensorWriter writer) {
    if (!writer) {
        throw std::runtime_error(name_ + " weight writer is empty");
    }
    TensorValue value = make_backend_tensor(shape, type);
    PendingUpload entry;
    entry.tensor = value.tensor;
    entry.kind = UploadKind::written;
    entry.writer = std::move(writer);
    pending_uploads_.push_back(std::move(entry));
    return value;
}

void BackendWeightStore::upload(std::int32_t writer_threads) {
    if (weight_buffer_) {
        throw std::runtime_error(name_ + " weights were already uploaded");
    }
    ggml_backend_buffer_t buffer = buffer_type_ != nullptr
                                       ? ggml_backend_alloc_ctx_tensors_from_buft(context_.get(), buffer_type_)
                                       : ggml_backend_alloc_ctx_tensors(context_.get(), backend_);
    if (buffer == nullptr) {
        // With tensors declared, the only way to get no buffer is that the back end could not
        // hand out the memory.
        std::uint64_t bytes = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(context_.get()); t != nullptr;
             t = ggml_get_next_tensor(context_.get(), t)) {
            bytes += ggml_nbytes(t);
        }
        if (bytes > 0) {
            throw OutOfMemoryError(name_ + " backend weight buffer (" + std::to_string(bytes >> 20) + " MiB)");
        }
        // Reached when the declared tensors add up to no bytes, as with a store in which nothing
        // was declared.
        throw std::runtime_error("failed to allocate " + name_ + " backend weight buffer");
    }
    // From here on the store counts as uploaded. If a later write throws, the buffer stays set, so
    // the same store can be neither extended nor uploaded again.
    weight_buffer_.reset(buffer);
    // Marks the buffer as holding weights, which ggml's scheduler uses when choosing the back end
    // for an operation.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Given before the first write, since the gain lies in the page faults those writes cause.
    advise_huge_pages(buffer);

    debug::timing_log_context_reservation(name_, context_.get());
    debug::timing_log_scalar(name_ + ".buffer_mb", static_cast<double>(ggml_backend_buffer_get_size(buffer)) / 1048576.0);
    debug::timing_log_scalar(name_ + ".buffer_name", ggml_backend_buffer_name(buffer));

    // Covers all four kinds, writers included. The loop below and `run_writers` together report
    // these same sizes, so the uploaded count ends at this total.
    std::uint64_t total = 0;
    for (const PendingUpload& entry : pending_uploads_) {
        total += ggml_nbytes(entry.tensor);
    }
    register_weight_bytes(total);
    emit_weight_upload_progress(name_);

    for (PendingUpload& entry : pending_uploads_) {
        switch (entry.kind) {
            case UploadKind::read:
                entry.source->set_backend_tensor(entry.tensor, entry.source_name, entry.storage, entry.dims);
                break;
            case UploadKind::read_f32:
                entry.source->set_backend_f32_tensor(entry.tensor, entry.source_name, entry.dims);
                break;
            case UploadKind::bytes:
                upload_bytes(entry.tensor, entry.bytes);
                // Frees the held bytes as soon as they are written, so host memory shrinks during
                // the loop instead of holding every derived weight to the end.
                entry.bytes = HeldBytes{};
                break;
            case UploadKind::written:
                // Continues the outer loop rather than leaving the switch: `run_writers` reports
                // these bytes itself, and a `break` would count them twice.
                continue;
        }
        add_uploaded_weight_bytes(ggml_nbytes(entry.tensor));
        emit_weight_upload_progress(name_);
    }
    run_writers(writer_threads);
    // Assigning a new vector also gives back the capacity, which `clear` would keep. The source
    // pointers go with it, so the sources are no longer needed by this store.
    pending_uploads_ = std::vector<PendingUpload>();
}

void BackendWeightStore::run_writers(std::int32_t threads) {
    std::vector<PendingUpload*> entries;
    // Pointers into the queue are collected, so it must not grow or shrink until the writers have
    // finished.
    for (PendingUpload& entry : pending_uploads_) {
        if (entry.kind == UploadKind::written) entries.push_back(&entry);
    }
    if (entries.empty()) return;
    const bool host = ggml_backend_buffer_is_host(weight_buffer_.get());
    std::mutex upload_mutex;
    // Each writer fills its own tensor; in host memory that is the buffer itself, so the
    // writes (and the page faults of a fresh buffer) spread over the threads.
    const auto write = [&](std::size_t i) {
        PendingUpload& entry = *entries[i];
        const std::size_t size = ggml_nbytes(entry.tensor);
        // Moved out so that the writer and all it captured are destroyed when this tensor is done,
        // not at the end of the upload. Each index can therefore be run only once.
        const TensorWriter writer = std::move(entry.writer);
        if (host) {
            writer({static_cast<std::uint8_t*>(entry.tensor->data), size});
            return;
        }
        // Memory that is not host-addressable is reached through a temporary copy. Up to one such
        // copy per running thread exists at a time, which adds to the peak memory use.
        std::vector<std::uint8_t> staging(size);
        writer(staging);
        // Only the transfer to the back end is serialised; the writers themselves still run side
        // by side.
        const std::lock_guard lock(upload_mutex);
        assets::set_tensor_bytes(entry.tensor, staging.data(), size, name_);
    };
    // The clamp turns -1 into 0, which selects the default thread count, and 100 into 64.
    run_parallel_chunks(entries.size(), write, static_cast<std::size_t>(std::clamp<std::int32_t>(threads, 0, 64)));
    // Counted by the calling thread once all writers are done, so progress moves in a single step
    // for all written weights.
    for (const PendingUpload* entry : entries) {
        add_uploaded_weight_bytes(ggml_nbytes(entry->tensor));
    }
    emit_weight_upload_progress(name_);
}

TensorStorageType BackendWeightStore::backend_safe_loaded_storage_type(const assets::TensorSource& source,
                                                                       std::string_view name,
                                                                       TensorStorageType storage) const {
    // An explicit type is returned without looking at the source's metadata; only native needs the
    // stored dtype.
    if (storage != TensorStorageType::native) {
        return storage;
    }
    const TensorStorageType stored = assets::tensor_storage_type_for_dtype(source.require_metadata(name).dtype);
    // Metal and Vulkan kernels cover bf16 weights poorly; an explicit bf16 request stays.
    if (stored == TensorStorageType::bf16 && (backend_type_ == BackendType::vulkan || backend_type_ == BackendType::metal)) {
        return TensorStorageType::f16;
    }
    return stored;
}

// Tests the ranks before asking the source to read anything. The bytes come back already encoded
// as `storage`, so they can be matched against a descriptor of the resolved type.
std::vector<std::uint8_t> BackendWeightStore::require_tensor_as_shape(const assets::TensorSource& source,
                                                                      std::string_view name, TensorStorageType storage,
                                                                      const std::vector<std::int64_t>& source_dims,
                                                                      const TensorShape& target) const {
    if (source_dims.empty() || source_dims.size() > 4) {
        throw std::runtime_error(name_ + " source tensor rank must be between 1 and 4");
    }
    if (!is_supported_reshape(source_dims.size(), target.rank)) {
        throw std::runtime_error(name_ + " unsupported tensor reshape rank");
    }
    return source.require_tensor_as_shape(name, storage, source_dims, shape_dims(target)).data;
}

BackendWeightStore::HeldBytes BackendWeightStore::values_to_bytes(const TensorShape& shape, ggml_type type,
                                                                  std::vector<float> values) const {
    const bool float_type = type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
    if (!float_type) {
        // Turns away types that are neither float nor quantised, such as the integer ones, for
        // which floats have no encoding here.
        if (!ggml_is_quantized(type)) {
            throw std::runtime_error(name_ + " unsupported derived tensor storage type");
        }
        // Some quantised types cannot be produced without per-column importance data, and this
        // path has only the values.
        if (ggml_quantize_requires_imatrix(type)) {
            throw std::runtime_error(name_ + " derived tensor storage type requires an importance matrix");
        }
    }
    const std::size_t size = assets::encoded_f32_tensor_size(name_, values.size(), shape, type);
    // Cross-checks the size against rows times row size. For Q8_0 with shape {3, 64} that is 3 *
    // 68 = 204 bytes.
    if (!float_type && size != static_cast<std::size_t>(shape.prefix_elements()) *
                                   ggml_row_size(type, shape.last_dim())) {
        throw std::runtime_error(name_ + " derived quantized tensor byte size mismatch");
    }
    // The by-value parameter is moved into the returned variant, so the floats are not copied.
    if (type == GGML_TYPE_F32) {
        return values;
    }
    // Left uninitialised to avoid zeroing memory that is about to be overwritten; the encoder has
    // to fill all `size` bytes.
    UnfilledBytes bytes{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
    assets::encode_f32_tensor_data_into(name_, values, shape, type, {bytes.data.get(), size});
    return bytes;
}

void BackendWeightStore::upload_bytes(ggml_tensor* tensor, const HeldBytes& held) const {
    if (tensor == nullptr) {
        throw std::runtime_error(name_ + " cannot upload a null tensor");
    }
    const std::span<const std::uint8_t> bytes = held_span(held);
    // Must match exactly: fewer bytes would leave part of the tensor unset, more would not fit it.
    if (bytes.size() != ggml_nbytes(tensor)) {
        throw std::runtime_error(name_ + " tensor byte size mismatch");
    }
    assets::set_tensor_bytes(tensor, bytes.data(), bytes.size(), name_);
}

void BackendWeightStore::append_upload(ggml_tensor* tensor, HeldBytes bytes) {
    if (tensor == nullptr) {
        throw std::runtime_error(name_ + " cannot upload a null tensor");
    }
    // Compared at declaration too, so a wrong size is thrown from the call that supplied it, not
    // later from `upload`. An F32 tensor of shape {2, 3} needs 24 bytes.
    if (held_span(bytes).size() != ggml_nbytes(tensor)) {
        throw std::runtime_error(name_ + " tensor byte size mismatch");
    }
    // Source, name, dims and the F32 storage are only fillers here; the branch for held bytes
    // reads none of them, whatever type the tensor has.
    pending_uploads_.push_back(PendingUpload{tensor, nullptr, {}, TensorStorageType::f32, {}, UploadKind::bytes,
                                             std::move(bytes), {}});
}

// Every weight descriptor is made here except the views of packed parts, so this one check keeps
// all declaring methods from adding to an uploaded store.
TensorValue BackendWeightStore::make_backend_tensor(const TensorShape& shape, ggml_type type) {
    require_declaring();
    const std::array<std::int64_t, 4> ne = to_ggml_dims(shape);
    ggml_tensor* tensor = new_descriptor(type, static_cast<int>(shape.rank), ne.data());
    return wrap_tensor(tensor, shape, type);
}

// ggml aborts the process when its pool is full, so a full context is reported before.
void BackendWeightStore::require_descriptor_room() const {
    // Counts the descriptor alone, since tensor data lives in the weight buffer and not in this
    // context. The size is rounded up as ggml does for its objects: with an alignment of 16, 360
    // bytes would count as 368.
    const std::size_t needed = GGML_PAD(ggml_tensor_overhead(), GGML_MEM_ALIGN);
    if (ggml_used_mem(context_.get()) + needed > ggml_get_mem_size(context_.get())) {
        throw std::runtime_error("failed to create " + name_ + " weight tensor");
    }
}

ggml_tensor* BackendWeightStore::new_descriptor(ggml_type type, int rank, const std::int64_t* ne) {
    require_descriptor_room();
    ggml_tensor* tensor = ggml_new_tensor(context_.get(), type, rank, ne);
    if (tensor == nullptr) {
        throw std::runtime_error("failed to create " + name_ + " weight tensor");
    }
    return tensor;
}

// The buffer is sized from the descriptors present at upload. One added later would have no memory
// in it, and no further upload would fill it.
void BackendWeightStore::require_declaring() const {
    if (weight_buffer_) {
        throw std::runtime_error(name_ + " cannot add weights after upload");
    }
}

}  // namespace engine::core
