#pragma once

#include <string>
#include <vector>

namespace engine::assets {

// One installable package of a model: the directory it is installed into, its files and its
// storage format ("gguf" for GGUF packages). Files are relative to the root or absolute.
struct ModelPackage {
    std::string root_directory;
    std::vector<std::string> files;
    std::string format;
};

}  // namespace engine::assets
