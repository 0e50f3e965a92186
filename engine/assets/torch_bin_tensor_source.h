#pragma once

#include <filesystem>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// A PyTorch checkpoint in the ZIP save format (".pt", ".pth", ".bin", ".ckpt") as a tensor
// source. The whole file is read once at open; its state dict must hold contiguous F32,
// F16 or BF16 tensors inside their storages, in an archive whose members are all stored
// uncompressed. Nothing named in the file is ever called. Dtypes are "F32", "F16", "BF16".
TensorSourcePtr open_torch_bin_tensor_source(const std::filesystem::path& path);

}  // namespace engine::assets
