#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

// Batched matrix product [..., M, K] x [..., K, N] -> [..., M, N] (rank 2 to 4, equal batches).
class MatMulModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kMatMulSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& lhs,
                            const core::TensorValue& rhs) const;
};

}  // namespace engine::modules
