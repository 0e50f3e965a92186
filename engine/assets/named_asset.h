#pragma once

#include <filesystem>
#include <string>

namespace engine::runtime {

// One named file of a loaded model: its resource id and where it lies.
struct NamedAsset {
    std::string name;
    std::filesystem::path path;
};

}  // namespace engine::runtime
