#pragma once

#include <cstdint>

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer.h"

namespace engine::modules {

// The S3 speech tokenizer's tensors under the configuration's prefix for `blocks` encoder blocks,
// with the shapes its weights loader reads.
assets::ExpectedTensorShapes s3_tokenizer_tensor_shapes(const S3TokenizerConfig& config, std::int64_t blocks);

}  // namespace engine::modules
