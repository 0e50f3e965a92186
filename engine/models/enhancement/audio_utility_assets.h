#pragma once

// Where the builtin utilities' weights are installed: one directory per model family below an
// asset root. Resolution checks the family directory only; a missing checkpoint file is
// reported by the loader that opens it.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/backend_config.h"

namespace engine::audio {

struct AudioUtilityPaths {
    std::filesystem::path root;
    core::BackendConfig backend;  // where the drivers load the utilities' models
};

// "assets/framework/audio_utilities", relative to the working directory.
std::string default_audio_utility_assets_root();

// The family directory (deepfilternet2, zipenhancer, flashsr) or the checkpoint file (rnnoise,
// the GTCRN names) of a utility. Unknown names get the "builtin_audio_utils" error; a family
// directory that is not a directory: "audio utility assets directory is missing: <path>".
std::filesystem::path resolve_builtin_audio_utility_asset(const AudioUtilityPaths& paths, std::string_view name);

}  // namespace engine::audio
