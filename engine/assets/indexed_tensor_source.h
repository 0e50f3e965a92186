#pragma once

#include <filesystem>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// A model split into shard files, routed by the "weight_map" of its index JSON. Every
// shard is opened here (with the given options), so a bad shard fails the open. Shard
// names must stay inside `directory`: absolute names and names with a ".." element are
// refused, as is a shard that is itself an index.
TensorSourcePtr open_indexed_tensor_source(const std::filesystem::path& index_path,
                                           const std::filesystem::path& directory);
TensorSourcePtr open_indexed_tensor_source(const std::filesystem::path& index_path,
                                           const std::filesystem::path& directory,
                                           const TensorSourceOptions& options);

// The weakly canonical shard paths, sorted by shard name, without opening any shard.
std::vector<std::filesystem::path> indexed_tensor_source_shard_paths(const std::filesystem::path& index_path,
                                                                     const std::filesystem::path& directory);

}  // namespace engine::assets
