#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

namespace engine::modules::internal {

// values[begin, end) joined along a logical axis as a balanced tree of Concat modules (split at
// begin + (end - begin) / 2), so no join has a long chain of inputs behind one side. A range of
// one is that value; the range must not be empty.
core::TensorValue concat_range(core::ModuleBuildContext& context, const std::vector<core::TensorValue>& values,
                               std::size_t begin, std::size_t end, int axis);

}  // namespace engine::modules::internal
