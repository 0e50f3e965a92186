#pragma once

// The speech-enhancement and super-resolution utilities built into the engine, by name. The
// table has no dependencies of its own, so the model registry can recognise a utility name
// without linking the utilities' signal code.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace engine::audio {

enum class AudioUtilityKind : std::int32_t {
    denoise = 0,
    super_resolve = 1,
};

struct BuiltinAudioUtility {
    std::string_view name;  // lower-case ASCII, static storage
    AudioUtilityKind kind = AudioUtilityKind::denoise;
    std::int32_t input_sample_rate = 0;   // Hz of the mono signal the model consumes
    std::int32_t output_sample_rate = 0;  // Hz of the mono signal it produces
};

// The eight utilities in table order: deepfilternet2, rnnoise, zipenhancer, gtcrn,
// gtcrn_streaming, gtcrn_dns3, gtcrn_vctk, flashsr.
std::vector<BuiltinAudioUtility> list_builtin_audio_utilities();
// The entry whose name equals the text exactly (no case folding, no trimming), or nothing.
std::optional<BuiltinAudioUtility> find_builtin_audio_utility(std::string_view name);
// The entry, or the unsupported-model error of the operation "builtin_audio_utils".
BuiltinAudioUtility require_builtin_audio_utility(std::string_view name);

namespace detail {

// The valid lists of the three operations, fixed texts in their own orders.
inline constexpr std::string_view kBuiltinUtilityNames =
    "deepfilternet2, rnnoise, zipenhancer, gtcrn, gtcrn_streaming, gtcrn_dns3, gtcrn_vctk, flashsr";
inline constexpr std::string_view kDenoiseUtilityNames =
    "deepfilternet2, gtcrn, gtcrn_dns3, gtcrn_vctk, gtcrn_streaming, rnnoise, zipenhancer";
inline constexpr std::string_view kSuperResolveUtilityNames = "flashsr";

// Throws "unsupported audio utility model for <operation>: <name> (valid: <valid>)".
[[noreturn]] void throw_unsupported_model(std::string_view operation, std::string_view name, std::string_view valid);

}  // namespace detail

}  // namespace engine::audio
