#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ggml-backend.h"

namespace engine::core {

enum class AttentionPreference : std::int32_t {
    automatic = 0,  // "auto"
    flash = 1,
    eager = 2,
};

// Case-insensitive, untrimmed: "auto"; "flash", "1", "on"; "eager", "0", "off". Anything
// else throws std::runtime_error naming the option ("attention" when absent).
AttentionPreference parse_attention_preference(std::string_view value,
                                               std::optional<std::string_view> option_name = std::nullopt);
// Flash attention unless eager was asked for.
bool resolve_flash_attention(ggml_backend_t backend, std::int64_t length, AttentionPreference preference);

}  // namespace engine::core
