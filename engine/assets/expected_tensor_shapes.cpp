/*
 * Builds a flat list of tensor names with their shapes and compares it with what a source records.
 * The layer helpers all go through add, which keeps insertion order and does not merge duplicates,
 * so a name added twice is checked twice. The comparison reads metadata only.
 */
#include "engine/assets/expected_tensor_shapes.h"

#include <stdexcept>
#include <utility>

#include "engine/assets/tensor_conversion.h"

namespace engine::assets {

void ExpectedTensorShapes::add(std::string name, std::vector<std::int64_t> shape) {
    entries_.push_back({std::move(name), std::move(shape)});
}

void ExpectedTensorShapes::linear(const std::string& name, std::int64_t out, std::int64_t in, bool with_bias) {
    add(name + ".weight", {out, in});
    if (with_bias) add(name + ".bias", {out});
}

void ExpectedTensorShapes::conv1d(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel) {
    add(name + ".weight", {out, in, kernel});
    add(name + ".bias", {out});
}

void ExpectedTensorShapes::layer_norm(const std::string& name, std::int64_t width) {
    add(name + ".weight", {width});
    add(name + ".bias", {width});
}

void ExpectedTensorShapes::append(const ExpectedTensorShapes& other) {
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

void check_present_tensor_shapes(const TensorSource& source, const ExpectedTensorShapes& table) {
    for (const ExpectedTensorShape& expected : table.entries()) {
        if (!source.has_tensor(expected.name)) continue;
        validate_expected_shape(expected.name, source.require_metadata(expected.name).shape, expected.shape);
    }
}

void require_count_within_tensors(const TensorSource& source, const std::string& what, std::int64_t count) {
    const std::size_t tensors = source.tensors().size();
    // Testing for a positive count first makes the unsigned cast sound; a negative one would
    // become huge. Zero and negative counts pass, as does a count equal to the number of tensors.
    if (count > 0 && static_cast<std::uint64_t>(count) > tensors) {
        throw std::runtime_error(what + " (" + std::to_string(count) + ") is more than the " + std::to_string(tensors) +
                                 " tensors of the package");
    }
}

}  // namespace engine::assets
