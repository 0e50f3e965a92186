#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Periodic activations of neural vocoders over channel-first [..., C, T] inputs (rank 2 to 4)
// with one parameter per channel. Results are F32.

namespace engine::modules {

struct Snake1dConfig {
    std::int64_t hidden_size = 0;  // C
};

struct Snake1dWeights {
    core::TensorValue alpha;          // [C], [..., C, 1] broadcast shape, or the input's shape
    core::TensorValue inverse_alpha;  // precomputed 1/alpha: [C] or the broadcast shape
    bool has_inverse_alpha = false;
};

// x + sin^2(alpha x) / alpha.
class Snake1dModule {
public:
    // Throws "Snake1dConfig.hidden_size must be positive".
    explicit Snake1dModule(Snake1dConfig config);

    const Snake1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kSnake1dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Snake1dWeights& weights) const;

private:
    Snake1dConfig config_;
};

struct SnakeBeta1dConfig {
    std::int64_t hidden_size = 0;
    bool logscale = false;  // alpha and beta are stored as logarithms
};

struct SnakeBeta1dWeights {
    core::TensorValue alpha;  // [C]
    core::TensorValue beta;   // [C]
};

// x + sin^2(alpha x) / (beta + 1e-9). CUDA gets a node sequence of its own for [C, T] inputs.
class SnakeBeta1dModule {
public:
    // Throws "SnakeBeta1dConfig.hidden_size must be positive".
    explicit SnakeBeta1dModule(SnakeBeta1dConfig config);

    const SnakeBeta1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kSnakeBeta1dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const SnakeBeta1dWeights& weights) const;

private:
    SnakeBeta1dConfig config_;
};

}  // namespace engine::modules
