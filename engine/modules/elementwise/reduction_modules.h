#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Reductions over one logical axis; the reduced axis stays with size 1.

namespace engine::modules {

struct ReduceConfig {
    std::int32_t axis = -1;  // negative values count from the end
};

class ReduceMeanModule {
public:
    explicit ReduceMeanModule(ReduceConfig config) : config_(config) {}

    const ReduceConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kReduceMeanSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    ReduceConfig config_;
};

class ReduceSumModule {
public:
    explicit ReduceSumModule(ReduceConfig config) : config_(config) {}

    const ReduceConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kReduceSumSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    ReduceConfig config_;
};

struct WeightedStatisticsConfig {
    std::int32_t axis = -1;
    float min_variance = 0.0f;
    float max_variance = 0.0f;
};

struct WeightedStatisticsResult {
    core::TensorValue mean;
    core::TensorValue stddev;
};

// Weighted mean and clamped standard deviation of input along the axis; the weights are expected
// to sum to 1 along it.
class WeightedStatisticsModule {
public:
    // Throws unless 0 <= min_variance (finite) <= max_variance (+inf allowed).
    explicit WeightedStatisticsModule(WeightedStatisticsConfig config);

    const WeightedStatisticsConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kWeightedStatisticsSchema; }

    WeightedStatisticsResult build(core::ModuleBuildContext& context, const core::TensorValue& input,
                                   const core::TensorValue& normalized_weights) const;

private:
    WeightedStatisticsConfig config_;
};

}  // namespace engine::modules
