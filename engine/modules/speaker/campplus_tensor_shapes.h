#pragma once

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/modules/speaker/campplus_encoder_weights.h"

namespace engine::modules {

// The CAM++ tensors under the configuration's prefix with the shapes its weights loader reads,
// for both batch-norm layouts (the separate norms and the merged convolution biases: a package
// holds the tensors of one of them).
assets::ExpectedTensorShapes campplus_tensor_shapes(const CampplusEncoderConfig& config);

}  // namespace engine::modules
