/*
 * Copies numbers between host memory and ggml tensors, converting 16-bit floats on the way. Typed
 * uploads check the recorded type, then the count against the logical shape, then the pointer, and
 * write one unbroken run of bytes, so they expect a contiguous tensor. Typed downloads meet in one
 * template that packs strided views into dense order, after which F16 and BF16 are widened to
 * float. The vector-returning reads wrap the _into forms, and the write_tensor_float and
 * read_tensor_float families pick the format at run time.
 */
#include "engine/core/tensor_transfer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace engine::core {

namespace {

// Accepts null because the count check, which puts this name in its message, runs before the
// pointer check.
std::string name_of(const ggml_tensor* tensor) {
    return tensor != nullptr ? std::string(ggml_get_name(tensor)) : std::string("<null>");
}

// Looks at the type stored in the value, not at the tensor's own, so it can run before the pointer
// has been checked.
void require_recorded_type(const TensorValue& value, ggml_type type, const char* message) {
    if (value.type != type) {
        throw std::runtime_error(message);
    }
}

// "<function> value count does not match tensor shape for tensor 'x': expected 6, got 5".
void require_float_count(const TensorValue& value, std::size_t count, const char* function) {
    // num_elements throws by itself for a negative dimension or an overflowing product, so the
    // cast to unsigned sees no negative number.
    const auto expected = static_cast<std::uint64_t>(value.shape.num_elements());
    if (count != expected) {
        throw std::runtime_error(std::string(function) + " value count does not match tensor shape for tensor '" +
                                 name_of(value.tensor) + "': expected " + std::to_string(expected) + ", got " +
                                 std::to_string(count));
    }
}

// Callers never pass a value without tensor; refuse one rather than hand ggml a null.
void require_tensor(const TensorValue& value, const char* function) {
    if (value.tensor == nullptr) {
        throw std::runtime_error(std::string(function) + " requires non-null tensor");
    }
}

void require_tensor(const ggml_tensor* tensor, const char* function) {
    if (tensor == nullptr) {
        throw std::runtime_error(std::string(function) + " requires non-null tensor");
    }
}

// Row conversions go through a fixed stack chunk so large uploads need no heap buffer.
constexpr std::size_t k_conversion_chunk = 4096;

// Half is the 16-bit element type; convert takes a source, a destination and an element count. For
// 10000 values the loop runs three times, with 4096, 4096 and 1808 elements, and the last upload
// starts at byte 16384. A count of 0 uploads nothing.
template <typename Half, typename Convert>
void write_converted(const TensorValue& value, const float* values, std::size_t count, Convert convert) {
    std::array<Half, k_conversion_chunk> chunk;
    for (std::size_t done = 0; done < count; done += k_conversion_chunk) {
        const std::size_t n = std::min(k_conversion_chunk, count - done);
        convert(values + done, chunk.data(), static_cast<std::int64_t>(n));
        // The next turn overwrites chunk, so this depends on ggml_backend_tensor_set having taken
        // the bytes by the time it returns; an asynchronous upload could not share the buffer this
        // way.
        ggml_backend_tensor_set(value.tensor, chunk.data(), done * sizeof(Half), n * sizeof(Half));
    }
}

// Copies the elements of a tensor of the required type into out, dense and in logical
// row-major order.
template <typename T>
void read_tensor_typed_into(const ggml_tensor* tensor, ggml_type required, std::vector<T>& out) {
    require_tensor(tensor, "read_tensor_typed");
    if (tensor->type != required) {
        throw std::runtime_error("read_tensor_typed type mismatch");
    }
    const auto count = static_cast<std::size_t>(ggml_nelements(tensor));
    out.resize(count);
    const std::size_t nbytes = ggml_nbytes(tensor);
    // Packed memory with elements exactly as wide as T already has the wanted order, so one
    // transfer straight into out is enough.
    if (ggml_is_contiguous(tensor) && tensor->nb[0] == sizeof(T)) {
        if (nbytes > 0) {
            ggml_backend_tensor_get(tensor, out.data(), 0, nbytes);
        }
        return;
    }
    // A strided view is fetched whole, gaps included, in a single transfer and sorted out on the
    // host, which avoids a back-end call per row. ggml_nbytes reaches from the first element to
    // the end of the last one, so the offsets computed below stay inside raw.
    std::vector<std::uint8_t> raw(nbytes);
    if (nbytes > 0) {
        ggml_backend_tensor_get(tensor, raw.data(), 0, nbytes);
    }
    const std::int64_t* ne = tensor->ne;
    const std::size_t* nb = tensor->nb;
    // Rows can be dense while lying apart from each other, as in a view of the first columns of a
    // wider matrix; such rows are copied whole. In a transposed view the neighbours within a row
    // are apart too, so it goes element by element.
    const bool rows_dense = nb[0] == sizeof(T);
    T* dst = out.data();
    for (std::int64_t i3 = 0; i3 < ne[3]; ++i3) {
        for (std::int64_t i2 = 0; i2 < ne[2]; ++i2) {
            for (std::int64_t i1 = 0; i1 < ne[1]; ++i1) {
                // Take a transposed 4-byte view with ne {2, 3, 1, 1}, nb[0] = 12 and nb[1] = 4. It
                // spans 4 + 12 + 8 = 24 bytes, and its row i1 = 1 starts at byte 4 with elements
                // at bytes 4 and 16. Walking i0 fastest and i3 slowest yields logical row-major
                // order, because ggml's dimension 0 is the innermost logical one.
                const std::uint8_t* row = raw.data() + i1 * nb[1] + i2 * nb[2] + i3 * nb[3];
                if (rows_dense) {
                    std::memcpy(dst, row, static_cast<std::size_t>(ne[0]) * sizeof(T));
                    dst += ne[0];
                    continue;
                }
                for (std::int64_t i0 = 0; i0 < ne[0]; ++i0) {
                    // memcpy lifts a T out of the byte buffer without a pointer cast that would
                    // break the aliasing rules.
                    std::memcpy(dst++, row + i0 * nb[0], sizeof(T));
                }
            }
        }
    }
}

// The plain download forms: a new vector filled by the matching _into form.
template <typename T>
std::vector<T> read_new(void (*read_into)(const ggml_tensor*, std::vector<T>&), const ggml_tensor* tensor) {
    std::vector<T> out;
    read_into(tensor, out);
    return out;
}

// Reads the 16-bit elements densely, then widens them in one call. A wrong type or a null tensor
// throws before out is resized, so the caller's vector keeps its contents then. The temporary is
// allocated on each call, so reusing out spares only the float buffer.
template <typename Half, typename Convert>
void read_converted_into(const ggml_tensor* tensor, ggml_type required, std::vector<float>& out, Convert convert) {
    std::vector<Half> halves;
    read_tensor_typed_into(tensor, required, halves);
    out.resize(halves.size());
    convert(halves.data(), out.data(), static_cast<std::int64_t>(halves.size()));
}

}  // namespace

