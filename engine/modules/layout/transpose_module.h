#pragma once

#include <array>
#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct TransposeConfig {
    std::array<std::int32_t, 4> axes{0, 1, 2, 3};  // entry i: the input axis that becomes output axis i
    std::uint64_t rank = 0;                        // entries used; must equal the input's rank
};

// Permutes logical axes; the result is a view of the input, nothing is copied.
class TransposeModule {
public:
    explicit TransposeModule(TransposeConfig config) : config_(config) {}

    const TransposeConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kTransposeSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    TransposeConfig config_;
};

}  // namespace engine::modules
