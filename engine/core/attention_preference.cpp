/*
 * Turns the text of an attention option into an enum value through a fixed table of spellings, and
 * reduces that value to a yes-or-no choice of flash attention. Automatic resolves to flash,
 * whatever the back end and length.
 */
#include "engine/core/attention_preference.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace engine::core {

namespace {

struct AttentionPreferenceName {
    const char* text;
    AttentionPreference preference;
};

constexpr AttentionPreferenceName k_attention_preference_names[] = {
    {"auto", AttentionPreference::automatic}, {"flash", AttentionPreference::flash},
    {"1", AttentionPreference::flash},        {"on", AttentionPreference::flash},
    {"eager", AttentionPreference::eager},    {"0", AttentionPreference::eager},
    {"off", AttentionPreference::eager},
};

}  // namespace

AttentionPreference parse_attention_preference(std::string_view value, std::optional<std::string_view> option_name) {
    // The input is folded to lower case but the table is not, so a new spelling must be entered in
    // lower case. The unsigned char parameter keeps std::tolower defined for bytes above 127.
    std::string lowered(value);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : k_attention_preference_names) {
        if (lowered == entry.text) {
            return entry.preference;
        }
    }
    throw std::runtime_error(std::string(option_name.value_or("attention")) +
                             " must be 'auto', 'flash', or 'eager' (got '" + std::string(value) + "')");
}

bool resolve_flash_attention(ggml_backend_t /*backend*/, std::int64_t /*length*/, AttentionPreference preference) {
    return preference != AttentionPreference::eager;
}

}  // namespace engine::core