void write_tensor_f32(const TensorValue& value, const float* values, std::size_t count) {
    require_recorded_type(value, GGML_TYPE_F32, "write_tensor_f32 requires GGML_TYPE_F32 tensor");
    require_float_count(value, count, "write_tensor_f32");
    require_tensor(value, "write_tensor_f32");
    ggml_backend_tensor_set(value.tensor, values, 0, count * sizeof(float));
}

void write_tensor_f32(const TensorValue& value, const std::vector<float>& values) {
    write_tensor_f32(value, values.data(), values.size());
}

void write_tensor_f32_slice(const TensorValue& value, std::size_t offset, const float* values, std::size_t count) {
    require_recorded_type(value, GGML_TYPE_F32, "write_tensor_f32_slice requires GGML_TYPE_F32 tensor");
    const auto elements = static_cast<std::size_t>(value.shape.num_elements());
    // The subtraction runs only once offset is known not to exceed elements, so it cannot wrap,
    // whereas offset + count could. With 6 elements, offset 4 admits a count of up to 2, and
    // offset 6 only a count of 0.
    if (offset > elements || count > elements - offset) {
        throw std::runtime_error("write_tensor_f32_slice range exceeds tensor shape");
    }
    require_tensor(value, "write_tensor_f32_slice");
    // An empty slice still goes through the checks above but sends nothing, so values may then be
    // null.
    if (count > 0) {
        ggml_backend_tensor_set(value.tensor, values, offset * sizeof(float), count * sizeof(float));
    }
}

