/*
 * Derives the configuration path; stem() drops only the last extension, so "m.v2.gguf" gives
 * "m.v2_config.json".
 */
#include "engine/assets/checkpoint_sidecar.h"

namespace engine::assets {

std::filesystem::path checkpoint_sidecar_config_path(const std::filesystem::path& weights_path) {
    return weights_path.parent_path() / (weights_path.stem().string() + "_config.json");
}

}  // namespace engine::assets
