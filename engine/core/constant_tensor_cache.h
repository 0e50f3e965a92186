#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_value.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace engine::core {

// Host-computed constants that outlive the graphs using them. The first build creates each
// constant and keeps its bytes; ensure_uploaded then places them all in one back-end buffer;
// every later build asks for the same constants in the same order and receives the tensors
// already on the device, with no new tensors and no new uploads. No lock: the owner builds
// its graphs on one thread at a time. Every failure is a std::runtime_error.
class ConstantTensorCache {
public:
    using GgmlContextDeleter = core::GgmlContextDeleter;

    struct Entry {
        ggml_type type = GGML_TYPE_F32;
        std::vector<std::int64_t> dims;  // ggml order, ne0 first, one per dimension of the rank
        ggml_tensor* tensor = nullptr;   // in the descriptor context
        std::uint64_t bytes = 0;
        std::vector<std::uint8_t> host_bytes;  // emptied after upload
    };

    // Makes the tensor in the descriptor context.
    using CreateTensor = std::function<ggml_tensor*(ggml_context*)>;

    // Thread counts below 2 are kept as 1.
    ConstantTensorCache(ggml_backend_t backend, std::int32_t threads, std::string name, std::uint64_t context_bytes);
    ~ConstantTensorCache();
    ConstantTensorCache(const ConstantTensorCache&) = delete;
    ConstantTensorCache& operator=(const ConstantTensorCache&) = delete;

    // Before each graph build that uses the cache.
    void begin_graph();
    TensorValue make_f32(const TensorShape& shape, const std::vector<float>& values);
    TensorValue make_tensor(const TensorShape& shape, ggml_type type, const void* data, std::size_t bytes);
    ggml_tensor* tensor_1d(ggml_type type, std::int64_t ne0, const void* data, std::size_t bytes);
    ggml_tensor* tensor_2d(ggml_type type, std::int64_t ne0, std::int64_t ne1, const void* data, std::size_t bytes);
    ggml_tensor* tensor_3d(ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2, const void* data,
                           std::size_t bytes);
    ggml_tensor* tensor_4d(ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2, std::int64_t ne3,
                           const void* data, std::size_t bytes);
    // Before upload: a new constant. After: the next recorded one, which must match; the data
    // given on a replay is ignored.
    ggml_tensor* get_or_create(ggml_type type, const std::vector<std::int64_t>& dims, const void* data,
                               std::size_t bytes, const CreateTensor& create);
    // Checks that the build asked for exactly the recorded constants.
    void finish_graph() const;
    // Uploads the constants once; the upload time in milliseconds, 0 when nothing was done.
    double ensure_uploaded();

    const std::string& name() const { return name_; }
    bool uploaded() const { return buffer_ != nullptr; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::uint64_t position() const { return position_; }

private:
    ggml_backend_t backend_;
    std::int32_t threads_;
    std::string name_;
    GraphArena context_;
    BackendBufferPtr buffer_;
    std::vector<Entry> entries_;
    std::uint64_t position_ = 0;
};

namespace detail {

// The descriptor-context size to use: a request above 64 MiB is capped to a quarter of the
// free host memory, never below 64 MiB, with a warning; unknown free memory caps nothing.
std::uint64_t fit_constant_context_bytes(std::uint64_t requested, std::string_view name);
// The same against a given amount of free host memory (0: unknown).
std::uint64_t fit_constant_context_bytes(std::uint64_t requested, std::string_view name, std::uint64_t free_bytes);

}  // namespace detail

}  // namespace engine::core
