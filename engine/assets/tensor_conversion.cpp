/*
 * Converts tensor data between stored types and floats, and writes it into backend tensors. Public
 * calls first check byte counts and shapes, then plan a conversion and run it in chunks over the
 * worker threads, or copy the bytes unchanged when the types agree. Output goes directly into host
 * memory where the tensor allows it, and otherwise through a staging buffer and the backend's own
 * setter. Sources may be plain memory or a file blob; for an unchecked blob each worker tries to
 * read its own piece from the file and falls back to the mapping.
 */
#include "engine/assets/tensor_conversion.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/core/worker_threads.h"
#include "engine/core/backend.h"
#include "engine/io/binary_blob.h"
#include "ggml-backend.h"
#include "ggml-cpu-ext-types.h"
#include "ggml-cpu.h"
#include "ggml-ext-types.h"

namespace engine::assets {

namespace {

// Values per conversion chunk: big enough to amortise a thread hand-off, small enough
// that each worker's float scratch stays around 1 MiB.
constexpr std::int64_t k_chunk_values = std::int64_t{1} << 18;
// Host copies are split into pieces of one huge page, so several cores fault pages in at
// once and a worker the system holds back delays little of the copy.
constexpr std::size_t k_copy_piece_bytes = std::size_t{2} << 20;
// ROCm device uploads go through a staging buffer of at most this size.
constexpr std::size_t k_hip_staging_bytes = std::size_t{64} << 20;

// Callers put the separator at the end of the message, since the name is appended directly.
[[noreturn]] void fail(std::string_view message, std::string_view name) {
    throw std::runtime_error(std::string(message) + std::string(name));
}

// These types store one value per block, so a run of them can be cut at any value and not just at
// row ends.
bool is_float_type(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

// Tensor data in a file can begin at any byte, and reading or writing floats through a misaligned
// pointer is undefined. Conversions that fail this test go through a scratch buffer.
bool is_float_aligned(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % alignof(float) == 0;
}

// The row layout a conversion walks. Float-to-float conversions ignore rows and run over
// flat value ranges; a quantised side needs whole rows.
struct Conversion {
    ggml_type from = GGML_TYPE_F32;
    ggml_type to = GGML_TYPE_F32;
    std::size_t values = 0;
    // Smallest unit that may not be split between chunks: 1 value for float-to-float, the last
    // dimension as soon as one side is not a float type.
    std::int64_t row_length = 1;
    // Size promised by the checks; run_conversion compares it with what the workers really wrote.
    std::size_t output_bytes = 0;
};

// Checks of decoding `count` stored bytes of `type` laid out as `shape`; returns the value count.
std::size_t checked_decoded_count(std::string_view name, std::size_t count, ggml_type type,
                                  const core::TensorShape& shape) {
    const auto n = static_cast<std::size_t>(shape.num_elements());
    switch (type) {
        case GGML_TYPE_F32:
            if (count != tensor_byte_size(shape, type)) {
                fail("invalid F32 tensor byte size: ", name);
            }
            return n;
        case GGML_TYPE_F16:
            if (count != tensor_byte_size(shape, type)) {
                fail("invalid F16 tensor byte size: ", name);
            }
            return n;
        case GGML_TYPE_BF16:
            if (count != tensor_byte_size(shape, type)) {
                fail("invalid BF16 tensor byte size: ", name);
            }
            return n;
        default:
            break;
    }
    // The range test must come first because the type indexes ggml's traits table. Types without a
    // to_float function, such as the integer ones, end here, before tensor_byte_size divides by
    // their block size.
    if (type >= GGML_TYPE_COUNT || ggml_get_type_traits(type)->to_float == nullptr) {
        fail("tensor type is not readable as F32 data: ", name);
    }
    if (shape.rank < 2) {
        fail("quantized tensor must have rank >= 2: ", name);
    }
    if (count != tensor_byte_size(shape, type)) {
        fail("quantized tensor byte size mismatch: ", name);
    }
    return n;
}

// Checks of encoding `values` floats laid out as `shape` into `type`; returns the byte count.
std::size_t checked_encoded_size(std::string_view name, std::size_t values, const core::TensorShape& shape,
                                 ggml_type type) {
    // For float targets only the value count matters and the shape is not consulted. The quantised
    // path below needs the shape, because it encodes row by row.
    switch (type) {
        case GGML_TYPE_F32: return values * sizeof(float);
        case GGML_TYPE_F16: return values * sizeof(ggml_fp16_t);
        case GGML_TYPE_BF16: return values * sizeof(ggml_bf16_t);
        default: break;
    }
    // Types with one in-band scale per tensor cannot be quantised row chunk by row chunk.
    if (type >= GGML_TYPE_COUNT || !ggml_is_quantized(type) || ggml_type_extra_bytes(type) != 0) {
        throw std::runtime_error("tensor quantization target is not a quantized ggml type");
    }
    // encode_values passes no importance matrix to the quantiser, so types that cannot do without
    // one are refused up front.
    if (ggml_quantize_requires_imatrix(type)) {
        fail("tensor quantization target requires an importance matrix: ", name);
    }
    if (shape.rank < 2) {
        fail("quantized tensor must have rank >= 2: ", name);
    }
    const std::int64_t row_length = shape.last_dim();
    // Blocks never span two rows. For Q8_0, with 32 values per block, a row of 64 passes and a row
    // of 70 is refused.
    if (row_length % ggml_blck_size(type) != 0) {
        fail("quantized tensor row size is not divisible by block size: ", name);
    }
    const std::int64_t rows = shape.prefix_elements();
    // The row and length signs are tested before the product is cast to an unsigned type. For
    // shape 10 x 64 exactly 640 floats are required, and as Q8_0 they take 10 * 68 = 680 bytes.
    if (rows <= 0 || row_length <= 0 || static_cast<std::size_t>(rows * row_length) != values) {
        fail("quantized tensor shape does not match F32 value count: ", name);
    }
    return static_cast<std::size_t>(rows) * ggml_row_size(type, row_length);
}

// Does no checks of its own: values and output_bytes must come from the checked_* functions, or be
// derived from their results.
Conversion plan_conversion(ggml_type from, ggml_type to, std::size_t values, const core::TensorShape& shape,
                           std::size_t output_bytes) {
    Conversion conversion{from, to, values, 1, output_bytes};
    if (!is_float_type(from) || !is_float_type(to)) {
        conversion.row_length = shape.last_dim();
    }
    return conversion;
}

// The CPU back end's SIMD conversions fall back to lookup tables that ggml_cpu_init fills.
void ensure_cpu_conversion_tables() {
    // A function-local static is initialised exactly once even when several threads arrive
    // together; later calls only test that it is done.
    static const bool ready = [] {
        ggml_cpu_init();
        return true;
    }();
    (void)ready;
}

// For quantised types count must be a whole number of rows, since the division below drops a
// remainder. The float cases ignore row_length. The caller must have run
// ensure_cpu_conversion_tables.
void decode_values(const std::uint8_t* source, ggml_type type, float* out, std::size_t count, std::int64_t row_length) {
    switch (type) {
        case GGML_TYPE_F32: std::memcpy(out, source, count * sizeof(float)); return;
        case GGML_TYPE_F16:
            ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(source), out, static_cast<std::int64_t>(count));
            return;
        case GGML_TYPE_BF16:
            ggml_cpu_bf16_to_fp32(reinterpret_cast<const ggml_bf16_t*>(source), out, static_cast<std::int64_t>(count));
            return;
        default: break;
    }
    const ggml_to_float_t to_float = ggml_get_type_traits(type)->to_float;
    const std::size_t row_bytes = ggml_row_size(type, row_length);
    const std::size_t rows = count / static_cast<std::size_t>(row_length);
    for (std::size_t row = 0; row < rows; ++row) {
        // Each row starts at its own byte offset: with Q8_0 and 64 values per row, row 3 is read
        // from byte 204 and written from float 192.
        to_float(source + row * row_bytes, out + row * static_cast<std::size_t>(row_length), row_length);
    }
}

// Returns the bytes written.
std::size_t encode_values(const float* values, ggml_type type, std::uint8_t* out, std::size_t count,
                          std::int64_t row_length) {
    switch (type) {
        case GGML_TYPE_F32: std::memcpy(out, values, count * sizeof(float)); return count * sizeof(float);
        case GGML_TYPE_F16:
            ggml_cpu_fp32_to_fp16(values, reinterpret_cast<ggml_fp16_t*>(out), static_cast<std::int64_t>(count));
            return count * sizeof(ggml_fp16_t);
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row(values, reinterpret_cast<ggml_bf16_t*>(out), static_cast<std::int64_t>(count));
            return count * sizeof(ggml_bf16_t);
        default: break;
    }
    const auto rows = static_cast<std::int64_t>(count) / row_length;
    if (type == GGML_TYPE_Q8_0) {
        // the same bytes as the library's quantiser, several times faster
        ggml_quantize_row_q8_0_ref_fast(values, out, static_cast<std::int64_t>(count));
        return static_cast<std::size_t>(rows) * ggml_row_size(type, row_length);
    }
    // The start index is 0 because out and values already point at this chunk. The return value is
    // the byte count that run_conversion adds up.
    return ggml_quantize_chunk(type, values, out, 0, rows, row_length, nullptr);
}

// Where stored bytes come from: `source` in memory, or, when `file` is set, the same bytes at
// `file_offset` of the file behind that mapped blob, read piece by piece into each worker's own
// buffer (reading maps no pages of the file; copying out of the mapping faults each one in).
struct StoredBytes {
    // Must be valid even when `file` is set, as it is the fallback when reading the file fails.
    const std::uint8_t* source = nullptr;
    const io::BinaryBlob* file = nullptr;
    std::size_t file_offset = 0;
};

// Converts every value of `stored` into `out`, which holds conversion.output_bytes.
void run_conversion(const Conversion& conversion, StoredBytes stored, std::uint8_t* out, std::string_view name) {
    // Done on the calling thread before any chunk starts, so the workers only read the shared
    // tables.
    ensure_cpu_conversion_tables();
    if (!is_float_type(conversion.to)) {
        ggml_quantize_init(conversion.to);  // once, before the workers share its tables
    }
    const auto unit = static_cast<std::size_t>(conversion.row_length);
    const std::size_t units = conversion.values / unit;
    // Rows of 4096 values give 64 rows per chunk. A row longer than 262144 values would give 0, so
    // the maximum makes it one row per chunk.
    const std::size_t units_per_chunk = std::max<std::size_t>(1, static_cast<std::size_t>(k_chunk_values) / unit);
    // Rounds up, leaving the last chunk short: 600000 F16 values make 3 chunks, of 262144, 262144
    // and 75712 values.
    const std::size_t chunks = (units + units_per_chunk - 1) / units_per_chunk;
    std::atomic<std::size_t> written{0};

    core::run_parallel_chunks(chunks, [&](std::size_t chunk) {
        // A chunk starts on a row boundary, so its input and output offsets follow from `first`
        // alone and no two workers write the same bytes. With Q8_0 rows of 4096 decoded to F32,
        // chunk 1 reads from byte 64 * 4352 = 278528 and writes from byte 1048576.
        const std::size_t first = chunk * units_per_chunk * unit;
        const std::size_t count = std::min(units_per_chunk * unit, conversion.values - first);
        const std::size_t in_offset = ggml_row_size(conversion.from, static_cast<std::int64_t>(first));
        const std::size_t in_bytes = ggml_row_size(conversion.from, static_cast<std::int64_t>(count));
        const std::uint8_t* in = stored.source + in_offset;
        std::uint8_t* dst = out + ggml_row_size(conversion.to, static_cast<std::int64_t>(first));
        // One buffer per worker thread, kept between chunks so that its allocation is reused.
        thread_local std::vector<std::uint8_t> read_buffer;
        if (stored.file != nullptr && conversion.from == conversion.to &&
            stored.file->read_range(stored.file_offset + in_offset, dst, in_bytes)) {
            // Same type on both sides: the file's bytes are the output.
            written.fetch_add(in_bytes, std::memory_order_relaxed);
            return;
        }
        if (stored.file != nullptr) {
            // Also reached when the direct read above failed; whatever that read left in dst is
            // overwritten by the conversion below.
            read_buffer.resize(in_bytes);
            if (stored.file->read_range(stored.file_offset + in_offset, read_buffer.data(), in_bytes)) {
                in = read_buffer.data();
            } else {
                // The read failed, so `in` still points into the mapping and the chunk is taken
                // from there.
                io::populate_pages(in, in_bytes);
            }
        } else {
            io::populate_pages(in, in_bytes);
        }
        std::size_t bytes = 0;
        // Picks the route with the fewest copies. F32 to F32 is a memcpy, which has no alignment
        // demands; the next two branches use the input or the output itself as the float array and
        // so need it aligned.
        if (conversion.from == GGML_TYPE_F32 && conversion.to == GGML_TYPE_F32) {
            std::memcpy(dst, in, count * sizeof(float));
            bytes = count * sizeof(float);
        } else if (conversion.from == GGML_TYPE_F32 && is_float_aligned(in)) {
            bytes = encode_values(reinterpret_cast<const float*>(in), conversion.to, dst, count, conversion.row_length);
        } else if (conversion.to == GGML_TYPE_F32 && is_float_aligned(dst)) {
            decode_values(in, conversion.from, reinterpret_cast<float*>(dst), count, conversion.row_length);
            bytes = count * sizeof(float);
        } else {
            // Reached when neither side is a usable float array, for example F16 to Q8_0, or F32
            // input at an odd file offset. The values are decoded into a per-thread scratch buffer
            // and encoded from there.
            thread_local std::vector<float> scratch;
            scratch.resize(count);
            decode_values(in, conversion.from, scratch.data(), count, conversion.row_length);
            bytes = encode_values(scratch.data(), conversion.to, dst, count, conversion.row_length);
        }
        // Relaxed order is enough, as only the final sum is used and no other data is published
        // through it.
        written.fetch_add(bytes, std::memory_order_relaxed);
    });

    // Catches a quantiser that wrote a different amount than planned. The output has already been
    // written by then, so after this exception its contents must not be used.
    if (written.load() != conversion.output_bytes) {
        fail("quantized tensor byte size mismatch: ", name);
    }
}

// A view has no storage of its own; the buffer that matters is the one of the tensor it looks
// into.
ggml_backend_buffer_t buffer_of(const ggml_tensor* tensor) {
    return tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
}

// Host memory that can be written directly, as ggml's own host buffers do in set_tensor.
std::uint8_t* host_destination(const ggml_tensor* tensor) {
    ggml_backend_buffer_t buffer = buffer_of(tensor);
    // Stored bytes form one contiguous run, so a tensor with gaps between rows cannot be filled by
    // a flat copy. A null result sends the caller to ggml_backend_tensor_set instead.
    if (buffer == nullptr || tensor->data == nullptr || !ggml_backend_buffer_is_host(buffer) ||
        !ggml_is_contiguous(tensor)) {
        return nullptr;
    }
    return static_cast<std::uint8_t*>(tensor->data);
}

void check_destination(const ggml_tensor* tensor, std::size_t count, std::string_view name) {
    if (tensor == nullptr) {
        fail("cannot upload to a null backend tensor: ", name);
    }
    // Must match exactly: a short write would leave part of the tensor unset, a long one would run
    // past its end.
    if (count != ggml_nbytes(tensor)) {
        fail("backend tensor byte size mismatch for ", name);
    }
}

// Copies `count` bytes in pieces spread over the workers; a piece is read from the file behind
// `file` (at `file_offset` + its offset) where that works, else copied from `source`.
void copy_in_pieces(std::uint8_t* destination, const std::uint8_t* source, std::size_t count,
                    const io::BinaryBlob* file = nullptr, std::size_t file_offset = 0) {
    // Rounds up: 5 MiB gives three pieces, the last of 1 MiB, and a count of 0 gives none.
    const std::size_t pieces = (count + k_copy_piece_bytes - 1) / k_copy_piece_bytes;
    core::run_parallel_chunks(pieces, [&](std::size_t piece) {
        const std::size_t offset = piece * k_copy_piece_bytes;
        const std::size_t size = std::min(k_copy_piece_bytes, count - offset);
        // Reads straight into the destination, without an intermediate buffer. If it fails, the
        // memcpy below rewrites the whole piece.
        if (file != nullptr && file->read_range(file_offset + offset, destination + offset, size)) {
            return;
        }
        io::populate_pages(source + offset, size);
        std::memcpy(destination + offset, source + offset, size);
    });
}

// Expects check_destination to have passed, since it writes `count` bytes without comparing them
// with the tensor's size.
void write_checked_bytes(ggml_tensor* tensor, const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (std::uint8_t* host = host_destination(tensor); host != nullptr) {
        copy_in_pieces(host, bytes, count);
        return;
    }
    ggml_backend_buffer_t buffer = buffer_of(tensor);
    if (buffer != nullptr && !ggml_backend_buffer_is_host(buffer) && core::is_hip_buffer(buffer)) {
        // Large single writes to ROCm devices from mapped files have failed; staged pieces do not.
        std::vector<std::uint8_t> staging(std::min(count, k_hip_staging_bytes));
        for (std::size_t offset = 0; offset < count; offset += staging.size()) {
            // For 150 MiB the pieces are 64, 64 and 22 MiB.
            const std::size_t piece = std::min(staging.size(), count - offset);
            std::memcpy(staging.data(), bytes + offset, piece);
            // This call is synchronous, so the staging buffer can be refilled as soon as it
            // returns.
            ggml_backend_tensor_set(tensor, staging.data(), offset, piece);
        }
        return;
    }
    ggml_backend_tensor_set(tensor, bytes, 0, count);
}

// Encodes `values` decoded values of `stored_type` as `type` into the tensor: directly into
// host memory, else through one staging copy.
void write_converted(ggml_tensor* tensor, std::string_view name, StoredBytes stored, std::size_t values,
                     ggml_type stored_type, const core::TensorShape& shape, ggml_type type) {
    // Both checks come before the first write, so a wrong shape or size leaves the tensor
    // untouched.
    const std::size_t size = checked_encoded_size(name, values, shape, type);
    check_destination(tensor, size, name);
    const Conversion conversion = plan_conversion(stored_type, type, values, shape, size);
    if (std::uint8_t* host = host_destination(tensor); host != nullptr) {
        run_conversion(conversion, stored, host, name);
        return;
    }
    // Holds the complete encoded tensor, so a device upload temporarily needs that much extra host
    // memory.
    std::vector<std::uint8_t> staging(size);
    run_conversion(conversion, stored, staging.data(), name);
    write_checked_bytes(tensor, staging.data(), size);
}

}  // namespace

std::size_t tensor_byte_size(const core::TensorShape& shape, ggml_type type) {
    // ggml_row_size's own arithmetic, checked: shapes come from files, and a wrapped size
    // would match a short data range.
    std::size_t row_bytes = 0;
    std::size_t bytes = 0;
    // The row is multiplied out before dividing by the block size, and the second product is
    // formed only if the first did not overflow. Q8_0 with shape 10 x 64: 34 * 64 = 2176, / 32 =
    // 68 bytes per row, * 10 = 680.
    if (__builtin_mul_overflow(ggml_type_size(type), static_cast<std::size_t>(shape.last_dim()), &row_bytes) ||
        __builtin_mul_overflow(static_cast<std::size_t>(shape.prefix_elements()),
                               row_bytes / static_cast<std::size_t>(ggml_blck_size(type)), &bytes)) {
        throw std::runtime_error("tensor byte size overflows");
    }
    return bytes;
}

core::TensorShape shape_from_dims(std::span<const std::int64_t> dims) {
    // Four is the most dimensions a ggml tensor has. Scalars must be passed as {1}.
    if (dims.empty() || dims.size() > 4) {
        throw std::runtime_error("tensor rank must be between 1 and 4");
    }
    return core::TensorShape::from_dims(dims);
}

void validate_expected_shape(std::string_view name, const std::vector<std::int64_t>& stored,
                             const std::vector<std::int64_t>& expected) {
    // Rank counts too: {1, 8} and {8} are different shapes here, although they hold the same
    // number of values.
    if (stored != expected) {
        fail("tensor shape mismatch for ", name);
    }
}

void validate_raw_tensor_byte_size(std::string_view name, std::size_t byte_count, const core::TensorShape& shape,
                                   ggml_type type) {
    if (byte_count != tensor_byte_size(shape, type)) {
        fail("tensor byte size mismatch for ", name);
    }
}

std::vector<float> decode_tensor_data_f32(std::string_view name, const TensorData& data) {
    // The shape is confirmed against the stored byte count before the vector is allocated, so a
    // bogus shape fails here and not as a huge allocation.
    const std::size_t n = checked_decoded_count(name, data.data.size(), data.type, data.shape);
    std::vector<float> values(n);
    const Conversion conversion = plan_conversion(data.type, GGML_TYPE_F32, n, data.shape, n * sizeof(float));
    run_conversion(conversion, {data.data.data()}, reinterpret_cast<std::uint8_t*>(values.data()), name);
    return values;
}

void decode_tensor_row_f32(std::string_view name, const TensorData& data, std::int64_t row, std::span<float> out) {
    // The full tensor size is checked even for one row, because the row's offset is trusted to lie
    // inside the data.
    checked_decoded_count(name, data.data.size(), data.type, data.shape);
    const std::int64_t width = data.shape.last_dim();
    if (row < 0 || row >= data.shape.prefix_elements() || out.size() != static_cast<std::size_t>(width)) {
        fail("tensor row is out of range: ", name);
    }
    // This path bypasses run_conversion and runs on the calling thread, so it has to prepare the
    // tables itself.
    ensure_cpu_conversion_tables();
    const std::size_t row_bytes = ggml_row_size(data.type, width);
    decode_values(data.data.data() + static_cast<std::size_t>(row) * row_bytes, data.type, out.data(), out.size(),
                  width);
}

std::vector<float> decode_stored_tensor_f32(std::string_view name, const io::BinaryBlob& blob, std::size_t offset,
                                            std::size_t stored_count, ggml_type stored_type,
                                            const core::TensorShape& shape) {
    const std::size_t n = checked_decoded_count(name, stored_count, stored_type, shape);
    std::vector<float> values(n);
    const Conversion conversion = plan_conversion(stored_type, GGML_TYPE_F32, n, shape, n * sizeof(float));
    // For a checked blob the bytes are fetched once as a whole, and `file` stays unset so that the
    // workers do not go back to the file on their own.
    if (blob.checked()) {
        const io::BlobBytes bytes = blob.bytes(offset, stored_count);
        run_conversion(conversion, StoredBytes{bytes.data()}, reinterpret_cast<std::uint8_t*>(values.data()), name);
        return values;
    }
    // Only computes an address. The blob and offset go along so that each worker can read its part
    // from the file.
    const auto* stored = reinterpret_cast<const std::uint8_t*>(blob.data()) + offset;
    run_conversion(conversion, StoredBytes{stored, &blob, offset}, reinterpret_cast<std::uint8_t*>(values.data()),
                   name);
    return values;
}

std::vector<float> tensor_data_to_f32(std::string_view name, const TensorData& data) {
    return decode_tensor_data_f32(name, data);
}

std::vector<std::uint8_t> encode_f32_tensor_data(std::string_view name, std::span<const float> values,
                                                 const core::TensorShape& shape, ggml_type type) {
    std::vector<std::uint8_t> bytes(checked_encoded_size(name, values.size(), shape, type));
    encode_f32_tensor_data_into(name, values, shape, type, bytes);
    return bytes;
}

// Gives the exact buffer size that encode_f32_tensor_data_into demands, and throws for the same
// unsupported types and shapes.
std::size_t encoded_f32_tensor_size(std::string_view name, std::size_t values, const core::TensorShape& shape,
                                    ggml_type type) {
    return checked_encoded_size(name, values, shape, type);
}

void encode_f32_tensor_data_into(std::string_view name, std::span<const float> values,
                                 const core::TensorShape& shape, ggml_type type, std::span<std::uint8_t> out) {
    const std::size_t size = checked_encoded_size(name, values.size(), shape, type);
    // The buffer must have exactly the encoded size; a larger one is refused as well.
    if (out.size() != size) {
        fail("tensor encoding buffer size mismatch for ", name);
    }
    const Conversion conversion = plan_conversion(GGML_TYPE_F32, type, values.size(), shape, size);
    run_conversion(conversion, {reinterpret_cast<const std::uint8_t*>(values.data())}, out.data(), name);
}

void set_tensor_bytes(ggml_tensor* tensor, const void* bytes, std::size_t count, std::string_view name) {
    check_destination(tensor, count, name);
    write_checked_bytes(tensor, static_cast<const std::uint8_t*>(bytes), count);
}

void set_backend_tensor_from_f32(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                 const core::TensorShape& shape, ggml_type type,
                                 std::vector<std::uint8_t>* bytes_out) {
    if (bytes_out != nullptr) {
        // A caller that wants the encoded bytes needs them in host memory anyway, so they are
        // encoded once and uploaded from there. *bytes_out is assigned only after the upload, so
        // an exception leaves it unchanged.
        std::vector<std::uint8_t> bytes = encode_f32_tensor_data(name, values, shape, type);
        set_tensor_bytes(tensor, bytes.data(), bytes.size(), name);
        *bytes_out = std::move(bytes);
        return;
    }
    // Caller's floats are taken as they come: their count only has to fit a quantised
    // shape, and any other mismatch surfaces as a destination size mismatch.
    write_converted(tensor, name, {reinterpret_cast<const std::uint8_t*>(values.data())}, values.size(), GGML_TYPE_F32,
                    shape, type);
}

void set_backend_tensor_from_f32_parallel(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                          const core::TensorShape& shape, ggml_type type,
                                          std::vector<std::uint8_t>* bytes_out) {
    // Same work as the plain call, which already spreads its conversion over the workers.
    set_backend_tensor_from_f32(tensor, name, values, shape, type, bytes_out);
}

void set_backend_tensor_converted(ggml_tensor* tensor, std::string_view name, const std::uint8_t* stored,
                                  std::size_t stored_count, ggml_type stored_type, const core::TensorShape& shape,
                                  ggml_type type) {
    // The value count is derived from the shape and proven by stored_count, so the workers cannot
    // read past the stored bytes.
    const std::size_t values = checked_decoded_count(name, stored_count, stored_type, shape);
    write_converted(tensor, name, {stored}, values, stored_type, shape, type);
}

void set_backend_tensor_from_stored(ggml_tensor* tensor, std::string_view name, const std::uint8_t* stored,
                                    std::size_t stored_count, bool as_stored, ggml_type stored_type,
                                    const core::TensorShape& shape, ggml_type type) {
    if (as_stored) {
        // Compares the stored size with the requested shape and type, which set_tensor_bytes does
        // not know; that one compares with the tensor. stored_type is not used on this path.
        validate_raw_tensor_byte_size(name, stored_count, shape, type);
        set_tensor_bytes(tensor, stored, stored_count, name);
        return;
    }
    set_backend_tensor_converted(tensor, name, stored, stored_count, stored_type, shape, type);
}

void set_backend_tensor_from_stored(ggml_tensor* tensor, std::string_view name, const io::BinaryBlob& blob,
                                    std::size_t offset, std::size_t stored_count, bool as_stored,
                                    ggml_type stored_type, const core::TensorShape& shape, ggml_type type) {
    // A checked blob's bytes are read and checked once, whole, before any worker sees them:
    // into the tensor itself where they go there unconverted.
    if (blob.checked()) {
        std::uint8_t* host = host_destination(tensor);
        if (as_stored && host != nullptr && stored_count > 0) {
            // This route skips set_tensor_bytes, so both size checks are repeated before the blob
            // writes into tensor memory.
            validate_raw_tensor_byte_size(name, stored_count, shape, type);
            check_destination(tensor, stored_count, name);
            blob.copy_to(offset, host, stored_count);
            return;
        }
        // `bytes` has to stay in scope until the upload below returns, as only its pointer is
        // passed on.
        const io::BlobBytes bytes = blob.bytes(offset, stored_count);
        // Calls the overload taking a pointer, which chooses again between copying and converting.
        set_backend_tensor_from_stored(tensor, name, bytes.data(), stored_count, as_stored, stored_type, shape, type);
        return;
    }
    const std::uint8_t* stored = reinterpret_cast<const std::uint8_t*>(blob.data()) + offset;
    if (!as_stored) {
        const std::size_t values = checked_decoded_count(name, stored_count, stored_type, shape);
        write_converted(tensor, name, StoredBytes{stored, &blob, offset}, values, stored_type, shape, type);
        return;
    }
    std::uint8_t* host = host_destination(tensor);
    // Device tensors cannot be read into directly, so they are uploaded from the mapping. Empty
    // data also goes this way, which still runs the size checks and then writes nothing.
    if (host == nullptr || stored_count == 0) {
        set_backend_tensor_from_stored(tensor, name, stored, stored_count, as_stored, stored_type, shape, type);
        return;
    }
    validate_raw_tensor_byte_size(name, stored_count, shape, type);
    check_destination(tensor, stored_count, name);
    // Both size checks have passed, so the pieces exactly cover the tensor. `stored` is the
    // fallback for pieces that cannot be read from the file.
    copy_in_pieces(host, stored, stored_count, &blob, offset);
}

}  // namespace engine::assets
