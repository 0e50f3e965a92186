#pragma once

#include <string>

#include "engine/assets/tensor_source.h"
#include "engine/assets/weight_adapter.h"

namespace engine::assets {

// A source that serves a model with a bound adapter (keyed by the model's tensor names)
// applied: an updated tensor reads as base + scale · delta, merged from the base on every
// read or upload; a replaced tensor reads as the replacement; every other tensor, and all
// names, shapes and metadata, pass through. Updated and replaced tensors are served as
// F32 values (their metadata keeps the base's dtype). With cache_uploads, the encoded
// bytes of each merged upload are kept and reused by a later upload in the same type.
// Timing lines "<label>.decoder_*" and "<label>.override_*" are written once, when every
// adapted tensor has been served. Reads and uploads may come from several threads.
// An adapter with nothing in it returns the base itself.
TensorSourcePtr make_weight_adapter_source(TensorSourcePtr base, WeightAdapter adapter, std::string label,
                                           bool cache_uploads);

}  // namespace engine::assets
