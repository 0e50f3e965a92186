#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The one include of a higher area: the store is foundation, yet reads tensors through assets' sources.
#include "engine/assets/tensor_source.h"
#include "engine/core/backend_config.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_value.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace engine::core {

// Descriptor-context capacity for components that do not count their tensors: ggml only
// reserves address space for it, and 4 GiB holds millions of descriptors.
inline constexpr std::uint64_t kDefaultWeightStoreBytes = std::uint64_t{4} << 30;

// The weights of one model component on one back end. Declarations create tensor
// descriptors at once (so graphs can refer to them) and record how to fill them; the one
// `upload` allocates a single weight buffer and writes every tensor, reading weights from
// their sources only then, one tensor at a time. No lock: one thread fills and uploads a
// store, graph computations only read it afterwards. Failures are std::runtime_error,
// prefixed with the store's name.
class BackendWeightStore {
public:
    using GgmlContextDeleter = core::GgmlContextDeleter;

    // Writes a weight's bytes (all ggml_nbytes of its tensor) at upload. Writers may run at
    // the same time on different threads: each touches only what it owns.
    using TensorWriter = std::function<void(std::span<std::uint8_t> bytes)>;

    // One source tensor of a packed weight; dims in logical order, outermost first.
    struct TensorPart {
        std::string name;
        std::vector<std::int64_t> dims;
    };

    // The back end and buffer type are not owned. The descriptor context needs room for
    // ggml_tensor_overhead() per tensor and per packed part.
    BackendWeightStore(ggml_backend_t backend, BackendType backend_type, std::string name,
                       std::uint64_t context_bytes, ggml_backend_buffer_type_t buffer_type = nullptr);
    ~BackendWeightStore();
    BackendWeightStore(const BackendWeightStore&) = delete;
    BackendWeightStore& operator=(const BackendWeightStore&) = delete;

    const std::string& name() const { return name_; }
    bool uploaded() const { return weight_buffer_ != nullptr; }

    // Read from the source at upload time in the resolved storage type: native keeps the
    // stored dtype (bf16 becomes f16 on Metal and Vulkan); a quantised type falls back to
    // f32 for tensors below rank 2 or whose rows do not fill whole blocks. The source must
    // live until upload.
    TensorValue load_tensor(const assets::TensorSource& source, std::string_view name, assets::TensorStorageType storage,
                            const std::vector<std::int64_t>& dims);
    TensorValue load_tensor(const assets::TensorSource& source, std::string_view name, assets::TensorStorageType storage,
                            std::initializer_list<std::int64_t> dims);
    // Read through the source's F32 path at upload time.
    TensorValue load_f32_tensor(const assets::TensorSource& source, std::string_view name,
                                const std::vector<std::int64_t>& dims);
    TensorValue load_f32_tensor(const assets::TensorSource& source, std::string_view name,
                                std::initializer_list<std::int64_t> dims);
    // One weight stacking the parts along the outermost dim, in list order; all parts must
    // share their inner dims and storage type, with block-aligned rows (no fallback).
    TensorValue load_tensor(const assets::TensorSource& source, const std::vector<TensorPart>& parts,
                            assets::TensorStorageType storage);
    // Reads the tensor now, reinterpreted in the target shape of the same element count.
    TensorValue load_tensor_as_shape(const assets::TensorSource& source, std::string_view name,
                                     assets::TensorStorageType storage, const std::vector<std::int64_t>& source_dims,
                                     const TensorShape& target);
    // Bytes of any ggml type, copied now.
    TensorValue make_tensor(const TensorShape& shape, ggml_type type, const void* data, std::size_t byte_count);
    // A weight computed by the caller, converted or quantised now (native means f32).
    TensorValue make_from_f32(const TensorShape& shape, assets::TensorStorageType storage, std::vector<float> values);
    TensorValue make_f32(const TensorShape& shape, std::vector<float> values);
    // A weight the caller's writer fills at upload, straight into the weight buffer when that
    // lies in host memory: a large derived weight is then written once, with no held copy.
    TensorValue make_written(const TensorShape& shape, ggml_type type, TensorWriter writer);

    // Allocates the weight buffer and writes every declared tensor, reporting load progress;
    // the writers of make_written run on up to `writer_threads` threads (0 or less: one per
    // processor the calling thread may run on).
    void upload(std::int32_t writer_threads = 1);

private:
    enum class UploadKind : std::int32_t { read = 0, read_f32 = 1, bytes = 2, written = 3 };

    // Bytes held until upload, in whichever container made them: the caller's floats of an
    // F32 weight as they came, a source's vector, or a buffer written once without being
    // zero-filled first. Large derived weights are never copied twice.
    struct UnfilledBytes {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };
    using HeldBytes = std::variant<std::vector<std::uint8_t>, std::vector<float>, UnfilledBytes>;

    struct PendingUpload {
        ggml_tensor* tensor = nullptr;
        const assets::TensorSource* source = nullptr;
        std::string source_name;
        assets::TensorStorageType storage = assets::TensorStorageType::f32;
        std::vector<std::int64_t> dims;
        UploadKind kind = UploadKind::bytes;
        HeldBytes bytes;
        TensorWriter writer;
    };

    assets::TensorStorageType backend_safe_loaded_storage_type(const assets::TensorSource& source,
                                                                std::string_view name,
                                                                assets::TensorStorageType storage) const;
    std::vector<std::uint8_t> require_tensor_as_shape(const assets::TensorSource& source, std::string_view name,
                                                      assets::TensorStorageType storage,
                                                      const std::vector<std::int64_t>& source_dims,
                                                      const TensorShape& target) const;
    HeldBytes values_to_bytes(const TensorShape& shape, ggml_type type, std::vector<float> values) const;
    void upload_bytes(ggml_tensor* tensor, const HeldBytes& bytes) const;
    void run_writers(std::int32_t threads);
    void append_upload(ggml_tensor* tensor, HeldBytes bytes);
    TensorValue make_backend_tensor(const TensorShape& shape, ggml_type type);
    void require_descriptor_room() const;
    ggml_tensor* new_descriptor(ggml_type type, int rank, const std::int64_t* ne);
    void require_declaring() const;

    ggml_backend_t backend_ = nullptr;
    BackendType backend_type_ = BackendType::cpu;
    std::string name_;
    ggml_backend_buffer_type_t buffer_type_ = nullptr;
    GraphArena context_;
    BackendBufferPtr weight_buffer_;
    std::vector<PendingUpload> pending_uploads_;
};

}  // namespace engine::core
