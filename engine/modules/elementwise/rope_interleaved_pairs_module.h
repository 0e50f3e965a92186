#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

// Rotates split even/odd halves by cos/sin tables and returns the pairs interleaved: inputs of
// one shape [..., n, 1] give [..., n, 2] in even's type. Only back ends with a kernel for the
// operation can compute it; the CPU has none.
class RopeInterleavedPairsModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kRopeInterleavedPairsSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& even,
                            const core::TensorValue& odd, const core::TensorValue& cos,
                            const core::TensorValue& sin) const;
};

}  // namespace engine::modules
