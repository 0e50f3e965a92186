/*
 * Answers lookups of the built-in audio utilities from one constant table, which listing and
 * searching both read, and formats the error for unknown names.
 */
#include "engine/audio/builtin_audio_utility.h"

#include <array>
#include <stdexcept>
#include <string>

namespace engine::audio {
namespace {

// Table order is the order the listing returns. A name added here must also go into the fixed name
// lists in the header, because error messages quote those and not this table.
constexpr std::array<BuiltinAudioUtility, 8> utility_table{{
    {"deepfilternet2", AudioUtilityKind::denoise, 48000, 48000},
    {"rnnoise", AudioUtilityKind::denoise, 48000, 48000},
    {"zipenhancer", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_streaming", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_dns3", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_vctk", AudioUtilityKind::denoise, 16000, 16000},
    {"flashsr", AudioUtilityKind::super_resolve, 16000, 48000},
}};

}  // namespace

std::vector<BuiltinAudioUtility> list_builtin_audio_utilities() {
    // The entries are copied, but their names still point at string literals, so they stay valid.
    return {utility_table.begin(), utility_table.end()};
}

std::optional<BuiltinAudioUtility> find_builtin_audio_utility(std::string_view name) {
    for (const BuiltinAudioUtility& utility : utility_table) {
        if (utility.name == name) return utility;
    }
    return std::nullopt;
}

BuiltinAudioUtility require_builtin_audio_utility(std::string_view name) {
    // No return follows the throw because throw_unsupported_model is declared [[noreturn]].
    if (const std::optional<BuiltinAudioUtility> found = find_builtin_audio_utility(name)) return *found;
    detail::throw_unsupported_model("builtin_audio_utils", name, detail::kBuiltinUtilityNames);
}

void detail::throw_unsupported_model(std::string_view operation, std::string_view name, std::string_view valid) {
    std::string text = "unsupported audio utility model for ";
    text.append(operation).append(": ").append(name).append(" (valid: ").append(valid).append(")");
    throw std::runtime_error(text);
}

}  // namespace engine::audio
