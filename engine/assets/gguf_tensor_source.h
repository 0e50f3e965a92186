#pragma once

#include <filesystem>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// A GGUF file as a tensor source. Tensors are found by their logical names and shapes
// ("vocalith.tensor_names", "vocalith.tensor_ranks", "vocalith.tensor_shapes"), or by
// their GGUF names and ggml dims (trailing 1s dropped) in a plain GGUF. Opening reads the
// metadata only, and refuses a recorded shape that disagrees with the tensor's own ggml dims
// ("GGUF tensor dimensions do not match the recorded shape: <name>") and a tensor that does not
// lie inside the file ("GGUF tensor data range is out of bounds: <name>"); data are served from
// the file's bytes, each tensor's pages handed back after it is read. Dtypes are the lower-case
// ggml type names ("f32", "q4_k").
TensorSourcePtr open_gguf_tensor_source(const std::filesystem::path& path, const TensorSourceOptions& options);

}  // namespace engine::assets
