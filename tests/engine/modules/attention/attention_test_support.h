#pragma once

// Shared by the attention module tests: the attention reference fixture and small graph inputs.

#include <cstdint>
#include <initializer_list>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules::testing {

inline const Fixture& fixture() { return fixture_file("attention.json"); }

inline TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

// A graph input of the shape filled with zeros.
inline TensorValue zeros(ModuleGraph& graph, const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

}  // namespace engine::modules::testing
