#pragma once

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/codecs/qwen3_decoder_config.h"

namespace engine::codecs {

// Every tensor the Qwen3 speech-tokenizer decoder reads for a configuration, with the shape it
// reads it at: codebooks, quantizer projections, the pre-transformer, the upsampling stages and
// the convolutional decoder.
assets::ExpectedTensorShapes qwen3_decoder_tensor_shapes(const Qwen3AudioTokenizerDecoderConfig& config);

}  // namespace engine::codecs
