/*
 * Builds one ggml graph per denoising phase, all working on one latent tensor, and runs them
 * singly or through a sampler. Construction validates each phase, adds a copy of the updated
 * latent back into the latent, sets the back end's fusion mask, then allocates. Fusion settings
 * are tied to the graphs and must be cleared before those are destroyed.
 */
#include "engine/modules/flow/device_denoiser_runtime.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "ggml-backend.h"

namespace engine::modules {

using core::TensorValue;

DeviceDenoiserRuntime::DeviceDenoiserRuntime(const core::ExecutionContext& context, core::PreparedGraphConfig config,
                                             const DeviceDenoiserPhaseBuilder& builder,
                                             DeviceDenoiserOptimizations optimizations)
    : DeviceDenoiserRuntime(context, std::move(config), std::vector<DeviceDenoiserPhaseBuilder>{builder},
                            optimizations) {}

DeviceDenoiserRuntime::DeviceDenoiserRuntime(const core::ExecutionContext& context, core::PreparedGraphConfig config,
                                             const std::vector<DeviceDenoiserPhaseBuilder>& builders,
                                             DeviceDenoiserOptimizations optimizations)
    : backend_(context.backend()), graphs_(std::make_unique<core::PreparedGraph>(context, std::move(config))) {
    if (builders.empty()) throw std::runtime_error("Device denoiser requires at least one phase");
    try {
        if (ggml_backend_dev_t device = ggml_backend_get_device(backend_); device != nullptr) {
            if (ggml_backend_reg_t registry = ggml_backend_dev_backend_reg(device); registry != nullptr) {
                // The setter is optional: if the back end does not export it, the pointer is null
                // and fusion calls are skipped.
                set_fusions_ = reinterpret_cast<SetGraphFusions>(
                    ggml_backend_reg_get_proc_address(registry, "ggml_backend_set_graph_fusions"));
            }
        }
        // One bit per option: options 0 and 2 together give 1 | 4 = 5.
        const std::uint32_t mask = (optimizations.fusion_bit_0 ? 1u : 0u) | (optimizations.fusion_bit_1 ? 2u : 0u) |
                                   (optimizations.fusion_bit_2 ? 4u : 0u);
        for (std::size_t phase = 0; phase < builders.size(); ++phase) {
            // Graph 0 already exists, so only later phases add one. predict uses the phase number
            // as graph index, so the two must stay in step.
            const std::size_t index = phase == 0 ? 0 : graphs_->add_graph(std::to_string(phase));
            core::ModuleBuildContext build = graphs_->build_context();
            DeviceDenoiserGraph result = builders[phase](build);
            if (!result.latent.valid() || !result.prediction.valid() || !result.updated_latent.valid()) {
                throw std::runtime_error("Device denoiser requires latent, prediction and updated latent tensors");
            }
            core::validate_shape(result.updated_latent, result.latent.shape, "updated denoiser latent");
            if (result.latent.tensor->type != GGML_TYPE_F32 || result.updated_latent.tensor->type != GGML_TYPE_F32) {
                throw std::runtime_error("Device denoiser sampling requires F32 latent state");
            }
            // Several graphs read and write this tensor, so its storage cannot come from any one
            // graph's allocation.
            if (builders.size() > 1 && result.latent.tensor->buffer == nullptr) {
                throw std::runtime_error("Multiphase denoising requires separately allocated latent storage");
            }
            if (phase > 0 && result.latent.tensor != phases_.front().latent.tensor) {
                throw std::runtime_error("Device denoiser phases must share one persistent latent tensor");
            }
            ggml_cgraph* graph = graphs_->graph(index);
            ggml_set_output(result.prediction.tensor);
            // The latent crosses computes: as an output, the allocator never lends its memory.
            ggml_set_output(result.latent.tensor);
            // The prediction is expanded before the copy, so its nodes come first and read the old
            // latent, not the overwritten one.
            ggml_build_forward_expand(graph, result.prediction.tensor);
            // A phase that returns the latent itself has nothing to copy.
            if (result.updated_latent.tensor != result.latent.tensor) {
                ggml_tensor* copy = ggml_cpy(build.ggml, result.updated_latent.tensor, result.latent.tensor);
                ggml_set_output(copy);
                ggml_build_forward_expand(graph, copy);
            }
            if (set_fusions_ != nullptr) set_fusions_(backend_, graph, mask);
            phases_.push_back(result);
        }
        graphs_->allocate();
        sampler_ = std::make_unique<DeviceFlowSamplerRuntime>(*graphs_, phases_.front().latent);
    } catch (...) {
        // The destructor does not run when this constructor throws, so phases already registered
        // are cleared here while graphs_ still exists.
        clear_fusions();
        throw;
    }
}

DeviceDenoiserRuntime::~DeviceDenoiserRuntime() {
    // Needs the graphs, so it comes first; the sampler and phases refer to them and go before
    // graphs_.
    clear_fusions();
    sampler_.reset();
    phases_.clear();
    graphs_.reset();
}

void DeviceDenoiserRuntime::clear_fusions() noexcept {
    if (set_fusions_ == nullptr || !graphs_) return;
    // Mask 0 is set on every graph, including those a failed construction never reached.
    for (std::size_t i = 0; i < graphs_->graph_count(); ++i) {
        if (ggml_cgraph* graph = graphs_->graph(i); graph != nullptr) set_fusions_(backend_, graph, 0);
    }
}

std::vector<float> DeviceDenoiserRuntime::predict(std::size_t phase) {
    if (phase >= phases_.size()) throw std::out_of_range(graphs_->label() + " denoiser phase out of range");
    graphs_->compute(phase);
    // Timing starts after the compute call, so the logged value covers the read-back.
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> values = core::read_tensor_float(phases_[phase].prediction.tensor);
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    debug::timing_log_scalar(graphs_->label() + ".output_read_ms", elapsed);
    return values;
}

std::vector<float> DeviceDenoiserRuntime::sample(const std::vector<float>& initial,
                                                 const FlowSamplerGraphSequence& sequence) {
    return sampler_->run(initial, sequence);
}

}  // namespace engine::modules
