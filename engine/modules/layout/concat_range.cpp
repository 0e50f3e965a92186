/*
 * Joins a range of tensors by halving it recursively; five values split into two and three, and an
 * empty range would recurse without end because its halves are empty too.
 */
#include "engine/modules/layout/concat_range.h"

#include "engine/modules/layout/concat_module.h"

namespace engine::modules::internal {

core::TensorValue concat_range(core::ModuleBuildContext& context, const std::vector<core::TensorValue>& values,
                               std::size_t begin, std::size_t end, int axis) {
    if (end - begin == 1) {
        return values[begin];
    }
    const std::size_t mid = begin + (end - begin) / 2;
    return ConcatModule({axis}).build(context, concat_range(context, values, begin, mid, axis),
                                      concat_range(context, values, mid, end, axis));
}

}  // namespace engine::modules::internal
