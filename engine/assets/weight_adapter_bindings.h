#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/weight_adapter.h"

namespace engine::assets {

// One place an adapter target goes: a model tensor, or rows [row_offset, row_offset +
// row_count) of it. A row count of 0 means all rows of the update; offset 0 with count 0
// is a whole-tensor binding.
struct WeightAdapterTarget {
    std::string tensor_name;
    std::int64_t row_offset = 0;
    std::int64_t row_count = 0;

    friend bool operator==(const WeightAdapterTarget&, const WeightAdapterTarget&) = default;
};

// The map from adapter target names to a model's tensors. A target is registered without
// a ".weight" suffix and found under its dotted and its underscore-joined spelling
// ("layers.0.q_proj" and "layers_0_q_proj").
class WeightAdapterBindings {
public:
    // Registering a key again with a different list throws
    // "ambiguous adapter target binding: <key>"; the same list is accepted.
    void add(std::string_view target, std::vector<WeightAdapterTarget> targets);
    // A whole-tensor binding.
    void add(std::string_view target, std::string_view tensor);
    // Throws "adapter target has no model binding: <target>".
    const std::vector<WeightAdapterTarget>& resolve(std::string_view target) const;

private:
    void insert(const std::string& key, const std::vector<WeightAdapterTarget>& targets);

    std::unordered_map<std::string, std::vector<WeightAdapterTarget>> bindings_;
};

// Every tensor of the source as a whole-tensor binding under its own name and, when the name
// begins with `optional_prefix`, also under the name without it, so an adapter may name a
// model's weights either way.
WeightAdapterBindings whole_tensor_bindings(const TensorSource& source, std::string_view optional_prefix);

// The adapter keyed by the model's tensor names: every shape compared with the source,
// low-rank targets bound to row slices split into one update per slice, and every
// update's merge mode set to `mode` (delta_bf16 also rounds replacements through bfloat16).
WeightAdapter bind_weight_adapter(const TensorSource& source, WeightAdapter adapter,
                                  const WeightAdapterBindings& bindings, WeightMergeMode mode);

}  // namespace engine::assets
