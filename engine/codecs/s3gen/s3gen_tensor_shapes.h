#pragma once

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/codecs/s3gen/s3gen_config.h"

namespace engine::codecs::s3gen {

// Every tensor the S3Gen runtime reads for a configuration, with the shape it reads it at: the
// token-to-mel flow (token table, conformer encoder, flow-matching estimator) under the binding's
// flow prefix and the HiFT vocoder under its vocoder prefix.
assets::ExpectedTensorShapes s3gen_tensor_shapes(const S3GenConfig& config, const S3GenWeightBinding& binding);

}  // namespace engine::codecs::s3gen
