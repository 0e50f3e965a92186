#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/core/module_build_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/flow/flow_sampler_graph.h"

// A denoiser whose phase graphs each read one persistent latent, predict a velocity, and copy the
// updated latent back into it, so a whole sampling loop runs without moving the latent to the host.

namespace engine::modules {

// What a phase builder returns.
struct DeviceDenoiserGraph {
    core::TensorValue latent;          // the persistent input every phase reads
    core::TensorValue prediction;      // what predict reads back
    core::TensorValue updated_latent;  // of the latent's shape; the latent itself for a pure prediction
};

// Bits 0, 1 and 2 of the fusion mask handed to a back end that offers graph fusions.
struct DeviceDenoiserOptimizations {
    bool fusion_bit_0 = true;
    bool fusion_bit_1 = true;
    bool fusion_bit_2 = true;
};

using DeviceDenoiserPhaseBuilder = std::function<DeviceDenoiserGraph(core::ModuleBuildContext&)>;

class DeviceDenoiserRuntime {
public:
    // One phase.
    DeviceDenoiserRuntime(const core::ExecutionContext& context, core::PreparedGraphConfig config,
                          const DeviceDenoiserPhaseBuilder& builder, DeviceDenoiserOptimizations optimizations);
    // One phase per builder, phase i in graph i. std::runtime_error "Device denoiser requires at
    // least one phase", "Device denoiser requires latent, prediction and updated latent tensors",
    // "Device denoiser sampling requires F32 latent state", "Multiphase denoising requires
    // separately allocated latent storage", "Device denoiser phases must share one persistent
    // latent tensor"; builder, allocation and computation errors pass through. A failed
    // construction leaves no fusion setting on any graph.
    DeviceDenoiserRuntime(const core::ExecutionContext& context, core::PreparedGraphConfig config,
                          const std::vector<DeviceDenoiserPhaseBuilder>& builders,
                          DeviceDenoiserOptimizations optimizations);
    ~DeviceDenoiserRuntime();
    DeviceDenoiserRuntime(const DeviceDenoiserRuntime&) = delete;
    DeviceDenoiserRuntime& operator=(const DeviceDenoiserRuntime&) = delete;

    // Computes the phase's graph and reads its prediction; std::out_of_range past the phases.
    std::vector<float> predict(std::size_t phase);
    // The whole step sequence on the shared latent; returns the final latent.
    std::vector<float> sample(const std::vector<float>& initial, const FlowSamplerGraphSequence& sequence);

    core::PreparedGraph& graphs() { return *graphs_; }
    const std::vector<DeviceDenoiserGraph>& phases() const { return phases_; }
    // Whether the back end offered the fusion procedure.
    bool has_fusion_procedure() const { return set_fusions_ != nullptr; }

private:
    using SetGraphFusions = void (*)(ggml_backend_t, ggml_cgraph*, std::uint32_t);

    void clear_fusions() noexcept;

    ggml_backend_t backend_;
    std::unique_ptr<core::PreparedGraph> graphs_;
    std::vector<DeviceDenoiserGraph> phases_;
    std::unique_ptr<DeviceFlowSamplerRuntime> sampler_;
    SetGraphFusions set_fusions_ = nullptr;
};

}  // namespace engine::modules
