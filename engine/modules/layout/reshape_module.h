#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct ReshapeConfig {
    core::TensorShape shape;  // the target logical shape
};

// The same elements under another logical shape; keeps the element type.
class ReshapeModule {
public:
    explicit ReshapeModule(ReshapeConfig config) : config_(config) {}

    const ReshapeConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kReshapeSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const {
        return core::reshape_tensor(context, input, config_.shape);
    }

private:
    ReshapeConfig config_;
};

}  // namespace engine::modules
