/*
 * Loads the tensors of one layer from a fixture case into a graph; the linear loader does the
 * lookups, and the convolution and normalisation loaders repack its result into their own weight
 * types.
 */
#pragma once

// Layer weights of a fixture case as graph inputs: the case stores each layer under
// prefix + ".weight" and, when the layer has one, prefix + ".bias".

#include <string>

#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules::testing {

// Tests for a key without creating a graph input, which allows optional tensors to be probed
// first.
inline bool has_tensor(const Fixture& fixture, const std::string& case_name, const std::string& key) {
    return fixture.at(case_name).find(key) != nullptr;
}

inline LinearWeights fixture_linear(const Fixture& fixture, ModuleGraph& graph, const std::string& case_name,
                                    const std::string& prefix) {
    LinearWeights weights;
    weights.weight = fixture.input(graph, case_name, prefix + ".weight");
    // A missing bias is not an error: the flag then keeps its initial value and the bias stays
    // empty.
    if (has_tensor(fixture, case_name, prefix + ".bias")) {
        weights.bias = fixture.input(graph, case_name, prefix + ".bias");
        weights.has_bias = true;
    }
    return weights;
}

inline Conv1dWeights fixture_conv1d(const Fixture& fixture, ModuleGraph& graph, const std::string& case_name,
                                    const std::string& prefix) {
    const LinearWeights linear = fixture_linear(fixture, graph, case_name, prefix);
    // Conv1dWeights has no flag; an empty optional is what marks a layer without bias.
    Conv1dWeights weights{linear.weight, std::nullopt};
    if (linear.has_bias) {
        weights.bias = linear.bias;
    }
    return weights;
}

inline NormWeights fixture_norm(const Fixture& fixture, ModuleGraph& graph, const std::string& case_name,
                                const std::string& prefix) {
    const LinearWeights linear = fixture_linear(fixture, graph, case_name, prefix);
    // The weight is always marked as present, while the bias passes on the flag found by the
    // lookup.
    return {linear.weight, true, linear.bias, linear.has_bias};
}

}  // namespace engine::modules::testing
