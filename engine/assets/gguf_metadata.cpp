#include "engine/assets/gguf_metadata.h"

#include <cstring>

namespace engine::assets {

GgufMetadata GgufMetadata::read(const std::filesystem::path& path, bool with_descriptors) {
    GgufMetadata metadata;
    ggml_context* descriptors = nullptr;
    const gguf_init_params params{true, with_descriptors ? &descriptors : nullptr};
    metadata.gguf_.reset(gguf_init_from_file(path.c_str(), params));
    metadata.descriptors_.reset(descriptors);
    return metadata;
}

bool GgufMetadata::has(const char* key) const {
    return gguf_find_key(gguf_.get(), key) >= 0;
}

std::optional<std::string> GgufMetadata::string(const char* key) const {
    const std::int64_t id = gguf_find_key(gguf_.get(), key);
    if (id < 0 || gguf_get_kv_type(gguf_.get(), id) != GGUF_TYPE_STRING) {
        return std::nullopt;
    }
    return std::string(gguf_get_val_str(gguf_.get(), id));
}

std::optional<std::uint32_t> GgufMetadata::u32(const char* key) const {
    const std::int64_t id = gguf_find_key(gguf_.get(), key);
    if (id < 0 || gguf_get_kv_type(gguf_.get(), id) != GGUF_TYPE_UINT32) {
        return std::nullopt;
    }
    return gguf_get_val_u32(gguf_.get(), id);
}

std::int64_t GgufMetadata::array_id(const char* key, gguf_type element_type) const {
    const std::int64_t id = gguf_find_key(gguf_.get(), key);
    if (id < 0 || gguf_get_kv_type(gguf_.get(), id) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(gguf_.get(), id) != element_type) {
        return -1;
    }
    return id;
}

std::optional<std::vector<std::string>> GgufMetadata::string_array(const char* key) const {
    const std::int64_t id = array_id(key, GGUF_TYPE_STRING);
    if (id < 0) {
        return std::nullopt;
    }
    const std::size_t count = gguf_get_arr_n(gguf_.get(), id);
    std::vector<std::string> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Read up to the first zero byte, as older containers' texts are defined.
        values.emplace_back(gguf_get_arr_str(gguf_.get(), id, i));
    }
    return values;
}

template <typename T>
std::optional<std::vector<T>> GgufMetadata::array(const char* key, gguf_type element_type) const {
    const std::int64_t id = array_id(key, element_type);
    if (id < 0) {
        return std::nullopt;
    }
    std::vector<T> values(gguf_get_arr_n(gguf_.get(), id));
    if (!values.empty()) {
        std::memcpy(values.data(), gguf_get_arr_data(gguf_.get(), id), values.size() * sizeof(T));
    }
    return values;
}

std::optional<std::vector<std::int32_t>> GgufMetadata::i32_array(const char* key) const {
    return array<std::int32_t>(key, GGUF_TYPE_INT32);
}

std::optional<std::vector<std::int64_t>> GgufMetadata::i64_array(const char* key) const {
    return array<std::int64_t>(key, GGUF_TYPE_INT64);
}

std::optional<std::vector<std::uint64_t>> GgufMetadata::u64_array(const char* key) const {
    return array<std::uint64_t>(key, GGUF_TYPE_UINT64);
}

std::optional<std::span<const std::uint8_t>> GgufMetadata::u8_array_view(const char* key) const {
    const std::int64_t id = array_id(key, GGUF_TYPE_UINT8);
    if (id < 0) {
        return std::nullopt;
    }
    const std::size_t count = gguf_get_arr_n(gguf_.get(), id);
    if (count == 0) {
        return std::span<const std::uint8_t>();
    }
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(gguf_get_arr_data(gguf_.get(), id)), count);
}

}  // namespace engine::assets
