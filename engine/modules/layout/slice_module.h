#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct SliceConfig {
    std::int32_t axis = 0;  // not normalised: negative axes are refused
    std::int64_t start = 0;
    std::int64_t length = 1;
};

// [start, start + length) along one logical axis, as a view with the input's strides.
class SliceModule {
public:
    explicit SliceModule(SliceConfig config) : config_(config) {}

    const SliceConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kSliceSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    SliceConfig config_;
};

}  // namespace engine::modules
