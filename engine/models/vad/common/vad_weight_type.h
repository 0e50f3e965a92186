#pragma once

// The storage type a detector session uploads its weights in, from one session option.

#include <string>

#include "engine/assets/tensor_storage_type.h"
#include "engine/runtime/session_options.h"

namespace engine::models::vad {

// Native when the option is absent; otherwise native, f32, f16, bf16 or q8_0 by any of their
// names, else "<key> currently supports only native, f32, f16, bf16, and q8_0". A name the
// storage-type parser does not know fails there.
assets::TensorStorageType vad_weight_type_from_options(const runtime::SessionOptions& options, const std::string& key);

}  // namespace engine::models::vad
