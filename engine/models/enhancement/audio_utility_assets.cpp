/*
 * Maps a builtin utility's name to the directory or checkpoint file its loader takes, after
 * checking that the family directory exists.
 */
#include "engine/models/enhancement/audio_utility_assets.h"

#include <stdexcept>
#include <system_error>

#include "engine/audio/builtin_audio_utility.h"

namespace engine::audio {
namespace {

std::filesystem::path require_model_dir(const AudioUtilityPaths& paths, std::string_view directory) {
    const std::filesystem::path joined = paths.root / directory;
    std::error_code error;
    // The overload with an error code does not throw, so an unreadable path gets the same message
    // as a missing one.
    if (!std::filesystem::is_directory(joined, error)) {
        throw std::runtime_error("audio utility assets directory is missing: " + joined.string());
    }
    return joined;
}

// The directory is checked before the name, so a missing GTCRN install is reported first.
std::filesystem::path gtcrn_checkpoint_for(const AudioUtilityPaths& paths, std::string_view name) {
    const std::filesystem::path directory = require_model_dir(paths, "gtcrn");
    // Two names share one checkpoint.
    if (name == "gtcrn" || name == "gtcrn_streaming") return directory / "gtcrn_streaming.safetensors";
    if (name == "gtcrn_dns3") return directory / "gtcrn_dns3.safetensors";
    if (name == "gtcrn_vctk") return directory / "gtcrn_vctk.safetensors";
    // No return follows, so this call has to leave by throwing.
    detail::throw_unsupported_model("denoise", name, detail::kDenoiseUtilityNames);
}

}  // namespace

std::string default_audio_utility_assets_root() {
    return "assets/framework/audio_utilities";
}

std::filesystem::path resolve_builtin_audio_utility_asset(const AudioUtilityPaths& paths, std::string_view name) {
    // Comes first so that an unknown name is rejected before the file system is touched.
    const BuiltinAudioUtility utility = require_builtin_audio_utility(name);
    if (utility.name == "rnnoise") return require_model_dir(paths, "rnnoise") / "rnnoise10Gb_15.safetensors";
    if (utility.name.starts_with("gtcrn")) return gtcrn_checkpoint_for(paths, utility.name);
    // For the remaining utilities the directory is named after the utility.
    return require_model_dir(paths, utility.name);
}

}  // namespace engine::audio