void write_tensor_f16(const TensorValue& value, const float* values, std::size_t count) {
    require_recorded_type(value, GGML_TYPE_F16, "write_tensor_f16 requires GGML_TYPE_F16 tensor");
    require_float_count(value, count, "write_tensor_f16");
    require_tensor(value, "write_tensor_f16");
    // The CPU back end's conversion: the same rounding, with the machine's SIMD.
    write_converted<ggml_fp16_t>(value, values, count, ggml_cpu_fp32_to_fp16);
}

void write_tensor_f16(const TensorValue& value, const std::vector<float>& values) {
    write_tensor_f16(value, values.data(), values.size());
}

void write_tensor_bf16(const TensorValue& value, const float* values, std::size_t count) {
    require_recorded_type(value, GGML_TYPE_BF16, "write_tensor_bf16 requires GGML_TYPE_BF16 tensor");
    require_float_count(value, count, "write_tensor_bf16");
    require_tensor(value, "write_tensor_bf16");
    // The reference conversion: the same rounding on every machine, subnormals included.
    write_converted<ggml_bf16_t>(value, values, count, ggml_fp32_to_bf16_row_ref);
}

void write_tensor_bf16(const TensorValue& value, const std::vector<float>& values) {
    write_tensor_bf16(value, values.data(), values.size());
}

// Dispatches on the recorded type, so the chosen function's own type check holds by construction;
// the count and pointer checks are left to it.
void write_tensor_float(const TensorValue& value, const float* values, std::size_t count) {
    switch (value.type) {
        case GGML_TYPE_BF16: write_tensor_bf16(value, values, count); return;
        case GGML_TYPE_F16: write_tensor_f16(value, values, count); return;
        case GGML_TYPE_F32: write_tensor_f32(value, values, count); return;
        default: throw std::runtime_error("write_tensor_float supports only f32/f16/bf16 tensors");
    }
}

void write_tensor_float(const TensorValue& value, const std::vector<float>& values) {
    write_tensor_float(value, values.data(), values.size());
}

void write_tensor_i32(const TensorValue& value, const std::int32_t* values, std::size_t count) {
    require_recorded_type(value, GGML_TYPE_I32, "write_tensor_i32 requires GGML_TYPE_I32 tensor");
    // A shape with a negative dimension or an overflowing product fails inside num_elements, with
    // that function's message instead of this one.
    if (count != static_cast<std::uint64_t>(value.shape.num_elements())) {
        throw std::runtime_error("write_tensor_i32 value count does not match tensor shape");
    }
    require_tensor(value, "write_tensor_i32");
    ggml_backend_tensor_set(value.tensor, values, 0, count * sizeof(std::int32_t));
}

void write_tensor_i32(const TensorValue& value, const std::vector<std::int32_t>& values) {
    write_tensor_i32(value, values.data(), values.size());
}

// Goes by the tensor's real byte size and ignores the recorded type and shape, which is why the
// pointer is checked first here.
void write_tensor_bytes(const TensorValue& value, const std::vector<std::uint8_t>& bytes) {
    require_tensor(value, "write_tensor_bytes");
    const std::size_t expected = ggml_nbytes(value.tensor);
    if (bytes.size() != expected) {
        throw std::runtime_error("write_tensor_bytes byte count does not match tensor '" + name_of(value.tensor) +
                                 "': expected " + std::to_string(expected) + ", got " + std::to_string(bytes.size()));
    }
    if (expected > 0) {
        ggml_backend_tensor_set(value.tensor, bytes.data(), 0, expected);
    }
}

