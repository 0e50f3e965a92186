/*
 * Builds test tensors and their expected bytes, and supplies places to read them from and load
 * them into. Values usually start in ramp, pass through a byte encoder, and reach a safetensors
 * file or a MemoryTensorSource. The rounding and quantising helpers call ggml directly, so
 * expected results do not depend on the engine's own converters. CpuTensors supplies destination
 * tensors, which need allocate after the last declaration and before data is written.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/tensor_conversion.h"
#include "engine/assets/tensor_source.h"
#include "engine/core/backend.h"
#include "engine/core/tensor_transfer.h"
#include "engine/io/safetensors.h"
#include "ggml-alloc.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

namespace assets_test {

using io_test::error_of;

// Copies the floats in host byte order, which matches the little-endian safetensors layout on a
// little-endian host.
inline std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// ggml's scalar conversions, one value at a time: the reference the converters must match.
template <typename Half>
std::vector<std::uint8_t> half_bytes(const std::vector<float>& values, Half (*convert)(float)) {
    // Half is deduced from the converter passed in, so the output stride follows ggml's own 16-bit
    // type; three values give six bytes.
    std::vector<std::uint8_t> bytes(values.size() * sizeof(Half));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Half half = convert(values[i]);
        std::memcpy(bytes.data() + sizeof(Half) * i, &half, sizeof(Half));
    }
    return bytes;
}

inline std::vector<std::uint8_t> f16_bytes(const std::vector<float>& values) {
    return half_bytes(values, ggml_fp32_to_fp16);
}

inline std::vector<std::uint8_t> bf16_bytes(const std::vector<float>& values) {
    return half_bytes(values, ggml_fp32_to_bf16);
}

// Going to half precision and back gives what a reader of an F16 tensor should see, so tests can
// compare with exact equality instead of a tolerance.
inline std::vector<float> f16_rounded(const std::vector<float>& values) {
    std::vector<float> out;
    for (const float v : values) {
        out.push_back(ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)));
    }
    return out;
}

inline std::vector<float> bf16_rounded(const std::vector<float>& values) {
    std::vector<float> out;
    for (const float v : values) {
        out.push_back(ggml_bf16_to_fp32(ggml_fp32_to_bf16(v)));
    }
    return out;
}

// Shifting puts the least significant byte first whatever the host's byte order: 258 becomes 2, 1
// and then six zeros, and -1 becomes eight bytes of 255.
inline std::vector<std::uint8_t> i64_bytes(std::int64_t value) {
    std::vector<std::uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    return bytes;
}

// count values with a sign change, a spread of magnitudes and no two alike.
inline std::vector<float> ramp(std::size_t count, float scale = 0.01f) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(i) - static_cast<float>(count) / 3.0f;
        // The modulo term jumps between -1.5 and 1.5 while the scale term climbs slowly. In
        // ramp(256), index 0 gives about -2.35 and index 6 about 0.71, so neighbouring values
        // differ enough to expose a shifted or swapped copy.
        values[i] = scale * x + 0.25f * static_cast<float>((i * 7919) % 13) - 1.5f;
    }
    return values;
}

// Scratch directory for safetensors files written by the engine's own writer.
class SafetensorsFileTest : public io_test::ScratchDirectoryTest {
protected:
    std::filesystem::path write_file(const std::string& name,
                                     const std::vector<engine::io::SafeTensorWriteEntry>& entries) const {
        const std::filesystem::path path = root_ / name;
        engine::io::write_safetensors_file(path, entries);
        return path;
    }
};

// A source held in memory, overriding only what every source must: the base class's
// defaults for writing into back-end tensors are what it exercises.
class MemoryTensorSource final : public engine::assets::TensorSource {
public:
    // Adding a name again replaces the earlier tensor. Shape, dtype and data are stored as given
    // and are not checked against each other.
    void add(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
             std::vector<std::uint8_t> data) {
        tensors_[name] = engine::assets::RawTensorData{name, dtype, std::move(shape), std::move(data)};
    }

    using TensorSource::require_f32;

    const std::filesystem::path& source_path() const override { return path_; }
    bool has_tensor(std::string_view name) const override { return tensors_.contains(std::string(name)); }
    engine::assets::TensorMetadata require_metadata(std::string_view name) const override {
        const auto& raw = find(name);
        return {raw.name, raw.dtype, raw.shape};
    }
    // The map is ordered by key, so the listing is sorted by name and not by the order of add
    // calls.
    std::vector<engine::assets::TensorMetadata> tensors() const override {
        std::vector<engine::assets::TensorMetadata> out;
        for (const auto& [name, raw] : tensors_) {
            out.push_back({raw.name, raw.dtype, raw.shape});
        }
        return out;
    }
    engine::assets::RawTensorData require_tensor_data(std::string_view name) const override { return find(name); }
    std::vector<float> require_f32(std::string_view name,
                                   const engine::assets::ExpectedShape& expected) const override {
        const auto& raw = find(name);
        // The check uses the stored shape, before the scalar substitution below: a scalar matches
        // an expected shape of {} and not {1}. Without an expected shape, any stored shape is
        // accepted.
        if (expected && *expected != raw.shape) {
            throw std::runtime_error("tensor shape mismatch for " + std::string(name));
        }
        // A scalar has no dimensions, so it is passed on as one dimension of length 1, which still
        // describes one element.
        const std::vector<std::int64_t> dims = raw.shape.empty() ? std::vector<std::int64_t>{1} : raw.shape;
        return engine::assets::tensor_data_to_f32(
            name, {engine::assets::shape_from_dims(dims), engine::assets::ggml_type_for_tensor_dtype(raw.dtype),
                   raw.data});
    }
    // Only a missing name gives nullopt; a tensor that exists with another shape still throws from
    // require_f32.
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const engine::assets::ExpectedShape& expected) const override {
        return has_tensor(name) ? std::optional(require_f32(name, expected)) : std::nullopt;
    }
    std::int64_t require_i64_scalar(std::string_view name) const override {
        const auto& raw = find(name);
        std::int64_t value = 0;
        std::memcpy(&value, raw.data.data(), 8);
        return value;
    }

private:
    // Shared lookup of the require methods, so they fail with the same message for an unknown
    // name. The reference points into the map and stays valid until that entry is removed; adding
    // other names does not move it.
    const engine::assets::RawTensorData& find(std::string_view name) const {
        const auto found = tensors_.find(std::string(name));
        if (found == tensors_.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return found->second;
    }

    std::filesystem::path path_ = "memory";
    std::map<std::string, engine::assets::RawTensorData> tensors_;
};

// Destination tensors on the CPU back end: declare, allocate once, then read back.
class CpuTensors {
public:
    CpuTensors() {
        // The context has room for 64 tensor descriptors and is set not to allocate data, so
        // tensors have no storage until allocate runs.
        const ggml_init_params params{64 * ggml_tensor_overhead(), nullptr, true};
        context_.reset(ggml_init(params));
    }

    ggml_tensor* tensor(ggml_type type, std::vector<std::int64_t> logical_dims) {
        // ggml puts the fastest-varying dimension first, the reverse of the logical order: {4, 64}
        // becomes ne = {64, 4}, with 64 as the row length.
        std::reverse(logical_dims.begin(), logical_dims.end());
        return ggml_new_tensor(context_.get(), type, static_cast<int>(logical_dims.size()), logical_dims.data());
    }
    // Places the tensors declared so far in one buffer, so a tensor declared afterwards is not
    // part of it.
    void allocate() { buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_.get())); }
    ggml_backend_t backend() const { return backend_.get(); }

private:
    // Members are destroyed in reverse order, so the buffer and the context go before the back end
    // they were used with.
    engine::core::BackendPtr backend_ = engine::core::init_backend({engine::core::BackendType::cpu, 0, 0, ""});
    engine::core::GgmlContextPtr context_;
    engine::core::BackendBufferPtr buffer_;
};

// Quantises rows with ggml directly, in one call: the serial reference for chunked runs.
inline std::vector<std::uint8_t> reference_quantized(ggml_type type, const std::vector<float>& values,
                                                     std::int64_t row_length) {
    // The value count should be a multiple of row_length, since a partial last row is dropped. For
    // q8_0, 256 values in rows of 64 give 4 rows of two 34-byte blocks, 272 bytes in all. No
    // importance matrix is passed, so types that need one cannot be used here.
    const std::int64_t rows = static_cast<std::int64_t>(values.size()) / row_length;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rows) * ggml_row_size(type, row_length));
    ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, row_length, nullptr);
    return out;
}

}  // namespace assets_test
