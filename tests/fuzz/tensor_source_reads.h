#pragma once
// Every tensor of a file-backed source read back, raw and as floats, so a fuzzed header
// reaches the data paths too. Errors are the readers' answer and end the input.
#include <exception>

#include "engine/assets/tensor_source.h"

namespace fuzz {

inline void read_every_tensor(const engine::assets::TensorSource& source) {
    for (const engine::assets::TensorMetadata& tensor : source.tensors()) {
        try {
            source.require_tensor_data(tensor.name);
            source.require_f32(tensor.name, std::nullopt);
        } catch (const std::exception&) {
        }
        try {
            source.require_i64_scalar(tensor.name);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace fuzz
