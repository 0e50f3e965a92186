#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

// input [batch, channels, time, features] times a [batch, time] keep mask of any element type
// (cast to F32), F32.
class TimeMask4dModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kTimeMask4dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& mask) const;
};

}  // namespace engine::modules
