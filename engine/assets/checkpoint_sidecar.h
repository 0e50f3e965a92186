#pragma once

// Where a checkpoint keeps its JSON configuration: beside the weights file, named after the
// weights file's stem.

#include <filesystem>

namespace engine::assets {

// <dir>/<stem>_config.json for <dir>/<stem>.<ext>; path arithmetic only, the disk is not read.
std::filesystem::path checkpoint_sidecar_config_path(const std::filesystem::path& weights_path);

}  // namespace engine::assets
