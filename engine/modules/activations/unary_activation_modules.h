#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Element-wise activations over inputs of rank 1 to 4 (made backend-addressable first). Each
// result has the input's shape and is recorded as F32 unless noted.

namespace engine::modules {

// The activations without settings, each a fixed node sequence.
enum class UnaryActivation {
    relu,
    sigmoid,
    tanh,
    sqrt,
    bf16_round,  // each value rounded to the nearest BF16 value, kept in F32 storage
    elu,
    softmax,   // over the last logical axis
    selu,      // lambda * (max(x, 0) + alpha * expm1(min(x, 0)))
    swoosh_l,  // softplus(x - 4) - 0.08 x - 0.035
    swoosh_r,  // softplus(x - 1) - 0.08 x - 0.3132617
};

template <UnaryActivation Kind>
class UnaryActivationModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema();

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;
};

using ReluModule = UnaryActivationModule<UnaryActivation::relu>;
using SigmoidModule = UnaryActivationModule<UnaryActivation::sigmoid>;
using TanhModule = UnaryActivationModule<UnaryActivation::tanh>;
using SqrtModule = UnaryActivationModule<UnaryActivation::sqrt>;
using Bf16RoundModule = UnaryActivationModule<UnaryActivation::bf16_round>;
using EluModule = UnaryActivationModule<UnaryActivation::elu>;
using SoftmaxModule = UnaryActivationModule<UnaryActivation::softmax>;
using SeluModule = UnaryActivationModule<UnaryActivation::selu>;
using SwooshLModule = UnaryActivationModule<UnaryActivation::swoosh_l>;
using SwooshRModule = UnaryActivationModule<UnaryActivation::swoosh_r>;

extern template class UnaryActivationModule<UnaryActivation::relu>;
extern template class UnaryActivationModule<UnaryActivation::sigmoid>;
extern template class UnaryActivationModule<UnaryActivation::tanh>;
extern template class UnaryActivationModule<UnaryActivation::sqrt>;
extern template class UnaryActivationModule<UnaryActivation::bf16_round>;
extern template class UnaryActivationModule<UnaryActivation::elu>;
extern template class UnaryActivationModule<UnaryActivation::softmax>;
extern template class UnaryActivationModule<UnaryActivation::selu>;
extern template class UnaryActivationModule<UnaryActivation::swoosh_l>;
extern template class UnaryActivationModule<UnaryActivation::swoosh_r>;

struct LeakyReluConfig {
    float negative_slope = 0.01f;
};

class LeakyReluModule {
public:
    explicit LeakyReluModule(LeakyReluConfig config) : config_(config) {}

    const LeakyReluConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kLeakyReLUSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    LeakyReluConfig config_;
};

struct GeluConfig {
    std::int32_t mode = 0;  // 0 exact (erf), 1 tanh approximation, 2 quick (sigmoid) approximation
};

// The tanh approximation records the node's own type (F16 for F16 input); the others F32. The
// mode is checked before the context.
class GeluModule {
public:
    explicit GeluModule(GeluConfig config) : config_(config) {}

    const GeluConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGELUSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    GeluConfig config_;
};

class SiluModule {
public:
    bool preserve_type = false;  // record the input's type instead of F32

    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kSiLUSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;
};

}  // namespace engine::modules
