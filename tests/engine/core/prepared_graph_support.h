#pragma once

// Fixtures of the prepared-graph tests: contexts, chains of exact scale nodes with a naive
// reference, exception matchers, and a fake Metal registry for the non-host paths.

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/core/fake_backend_registry.h"
#include "tests/support/expected_error.h"

namespace engine::core::testing {

inline ExecutionContext cpu_context(float moe_cpu_share = 0.0f) {
    return ExecutionContext({BackendType::cpu, 0, 2, ""}, moe_cpu_share);
}

inline FakeDeviceSpec picky_metal_device() {
    FakeDeviceSpec spec = fake_device("MTL1", "Apple M9 picky");
    spec.rejects = [](const ggml_tensor* op) { return std::string(op->name) == "node6"; };
    return spec;
}

// "MTL" devices wrapping the CPU: device 0 runs every node, device 1 refuses nodes named
// "node6". Registered once per process.
inline FakeBackendRegistry& fake_metal() {
    static FakeBackendRegistry registry("MTL", {fake_device("MTL0", "Apple M9"), picky_metal_device()});
    static const bool registered = (ensure_backends_loaded(), registry.register_with_ggml(), true);
    (void)registered;
    return registry;
}

inline ExecutionContext metal_context(float moe_cpu_share = 0.0f, int device = 0) {
    fake_metal();
    return ExecutionContext({BackendType::metal, device, 2, ""}, moe_cpu_share);
}

inline PreparedGraphConfig graph_config(std::string label = "dit", std::uint64_t persistent_capacity = 0) {
    return {.label = std::move(label),
            .metadata_capacity = std::uint64_t{1} << 20,
            .node_capacity = 64,
            .persistent_capacity = persistent_capacity};
}

// The context a set's graphs are built in.
inline ggml_context* meta(const PreparedGraph& set) {
    return set.build_context().ggml;
}

using test_support::expect_throw;

// Powers of two keep every chain value exact.
inline float chain_scale(int i) { return i % 2 == 0 ? 2.0f : 0.5f; }

inline std::vector<float> chain_reference(std::vector<float> values, int from, int to) {
    for (int i = from; i < to; ++i) {
        for (float& v : values) {
            v = v * chain_scale(i) + 1.0f;
        }
    }
    return values;
}

// input -> node0 -> ... -> node(count-1), node i = node(i-1) * chain_scale(i) + 1, built
// into one graph of a prepared graph.
struct Chain {
    ggml_tensor* input = nullptr;
    std::vector<ggml_tensor*> nodes;

    static Chain build(ggml_context* ctx, ggml_cgraph* graph, int count, std::int64_t width = 4,
                       ggml_tensor* input = nullptr) {
        Chain chain;
        chain.input = input != nullptr ? input : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
        ggml_set_input(chain.input);
        ggml_tensor* cur = chain.input;
        for (int i = 0; i < count; ++i) {
            cur = ggml_scale_bias(ctx, cur, chain_scale(i), 1.0f);
            ggml_format_name(cur, "node%d", i);
            chain.nodes.push_back(cur);
        }
        ggml_set_output(cur);
        ggml_build_forward_expand(graph, cur);
        return chain;
    }

    ggml_tensor* output() const { return nodes.back(); }
};

inline void write_f32(ggml_tensor* tensor, const std::vector<float>& values) {
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

inline std::vector<float> input_values(std::size_t width = 4) {
    std::vector<float> values(width);
    for (std::size_t i = 0; i < width; ++i) {
        values[i] = 0.25f * static_cast<float>(i);
    }
    return values;
}

}  // namespace engine::core::testing
