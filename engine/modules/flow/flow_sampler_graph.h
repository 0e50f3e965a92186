#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_value.h"

// Flow-matching sampler updates and guidance rules as graph nodes, and a driver that runs a whole
// step loop on the back end with per-step inputs streamed from host tables. Times are noise
// levels: 1 is pure noise, 0 is clean. Every tensor touched must be F32.

namespace engine::modules {

struct FlowSamplerEulerGraphConfig {
    std::int32_t round_product_bf16 = 0;  // 1: v * dt rounded to BF16 values
    std::int32_t round_result_bf16 = 0;   // 1: the updated latent rounded to BF16 values
};

// x + v * dt; dt is one value or [x0, 1, 1].
class FlowSamplerEulerGraphModule {
public:
    explicit FlowSamplerEulerGraphModule(FlowSamplerEulerGraphConfig config) : config_(config) {}

    const FlowSamplerEulerGraphConfig& config() const { return config_; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& x, const core::TensorValue& v,
                            const core::TensorValue& dt) const;

private:
    FlowSamplerEulerGraphConfig config_;
};

// (x - v * t) * (1 - t_next) + noise * t_next, with t and t_next [x0, 1, 1].
class FlowSamplerPingPongGraphModule {
public:
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& x, const core::TensorValue& v,
                            const core::TensorValue& noise, const core::TensorValue& t,
                            const core::TensorValue& t_next) const;
};

// n + (p - n) * s, s one value.
class FlowSamplerCfgGraphModule {
public:
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& p, const core::TensorValue& n,
                            const core::TensorValue& s) const;
};

// Adaptive projected guidance without momentum or norm threshold: the guidance difference is split
// into its part along the reference r (optionally masked) and the orthogonal rest, mixed by q, and
// applied with weight s - 1.
class FlowSamplerApgGraphModule {
public:
    // std::invalid_argument "APG requires reduction axes" and "APG axes must be distinct non-batch
    // axes" (each axis 1 or 2); the axes are kept sorted.
    explicit FlowSamplerApgGraphModule(std::vector<int> axes);

    const std::vector<int>& axes() const { return axes_; }

    // p, n, r [B, ., .]; s and q one value each; mask broadcastable to p or absent.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& p, const core::TensorValue& n,
                            const core::TensorValue& r, const core::TensorValue& s, const core::TensorValue& q,
                            const core::TensorValue& mask) const;

private:
    std::vector<int> axes_;
};

// One per-step input: step i writes source bytes [i * bytes_per_step, (i + 1) * bytes_per_step) into
// the target at byte offset.
struct FlowSamplerStepUpload {
    core::TensorValue target;
    std::uint64_t offset = 0;
    std::uint64_t bytes_per_step = 0;
    const void* source = nullptr;
    std::uint64_t source_bytes = 0;
};

struct FlowSamplerGraphSequence {
    std::uint64_t steps = 0;
    std::vector<FlowSamplerStepUpload> uploads;  // in upload order
    std::vector<std::uint64_t> graph_indices;    // one per step; empty: graph 0 every step
};

// Drives an allocated graph set whose graphs read and overwrite one latent tensor. The graph set
// and the latent belong to the caller and must outlive the runtime. One thread at a time.
class DeviceFlowSamplerRuntime {
public:
    // std::runtime_error "Flow sampler graph math requires F32 tensors" for a latent of another type.
    DeviceFlowSamplerRuntime(core::PreparedGraph& graphs, core::TensorValue latent);

    // Checks everything before the first write (a refused sequence leaves the latent untouched),
    // then writes initial, runs the steps and returns the final latent.
    std::vector<float> run(const std::vector<float>& initial, const FlowSamplerGraphSequence& sequence);

private:
    core::PreparedGraph* graphs_;
    core::TensorValue latent_;
};

}  // namespace engine::modules
