#pragma once

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/modules/vocoder/hift_vocoder_weights.h"

namespace engine::modules {

// The HiFT tensors of a configuration under its prefix, as its weights loader reads them: each
// weight-normalised convolution both as a plain "<name>.weight" and as its parametrisation pair
// ("….original0" [out, 1, 1], "….original1" [out, in, kernel]), since a package holds one of the two.
assets::ExpectedTensorShapes hift_vocoder_tensor_shapes(const HiftVocoderConfig& config);

}  // namespace engine::modules
