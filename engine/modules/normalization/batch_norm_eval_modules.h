#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Batch normalisation in evaluation form: the running statistics are folded into one scale and
// one bias per channel before the graph is built.

namespace engine::modules {

struct BatchNorm1dEvalConfig {
    std::int64_t channels = 0;
};

struct BatchNorm2dEvalConfig {
    std::int64_t channels = 0;
};

// scale and bias [channels]; build requires both.
struct BatchNorm1dEvalWeights {
    core::TensorValue scale;
    core::TensorValue bias;
};

struct BatchNorm2dEvalWeights {
    core::TensorValue scale;
    core::TensorValue bias;
};

// x * scale + bias per channel of [batch, channels, frames].
class BatchNorm1dEvalModule {
public:
    explicit BatchNorm1dEvalModule(BatchNorm1dEvalConfig config);

    const BatchNorm1dEvalConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kBatchNorm1dEvalSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const BatchNorm1dEvalWeights& weights) const;

private:
    BatchNorm1dEvalConfig config_;
};

// x * scale + bias per channel of [batch, channels, height, width].
class BatchNorm2dEvalModule {
public:
    explicit BatchNorm2dEvalModule(BatchNorm2dEvalConfig config);

    const BatchNorm2dEvalConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kBatchNorm2dEvalSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const BatchNorm2dEvalWeights& weights) const;

private:
    BatchNorm2dEvalConfig config_;
};

}  // namespace engine::modules
