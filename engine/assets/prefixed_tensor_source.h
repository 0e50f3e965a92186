#pragma once

#include <string_view>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// One name space of a packed source: the tensors named "<prefix>/<rest>" under their
// local names <rest> (deeper levels stay in the local name). Backslashes in the prefix
// count as slashes and leading and trailing slashes are ignored; an empty prefix returns
// the source itself. The name table is copied once, so later additions are not seen.
TensorSourcePtr make_prefixed_tensor_source(TensorSourcePtr source, std::string_view prefix);

}  // namespace engine::assets
