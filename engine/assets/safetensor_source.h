#pragma once

#include <filesystem>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// A safetensors file served from a read-only mapping. Opening parses the header only;
// each tensor's pages are handed back to the system once its bytes have been read, so a
// model loads with about one tensor of the file resident at a time.
TensorSourcePtr open_safetensor_source(const std::filesystem::path& path, const TensorSourceOptions& options);

}  // namespace engine::assets
