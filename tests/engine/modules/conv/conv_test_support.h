#pragma once

// Shared by the convolution tests: generated operands and fixture cases as graph inputs.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules::testing {

// An input of reproducible normally distributed values.
inline TensorValue random_input(ModuleGraph& graph, std::initializer_list<std::int64_t> dims, unsigned seed,
                                ggml_type type = GGML_TYPE_F32) {
    const TensorShape shape = TensorShape::from_dims(dims);
    return graph.input(shape, normal_values(static_cast<std::size_t>(shape.num_elements()), seed), type);
}

inline TensorValue zeros(ModuleGraph& graph, std::initializer_list<std::int64_t> dims, ggml_type type = GGML_TYPE_F32) {
    const TensorShape shape = TensorShape::from_dims(dims);
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

// Entry `index` of a list setting of a case, narrowed to the 32-bit fields of the configurations.
inline std::int32_t setting(const Fixture& f, const std::string& name, const std::string& key, std::size_t index) {
    return static_cast<std::int32_t>(f.at(name).require(key).as_array().at(index).as_i64());
}

}  // namespace engine::modules::testing
