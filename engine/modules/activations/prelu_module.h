#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct PReluConfig {
    std::uint64_t channel_axis = 1;  // the logical axis a per-channel slope runs along
};

// max(x, 0) + slope * min(x, 0). The slope has the input's shape, one element, or one element
// per channel of channel_axis. F32.
class PReluModule {
public:
    explicit PReluModule(PReluConfig config) : config_(config) {}

    const PReluConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kPReLUSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& slope) const;

private:
    PReluConfig config_;
};

}  // namespace engine::modules
