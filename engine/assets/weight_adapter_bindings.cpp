/*
 * Translates an adapter keyed by target names into one keyed by the model's tensor names. The
 * binding table has to be filled first, by add or whole_tensor_bindings; bind_weight_adapter then
 * resolves each target in it, compares the shape with the model source and moves the data into a
 * new adapter. A low-rank update may be spread over several tensors by output rows, while
 * Kronecker updates and replacements go to one whole tensor. A missing binding, a shape mismatch
 * or a second claim on a tensor within the same map throws.
 */
#include "engine/assets/weight_adapter_bindings.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ggml.h"

namespace engine::assets {

namespace {

constexpr std::string_view k_weight_suffix = ".weight";

// Applied on both add and resolve, so "q.weight" and "q" share one key. Other endings stay, which
// keeps "q.bias" apart.
std::string without_weight_suffix(std::string_view target) {
    if (target.ends_with(k_weight_suffix)) {
        target.remove_suffix(k_weight_suffix.size());
    }
    return std::string(target);
}

// Offset 0 with count 0 is the mark for a whole tensor. A single target that spells out the full
// row count is not whole by this test and goes through the slicing path.
bool is_whole_tensor(const std::vector<WeightAdapterTarget>& targets) {
    return targets.size() == 1 && targets.front().row_offset == 0 && targets.front().row_count == 0;
}

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(std::move(message));
}

// Two target names can lead to one tensor, for instance the dotted and underscored spellings of
// the same layer. The second is refused, since emplace would silently keep the first.
void store_update(WeightAdapter& bound, const std::string& tensor, WeightUpdate update) {
    if (!bound.updates.emplace(tensor, std::move(update)).second) {
        fail("multiple adapter updates target " + tensor);
    }
}

// Splits an update by output rows. A row of B·A depends only on the same row of B, so each slice
// gets its own rows of B and a full copy of A. With rank 2 and out 6, slices of 4 and 2 rows take
// B values 0 to 7 and 8 to 11.
void bind_low_rank_slices(const TensorSource& source, const std::string& target, const WeightUpdate& update,
                          const LowRankWeightUpdate& low_rank, const std::vector<WeightAdapterTarget>& targets,
                          WeightMergeMode mode, WeightAdapter& bound) {
    // A hand-built update whose B does not hold out × rank values must not be sliced past its end.
    if (low_rank.rank < 1 || low_rank.out < 1 ||
        low_rank.b.size() != static_cast<std::size_t>(low_rank.out) * static_cast<std::size_t>(low_rank.rank)) {
        fail("adapter A/B dimensions or values mismatch for " + target);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const WeightAdapterTarget& binding : targets) {
        const std::int64_t count = binding.row_count == 0 ? low_rank.out : binding.row_count;
        // Compared by subtraction so that a huge offset cannot overflow. A count above out makes
        // the right side negative, which an offset of 0 or more exceeds.
        if (count < 1 || binding.row_offset < 0 || binding.row_offset > low_rank.out - count) {
            fail("adapter output slice is invalid: " + target);
        }
        require_tensor_shape(source, binding.tensor_name, {count, low_rank.in});
        const auto first = low_rank.b.begin() + binding.row_offset * low_rank.rank;
        LowRankWeightUpdate slice{low_rank.a, std::vector<float>(first, first + count * low_rank.rank), low_rank.rank,
                                  low_rank.in, count};
        store_update(bound, binding.tensor_name, WeightUpdate{std::move(slice), update.scale, mode});
        ranges.emplace_back(binding.row_offset, binding.row_offset + count);
    }
    // Sorting lets the bindings be listed in any order. The ranges must then join end to end from
    // row 0: [0,4) and [4,6) pass for out 6, while a second range starting at 3 overlaps and one
    // starting at 5 leaves a gap.
    std::sort(ranges.begin(), ranges.end());
    std::int64_t end = 0;
    for (const auto& [first, last] : ranges) {
        if (first != end) {
            fail("adapter output slices overlap or leave a gap: " + target);
        }
        end = last;
    }
    if (end != low_rank.out) {
        fail("adapter output rows were not fully bound: " + target);
    }
}

}  // namespace

