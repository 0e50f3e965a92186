#pragma once

#include <filesystem>
#include <string>

namespace engine::assets {

// One named resource of a model, as listed without opening it: its resource id and its
// absolute path.
struct ResourceFile {
    std::string id;
    std::filesystem::path path;
};

}  // namespace engine::assets
