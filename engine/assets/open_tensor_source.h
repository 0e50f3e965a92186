#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// Opens a weights file by its name, case-insensitively: "*.safetensors.index.json" as a
// sharded source over the index's directory, ".safetensors", ".gguf", and the checkpoint
// extensions ".pt", ".pth", ".bin" and ".ckpt". Nothing is opened for any other name
// ("unsupported tensor source format: <path>").
TensorSourcePtr open_tensor_source(const std::filesystem::path& path);
TensorSourcePtr open_tensor_source(const std::filesystem::path& path, const TensorSourceOptions& options);
// The file's source seen through one name space of a packed source; an empty prefix
// returns the file's source itself.
TensorSourcePtr open_tensor_source(const std::filesystem::path& path, std::string_view prefix);
TensorSourcePtr open_tensor_source(const std::filesystem::path& path, std::string_view prefix,
                                   const TensorSourceOptions& options);

// directory / (base_name + extension) for the first of ".safetensors", ".pt", ".pth",
// ".bin", ".ckpt", ".gguf" that is a regular file, as composed; empty when none is.
std::optional<std::filesystem::path> find_tensor_file(const std::filesystem::path& directory,
                                                      std::string_view base_name);

// True for a file name ending in ".safetensors.index.json" in any letter case.
bool is_indexed_tensor_source_name(const std::filesystem::path& path);

}  // namespace engine::assets
