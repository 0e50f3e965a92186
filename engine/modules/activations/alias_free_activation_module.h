#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct AliasFreeActivationConfig {
    std::int64_t channels = 0;        // C
    std::int64_t kernel_size = 0;     // K, the down-sampling filter
    std::int64_t upsample_ratio = 2;  // R, divides K; the graph interleaves two phases, so 2
    std::int32_t kind = 0;            // 0: SnakeBeta with a precomputed inverse beta
};

// Per-channel filters and activation parameters, F32; c = K / R.
struct AliasFreeActivationWeights {
    core::TensorValue alpha;           // [C]
    core::TensorValue inv_beta;        // [C]
    core::TensorValue up_filter_even;  // [C, 1, 1, c]
    core::TensorValue up_filter_odd;   // [C, 1, 1, c]
    core::TensorValue down_filter;     // [C, 1, 1, K]
};

// A periodic activation at twice the rate: polyphase low-pass upsampling, x + sin^2(alpha x) /
// beta, then low-pass filtering and decimation back to the input rate.
class AliasFreeActivationModule {
public:
    // Throws "AliasFreeActivationConfig.channels must be positive",
    // "AliasFreeActivationConfig.kernel_size must be positive",
    // "AliasFreeActivationConfig.upsample_ratio must divide kernel_size".
    explicit AliasFreeActivationModule(AliasFreeActivationConfig config);

    const AliasFreeActivationConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kAliasFreeActivationSchema; }

    // input [1, C, T] -> [1, C, T], F32. A batch above 1 or a ratio other than 2 cannot form the
    // two-phase graph: "AliasFreeActivation requires batch 1 and upsample_ratio 2".
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const AliasFreeActivationWeights& weights) const;

private:
    AliasFreeActivationConfig config_;
};

}  // namespace engine::modules
