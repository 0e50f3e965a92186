#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "gguf.h"

namespace engine::assets {

// The key-value section (and, when asked for, the tensor descriptors) of one GGUF file,
// read without tensor data. ggml aborts when a value is read with the wrong type, so every
// accessor checks the stored type first and answers nullopt for a mismatch; the contexts
// are freed with the object on every path.
class GgufMetadata {
public:
    // Null contexts when ggml cannot read the file; callers choose their own message.
    static GgufMetadata read(const std::filesystem::path& path, bool with_descriptors);

    gguf_context* gguf() const { return gguf_.get(); }
    ggml_context* descriptors() const { return descriptors_.get(); }

    bool has(const char* key) const;
    std::optional<std::string> string(const char* key) const;
    std::optional<std::uint32_t> u32(const char* key) const;
    std::optional<std::vector<std::string>> string_array(const char* key) const;
    std::optional<std::vector<std::int32_t>> i32_array(const char* key) const;
    std::optional<std::vector<std::int64_t>> i64_array(const char* key) const;
    std::optional<std::vector<std::uint64_t>> u64_array(const char* key) const;
    // A view of the stored bytes, valid while this object lives.
    std::optional<std::span<const std::uint8_t>> u8_array_view(const char* key) const;

private:
    struct GgufDeleter {
        void operator()(gguf_context* gguf) const { gguf_free(gguf); }
    };

    // The key's id when it holds an array of that element type, else -1.
    std::int64_t array_id(const char* key, gguf_type element_type) const;
    template <typename T>
    std::optional<std::vector<T>> array(const char* key, gguf_type element_type) const;

    std::unique_ptr<gguf_context, GgufDeleter> gguf_;
    core::GgmlContextPtr descriptors_;
};

}  // namespace engine::assets