// Registers the target under two spellings, because some adapters write layer names with
// underscores: "blocks.0.q.weight" is found as "blocks.0.q" and as "blocks_0_q". A name without
// dots inserts the same key twice, which insert accepts.
void WeightAdapterBindings::add(std::string_view target, std::vector<WeightAdapterTarget> targets) {
    std::string key = without_weight_suffix(target);
    insert(key, targets);
    std::replace(key.begin(), key.end(), '.', '_');
    insert(key, targets);
}

void WeightAdapterBindings::add(std::string_view target, std::string_view tensor) {
    add(target, std::vector<WeightAdapterTarget>{WeightAdapterTarget{std::string(tensor), 0, 0}});
}

// The lookup is exact apart from the suffix, as add has already stored both spellings. The
// reference points into this table and must not outlive it.
const std::vector<WeightAdapterTarget>& WeightAdapterBindings::resolve(std::string_view target) const {
    const auto found = bindings_.find(without_weight_suffix(target));
    if (found == bindings_.end()) {
        fail("adapter target has no model binding: " + std::string(target));
    }
    return found->second;
}

// Repeating a key with an equal list changes nothing. Underscoring can make distinct names
// collide, as "a.b_c" and "a_b.c" both become "a_b_c"; with different targets that is an error
// rather than a choice of the first.
void WeightAdapterBindings::insert(const std::string& key, const std::vector<WeightAdapterTarget>& targets) {
    const auto [found, inserted] = bindings_.try_emplace(key, targets);
    if (!inserted && found->second != targets) {
        fail("ambiguous adapter target binding: " + key);
    }
}

// Binds each model tensor to its own name and, where it starts with the prefix, to the shortened
// name too. With the prefix "model.", "model.q.weight" also answers to "q".
WeightAdapterBindings whole_tensor_bindings(const TensorSource& source, std::string_view optional_prefix) {
    WeightAdapterBindings bindings;
    for (const TensorMetadata& tensor : source.tensors()) {
        bindings.add(tensor.name, tensor.name);
        if (!optional_prefix.empty() && tensor.name.starts_with(optional_prefix)) {
            bindings.add(std::string_view(tensor.name).substr(optional_prefix.size()), tensor.name);
        }
    }
    return bindings;
}

// Takes the adapter by value so that factors and replacement values can be moved out of it instead
// of copied.
WeightAdapter bind_weight_adapter(const TensorSource& source, WeightAdapter adapter,
                                  const WeightAdapterBindings& bindings, WeightMergeMode mode) {
    WeightAdapter bound;
    for (auto& [target, update] : adapter.updates) {
        const std::vector<WeightAdapterTarget>& targets = bindings.resolve(target);
        if (std::holds_alternative<KroneckerWeightUpdate>(update.update)) {
            if (!is_whole_tensor(targets)) {
                fail("sliced LoKr targets are not supported: " + target);
            }
        } else if (!is_whole_tensor(targets)) {
            bind_low_rank_slices(source, target, update, std::get<LowRankWeightUpdate>(update.update), targets, mode,
                                 bound);
            continue;
        }
        const std::string& tensor = targets.front().tensor_name;
        // The shape is read before the update is moved away below. bind_low_rank_slices makes its
        // own check for each slice.
        require_tensor_shape(source, tensor, weight_update_shape(update));
        update.merge_mode = mode;
        store_update(bound, tensor, std::move(update));
    }
    // Replacements are collected in their own map, so a tensor may end up with both an update and
    // a replacement.
    for (auto& [target, replacement] : adapter.replacements) {
        const std::vector<WeightAdapterTarget>& targets = bindings.resolve(target);
        if (!is_whole_tensor(targets)) {
            fail("sliced full replacements are not supported: " + target);
        }
        const std::string& tensor = targets.front().tensor_name;
        require_tensor_shape(source, tensor, replacement.shape);
        if (mode == WeightMergeMode::delta_bf16) {
            for (float& value : replacement.values) {
                value = ggml_bf16_to_fp32(ggml_fp32_to_bf16(value));
            }
        }
        if (!bound.replacements.emplace(tensor, std::move(replacement)).second) {
            fail("multiple adapter replacements target " + tensor);
        }
    }
    return bound;
}

}  // namespace engine::assets