void read_tensor_f32_into(const ggml_tensor* tensor, std::vector<float>& out) {
    read_tensor_typed_into(tensor, GGML_TYPE_F32, out);
}

std::vector<float> read_tensor_f32(const ggml_tensor* tensor) {
    return read_new(read_tensor_f32_into, tensor);
}

void read_tensor_f16_into(const ggml_tensor* tensor, std::vector<float>& out) {
    // The F16 and BF16 reads differ only in element type, required tensor type and row converter;
    // validation and the handling of strides are shared.
    read_converted_into<ggml_fp16_t>(tensor, GGML_TYPE_F16, out, ggml_cpu_fp16_to_fp32);
}

std::vector<float> read_tensor_f16(const ggml_tensor* tensor) {
    return read_new(read_tensor_f16_into, tensor);
}

void read_tensor_bf16_into(const ggml_tensor* tensor, std::vector<float>& out) {
    read_converted_into<ggml_bf16_t>(tensor, GGML_TYPE_BF16, out, ggml_bf16_to_fp32_row);
}

std::vector<float> read_tensor_bf16(const ggml_tensor* tensor) {
    return read_new(read_tensor_bf16_into, tensor);
}

void read_tensor_float_into(const ggml_tensor* tensor, std::vector<float>& out) {
    // Needed before the switch reads the type. The function chosen checks again, since it can also
    // be called directly.
    require_tensor(tensor, "read_tensor_float");
    switch (tensor->type) {
        case GGML_TYPE_F32: read_tensor_f32_into(tensor, out); return;
        case GGML_TYPE_F16: read_tensor_f16_into(tensor, out); return;
        case GGML_TYPE_BF16: read_tensor_bf16_into(tensor, out); return;
        default: throw std::runtime_error("read_tensor_float supports only f32/f16/bf16 tensors");
    }
}

std::vector<float> read_tensor_float(const ggml_tensor* tensor) {
    return read_new(read_tensor_float_into, tensor);
}

void read_tensor_i32_into(const ggml_tensor* tensor, std::vector<std::int32_t>& out) {
    read_tensor_typed_into(tensor, GGML_TYPE_I32, out);
}

std::vector<std::int32_t> read_tensor_i32(const ggml_tensor* tensor) {
    return read_new(read_tensor_i32_into, tensor);
}

void read_tensor_bytes_into(const ggml_tensor* tensor, std::vector<std::uint8_t>& out) {
    require_tensor(tensor, "read_tensor_bytes");
    // These are the bytes as they lie in memory: for a strided view they include the gaps and keep
    // the storage order, unlike the typed reads, which pack the elements.
    out.resize(ggml_nbytes(tensor));
    if (!out.empty()) {
        ggml_backend_tensor_get(tensor, out.data(), 0, out.size());
    }
}

std::vector<std::uint8_t> read_tensor_bytes(const ggml_tensor* tensor) {
    return read_new(read_tensor_bytes_into, tensor);
}

void round_f32_to_bf16_in_place(std::vector<float>& values) {
    round_f32_to_bf16_in_place(values.data(), values.size());
}

void round_f32_to_bf16_in_place(float* values, std::size_t count) {
    std::array<ggml_bf16_t, k_conversion_chunk> chunk;
    for (std::size_t done = 0; done < count; done += k_conversion_chunk) {
        const std::size_t n = std::min(k_conversion_chunk, count - done);
        ggml_fp32_to_bf16_row_ref(values + done, chunk.data(), static_cast<std::int64_t>(n));
        ggml_bf16_to_fp32_row(chunk.data(), values + done, static_cast<std::int64_t>(n));
    }
}

}  // namespace engine::core
