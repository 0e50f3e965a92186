#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct RepeatConfig {
    core::TensorShape shape;  // same rank as the input, every dimension a multiple of the input's
};

// Tiles the input into the target shape; keeps the element type.
class RepeatModule {
public:
    explicit RepeatModule(RepeatConfig config) : config_(config) {}

    const RepeatConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kRepeatSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    RepeatConfig config_;
};

}  // namespace engine::modules
