/*
 * Reads one weight type option for a detector and limits it to the types listed in the switch.
 */
#include "engine/models/vad/common/vad_weight_type.h"

#include <stdexcept>

#include "engine/options/invalid_request_error.h"
#include "engine/runtime/option_parsers.h"

namespace engine::models::vad {

assets::TensorStorageType vad_weight_type_from_options(const runtime::SessionOptions& options, const std::string& key) {
    const auto found = options.options.find(key);
    if (found == options.options.end()) return assets::TensorStorageType::native;
    const assets::TensorStorageType type = runtime::parse_requested_storage_type(found->second);
    switch (type) {
    case assets::TensorStorageType::native:
    case assets::TensorStorageType::f32:
    case assets::TensorStorageType::f16:
    case assets::TensorStorageType::bf16:
    case assets::TensorStorageType::q8_0:
        return type;
    // Catches types that the parser knows but the detectors do not take. A type newly added to the
    // enum is therefore refused until it gets a case above.
    default:
        throw runtime::InvalidRequestError(key + " currently supports only native, f32, f16, bf16, and q8_0");
    }
}

}  // namespace engine::models::vad
