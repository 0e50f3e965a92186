#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct ConcatConfig {
    std::int32_t axis = 0;
    bool concat_lowering = false;  // kernel hint for back ends that read it
};

// lhs followed by rhs along one logical axis; both of one element type, kept in the result.
class ConcatModule {
public:
    explicit ConcatModule(ConcatConfig config) : config_(config) {}

    const ConcatConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kConcatSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& lhs,
                            const core::TensorValue& rhs) const;

private:
    ConcatConfig config_;
};

}  // namespace engine::modules
