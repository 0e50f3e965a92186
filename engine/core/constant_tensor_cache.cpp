/*
 * Records constants on the first graph build and hands back the same tensors on later builds,
 * matching them by position alone. The order is begin_graph, the tensor calls, finish_graph, then
 * ensure_uploaded before the graph is computed or a second one is built. Whether buffer_ exists
 * decides between recording and replaying, and position_ is the cursor that both modes advance.
 * The typed and ranked helpers all lead to get_or_create, which owns that decision.
 */
#include "engine/core/constant_tensor_cache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/ggml_context_room.h"
#include "engine/core/process_memory.h"
#include "engine/debug/logging.h"

namespace engine::core {

namespace {

constexpr std::uint64_t k_uncapped_context_bytes = std::uint64_t{64} << 20;

}  // namespace

ConstantTensorCache::ConstantTensorCache(ggml_backend_t backend, std::int32_t threads, std::string name,
                                         std::uint64_t context_bytes)
    : backend_(backend), threads_(std::max<std::int32_t>(threads, 1)), name_(std::move(name)) {
    // The parameter was moved from in the initialiser list, so messages here must use name_ and
    // not name.
    if (backend_ == nullptr) {
        throw std::runtime_error(name_ + " constant cache backend is not initialized");
    }
    const auto bytes = static_cast<std::size_t>(detail::fit_constant_context_bytes(context_bytes, name_));
    context_ = GraphArena::with_bytes(bytes, name_ + " constant tensor cache");
    if (!context_) {
        throw std::runtime_error("failed to initialize " + name_ + " constant tensor cache");
    }
}

ConstantTensorCache::~ConstantTensorCache() {
    // Entries hold bare pointers to tensors that live in the context, so the context is released
    // last.
    buffer_.reset();
    entries_.clear();
    context_.reset();
}

void ConstantTensorCache::begin_graph() {
    // Only the cursor is rewound; entries stay. Without an upload in between, a second build
    // records again: 3 constants become 6 entries while position_ ends at 3, and finish_graph
    // throws.
    position_ = 0;
}

TensorValue ConstantTensorCache::make_f32(const TensorShape& shape, const std::vector<float>& values) {
    check_tensor_shape(shape);
    const std::size_t bytes = values.size() * sizeof(float);
    // A 2 by 3 shape needs 6 floats, 24 bytes. Checking here reports a short vector before its
    // data is read or a tensor is made.
    if (bytes != static_cast<std::size_t>(shape.num_elements()) * ggml_type_size(GGML_TYPE_F32)) {
        throw std::runtime_error(name_ + " constant tensor cache byte size mismatch");
    }
    return make_tensor(shape, GGML_TYPE_F32, values.data(), bytes);
}

TensorValue ConstantTensorCache::make_tensor(const TensorShape& shape, ggml_type type, const void* data,
                                             std::size_t bytes) {
    check_tensor_shape(shape);
    const auto ne = to_ggml_dims(shape);
    ggml_tensor* tensor = nullptr;
    switch (shape.rank) {
        case 1: tensor = tensor_1d(type, ne[0], data, bytes); break;
        case 2: tensor = tensor_2d(type, ne[0], ne[1], data, bytes); break;
        case 3: tensor = tensor_3d(type, ne[0], ne[1], ne[2], data, bytes); break;
        default: tensor = tensor_4d(type, ne[0], ne[1], ne[2], ne[3], data, bytes); break;
    }
    return wrap_tensor(tensor, shape, type);
}

ggml_tensor* ConstantTensorCache::tensor_1d(ggml_type type, std::int64_t ne0, const void* data, std::size_t bytes) {
    return get_or_create(type, {ne0}, data, bytes,
                         [=](ggml_context* ctx) { return ggml_new_tensor_1d(ctx, type, ne0); });
}

ggml_tensor* ConstantTensorCache::tensor_2d(ggml_type type, std::int64_t ne0, std::int64_t ne1, const void* data,
                                            std::size_t bytes) {
    return get_or_create(type, {ne0, ne1}, data, bytes,
                         [=](ggml_context* ctx) { return ggml_new_tensor_2d(ctx, type, ne0, ne1); });
}

ggml_tensor* ConstantTensorCache::tensor_3d(ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                                            const void* data, std::size_t bytes) {
    return get_or_create(type, {ne0, ne1, ne2}, data, bytes,
                         [=](ggml_context* ctx) { return ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2); });
}

ggml_tensor* ConstantTensorCache::tensor_4d(ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                                            std::int64_t ne3, const void* data, std::size_t bytes) {
    return get_or_create(type, {ne0, ne1, ne2, ne3}, data, bytes,
                         [=](ggml_context* ctx) { return ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3); });
}

