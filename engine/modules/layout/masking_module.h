#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

// input [batch, frames, channels] times an I32 [batch, frames] frame mask, F32.
class MaskingModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kMaskingSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& mask) const;
};

}  // namespace engine::modules
