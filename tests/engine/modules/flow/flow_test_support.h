#pragma once

// A small prepared graph on the CPU back end for the flow-sampler tests: inputs are declared in
// its build context, graphs are allocated once and computed as often as a test needs.

#include <cstdint>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_transfer.h"
#include "engine/core/tensor_value.h"

namespace engine::modules::flow_testing {

using core::TensorShape;
using core::TensorValue;

inline TensorShape shape_of(std::initializer_list<std::int64_t> dims) { return TensorShape::from_dims(dims); }

class FlowGraph {
public:
    FlowGraph() : context_({core::BackendType::cpu, 0, 1, ""}), graphs_(context_, {"flow", 8u << 20, 1024, 1u << 20}) {
        build_ = graphs_.build_context();
    }

    core::ExecutionContext& execution_context() { return context_; }
    core::PreparedGraph& graphs() { return graphs_; }
    core::ModuleBuildContext& build() { return build_; }

    TensorValue input(const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
        TensorValue value = core::make_tensor(build_, type, shape);
        ggml_set_input(value.tensor);
        ggml_set_output(value.tensor);
        return value;
    }
    // A tensor with a buffer of its own, outside the graphs' scratch memory.
    TensorValue persistent(const TensorShape& shape) {
        return core::make_tensor(graphs_.persistent_build_context(), GGML_TYPE_F32, shape);
    }

    // Adds the output to graph 0, allocates and computes once with the given input values.
    std::vector<float> evaluate(const TensorValue& output, const std::vector<std::pair<TensorValue, std::vector<float>>>& values) {
        ggml_set_output(output.tensor);
        ggml_build_forward_expand(graphs_.graph(0), output.tensor);
        graphs_.allocate();
        for (const auto& [tensor, data] : values) core::write_tensor_f32(tensor, data);
        graphs_.compute(0);
        return core::read_tensor_float(output.tensor);
    }

private:
    core::ExecutionContext context_;
    core::PreparedGraph graphs_;
    core::ModuleBuildContext build_;
};

// Deterministic values in [-1, 1).
inline std::vector<float> ramp(std::size_t count, float phase) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(((static_cast<int>(i) * 7 + static_cast<int>(phase * 13.0f)) % 23) - 11) / 11.5f;
    }
    return values;
}

}  // namespace engine::modules::flow_testing