// While recording, every call appends an entry, even for data equal to an earlier constant. While
// replaying, create is never called and the entry at the cursor is returned.
ggml_tensor* ConstantTensorCache::get_or_create(ggml_type type, const std::vector<std::int64_t>& dims,
                                                const void* data, std::size_t bytes, const CreateTensor& create) {
    if (!buffer_) {
        // ggml stops the process when its pool is full; a full cache is an allocation failure.
        if (!ggml_context_fits_tensor(context_.get())) {
            throw std::runtime_error("failed to allocate " + name_ + " constant tensor cache");
        }
        ggml_tensor* tensor = create(context_.get());
        if (bytes != ggml_nbytes(tensor)) {
            throw std::runtime_error(name_ + " constant tensor cache byte size mismatch");
        }
        const auto* first = static_cast<const std::uint8_t*>(data);
        // The bytes are copied because the upload happens later; the caller's data need only live
        // until this call returns.
        entries_.push_back({type, dims, tensor, bytes, std::vector<std::uint8_t>(first, first + bytes)});
        ++position_;
        return tensor;
    }
    if (position_ >= entries_.size()) {
        throw std::runtime_error(name_ + " constant tensor cache saw a new tensor after upload");
    }
    // The cursor moves before the comparison, so a mismatch also uses up the entry. With a {4} and
    // then a {2, 3} recorded, asking for {2, 3} first fails on dims. Two constants of equal type
    // and dims asked for in swapped order are not noticed, because contents are not compared.
    const Entry& recorded = entries_[position_++];
    if (recorded.type != type || recorded.dims != dims || recorded.bytes != bytes) {
        throw std::runtime_error(name_ + " constant tensor cache tensor sequence mismatch");
    }
    return recorded.tensor;
}

void ConstantTensorCache::finish_graph() const {
    // Catches a replay that asks for too few constants, such as 2 of 3 recorded; one too many
    // already throws in get_or_create.
    if (position_ != entries_.size()) {
        throw std::runtime_error(name_ + " constant tensor cache graph used a different tensor sequence");
    }
}

double ConstantTensorCache::ensure_uploaded() {
    // With no entries the buffer stays null, so the cache remains in recording mode and a later
    // build can still add constants.
    if (buffer_ || entries_.empty()) {
        return 0.0;
    }
    set_backend_threads(backend_, threads_);
    // One call allocates every tensor of the context. On failure buffer_ stays null and the
    // entries keep their host bytes.
    buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_));
    if (!buffer_) {
        throw std::runtime_error("failed to allocate " + name_ + " constant tensor cache");
    }
    ggml_backend_buffer_set_usage(buffer_.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const auto start = std::chrono::steady_clock::now();
    for (const Entry& entry : entries_) {
        ggml_backend_tensor_set(entry.tensor, entry.host_bytes.data(), 0, entry.bytes);
    }
    const auto end = std::chrono::steady_clock::now();

    for (Entry& entry : entries_) {
        // Swapping with an empty temporary gives the memory back, which clear() need not do. The
        // separate bytes field survives for the comparison on replay.
        std::vector<std::uint8_t>().swap(entry.host_bytes);
    }
    // Covers the copy loop alone, without the allocation: 2,500,000 ns is returned as 2.5.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
}

namespace detail {

std::uint64_t fit_constant_context_bytes(std::uint64_t requested, std::string_view name) {
    return fit_constant_context_bytes(requested, name, available_host_memory_bytes());
}

std::uint64_t fit_constant_context_bytes(std::uint64_t requested, std::string_view name, std::uint64_t free_bytes) {
    // Dividing the free memory, rather than multiplying the request by 4, cannot overflow. For a
    // request of 1024 MiB, 8192 MiB free leaves it unchanged, 2048 MiB free gives 512 MiB, and 100
    // MiB free gives the floor of 64 MiB instead of 25.
    if (free_bytes == 0 || free_bytes / 4 >= requested || requested <= k_uncapped_context_bytes) {
        return requested;
    }
    const std::uint64_t result = std::max(free_bytes / 4, k_uncapped_context_bytes);
    debug::log_message(debug::LogLevel::warning, "constant_cache",
                       std::string(name) + " descriptor context " + std::to_string(requested >> 20) +
                           " MiB exceeds the memory budget; using " + std::to_string(result >> 20) +
                           " MiB (host has " + std::to_string(free_bytes >> 20) + " MiB free)");
    return result;
}

}  // namespace detail

}  // namespace engine::core
