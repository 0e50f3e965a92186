/*
 * Builds single-input activations, all through one helper that checks the rank, makes the input
 * addressable, runs a node-building function and wraps the result in the input's shape.
 * Parameterless kinds come from a table that pairs each enumerator with its schema and node
 * function, and one class template reads it. Leaky ReLU, GELU and SiLU have their own build
 * methods because they depend on settings of the module object.
 */
#include "engine/modules/activations/unary_activation_modules.h"

#include <stdexcept>

#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorValue;

namespace {

// Checks the input, makes it addressable and wraps the last node of the sequence with the
// input's shape.
template <typename Nodes>
TensorValue build_activation(core::ModuleBuildContext& context, const TensorValue& input, Nodes&& nodes,
                             bool record_node_type = false) {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    ggml_tensor* node = nodes(ctx, x.tensor);
    // The result is labelled F32 unless the caller asks for the node's own type. This sets the
    // wrapper's type and converts no data.
    return core::wrap_tensor(node, input.shape, record_node_type ? node->type : GGML_TYPE_F32);
}

constexpr float kSeluAlpha = 1.67326319f;
constexpr float kSeluLambda = 1.05070102f;

ggml_tensor* selu(ggml_context* ctx, ggml_tensor* x) {
    // Splits x into max(x, 0) and min(x, 0); at least one of them is 0 for any x, and expm1(0) is
    // 0, so the sum acts as a branch. x = 2 gives 2 * 1.0507, about 2.101; x = -1 gives -0.6321 *
    // 1.6733 * 1.0507, about -1.111.
    ggml_tensor* positive = ggml_relu(ctx, x);
    ggml_tensor* negative = ggml_scale(ctx, ggml_relu(ctx, ggml_scale(ctx, x, -1.0f)), -1.0f);
    ggml_tensor* exponential = ggml_scale(ctx, ggml_expm1(ctx, negative), kSeluAlpha);
    return ggml_scale(ctx, ggml_add(ctx, positive, exponential), kSeluLambda);
}

// softplus(x - offset) - 0.08 x + bias.
ggml_tensor* swoosh(ggml_context* ctx, ggml_tensor* x, float offset, float bias) {
    // With offset 1 and bias -0.3132617, x = 0 gives softplus(-1) = 0.3132617 and the result is 0.
    // With offset 4 and bias -0.035 it gives 0.01815 - 0.035, about -0.0168.
    ggml_tensor* soft = ggml_softplus(ctx, ggml_scale_bias(ctx, x, 1.0f, -offset));
    ggml_tensor* linear = ggml_scale(ctx, x, -0.08f);
    return ggml_scale_bias(ctx, ggml_add(ctx, soft, linear), 1.0f, bias);
}

struct UnaryActivationEntry {
    const ModuleSchema* schema;
    ggml_tensor* (*nodes)(ggml_context*, ggml_tensor*);
};

// Indexed by UnaryActivation.
const UnaryActivationEntry kUnaryActivations[] = {
    {&kReLUSchema, ggml_relu},
    {&kSigmoidSchema, ggml_sigmoid},
    {&kTanhSchema, ggml_tanh},
    {&kSqrtSchema, ggml_sqrt},
    {&kBf16RoundSchema, ggml_round_bf16},
    {&kELUSchema, ggml_elu},
    {&kSoftmaxSchema, ggml_soft_max},
    {&kSELUSchema, selu},
    {&kSwooshLSchema, [](ggml_context* ctx, ggml_tensor* x) { return swoosh(ctx, x, 4.0f, -0.035f); }},
    {&kSwooshRSchema, [](ggml_context* ctx, ggml_tensor* x) { return swoosh(ctx, x, 1.0f, -0.3132617f); }},
};

// No bounds check: the enumerator's value is the row number. A new kind needs its row at the
// matching position, since a misplaced one would silently pair kinds with the wrong nodes.
const UnaryActivationEntry& entry(UnaryActivation kind) {
    return kUnaryActivations[static_cast<int>(kind)];
}

}  // namespace

template <UnaryActivation Kind>
const ModuleSchema* UnaryActivationModule<Kind>::static_schema() {
    return entry(Kind).schema;
}

template <UnaryActivation Kind>
TensorValue UnaryActivationModule<Kind>::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    return build_activation(context, input, entry(Kind).nodes);
}

// The template's member bodies are visible only in this source file, so each kind used elsewhere
// must be instantiated here or linking fails.
template class UnaryActivationModule<UnaryActivation::relu>;
template class UnaryActivationModule<UnaryActivation::sigmoid>;
template class UnaryActivationModule<UnaryActivation::tanh>;
template class UnaryActivationModule<UnaryActivation::sqrt>;
template class UnaryActivationModule<UnaryActivation::bf16_round>;
template class UnaryActivationModule<UnaryActivation::elu>;
template class UnaryActivationModule<UnaryActivation::softmax>;
template class UnaryActivationModule<UnaryActivation::selu>;
template class UnaryActivationModule<UnaryActivation::swoosh_l>;
template class UnaryActivationModule<UnaryActivation::swoosh_r>;

TensorValue LeakyReluModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    return build_activation(context, input, [&](ggml_context* ctx, ggml_tensor* x) {
        // The final false asks for a new result tensor instead of overwriting the input, which
        // other nodes may still read.
        return ggml_leaky_relu(ctx, x, config_.negative_slope, false);
    });
}

TensorValue GeluModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    // Mode 0 is the exact erf form, 1 the tanh approximation and 2 the quick sigmoid-based one.
    // Mode 1 takes its result type from the node, while the other two are labelled F32.
    switch (config_.mode) {
        case 0: return build_activation(context, input, ggml_gelu_erf);
        case 1: return build_activation(context, input, ggml_gelu, /*record_node_type=*/true);
        case 2: return build_activation(context, input, ggml_gelu_quick);
        default: throw std::runtime_error("Unsupported GELU approximation mode");
    }
}

TensorValue SiluModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    TensorValue result = build_activation(context, input, ggml_silu);
    // Replaces only the type label of the wrapper; no cast node is added to the graph.
    if (preserve_type) {
        result.type = input.type;
    }
    return result;
}

}  // namespace engine::modules
