/*
 * Expands LSTM cells and whole sequences into graph nodes, so a sequence is unrolled when the
 * graph is built and its node count grows with the number of steps. Shapes are checked first, then
 * the input is projected to four stacked gate blocks, and the cell function adds the recurrent
 * part and produces the next hidden and cell state. The sequence builder projects all steps at
 * once, threads the state through the cell function and joins the step outputs along time. The
 * bidirectional module runs that builder twice over the same input. Modules keep only their
 * configuration; weights and states are passed to every build.
 */
#include "engine/modules/recurrent/lstm_modules.h"

#include <stdexcept>
#include <vector>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// Both biases are checked because both projections are built with bias enabled. With input_size 80
// and hidden_size 256, weight_ih must be [1024, 80], weight_hh [1024, 256] and each bias [1024].
void validate_lstm_weights(const LSTMCellWeights& weights, std::int64_t input_size, std::int64_t hidden_size) {
    const std::int64_t gates = 4 * hidden_size;
    core::validate_shape(weights.weight_ih, TensorShape::from_dims({gates, input_size}), "weight_ih");
    core::validate_shape(weights.weight_hh, TensorShape::from_dims({gates, hidden_size}), "weight_hh");
    core::validate_shape(weights.bias_ih, TensorShape::from_dims({gates}), "bias_ih");
    core::validate_shape(weights.bias_hh, TensorShape::from_dims({gates}), "bias_hh");
}

// Input projection by weight_ih and bias_ih over the last axis.
TensorValue project_input(core::ModuleBuildContext& context, const TensorValue& input, const LSTMCellWeights& weights,
                          std::int64_t input_size, std::int64_t hidden_size) {
    const LinearModule linear({input_size, 4 * hidden_size, true});
    return linear.build(context, input, {weights.weight_ih, weights.bias_ih, true});
}

// The gate block at index along the last axis of z [B, 4 hidden].
TensorValue gate(core::ModuleBuildContext& context, const TensorValue& z, std::int64_t index,
                 std::int64_t hidden_size) {
    // With hidden_size 256, index 2 starts at column 512 and covers columns 512 to 767.
    return SliceModule({1, index * hidden_size, hidden_size}).build(context, z);
}

// The configs default both sizes to 0, so one that was never filled in is rejected here.
void check_lstm_dimensions(std::int64_t input_size, std::int64_t hidden_size, const char* message) {
    if (input_size < 1 || hidden_size < 1) {
        throw std::runtime_error(message);
    }
}

}  // namespace

// Does not call require_ggml itself; the builders here do so before calling it. input_size serves
// only to check weight_ih, since the input projection has already been applied.
LSTMCellResult build_lstm_cell_from_projected_input(core::ModuleBuildContext& context,
                                                    const TensorValue& projected_input, const TensorValue& hidden,
                                                    const TensorValue& cell, const LSTMCellWeights& weights,
                                                    std::int64_t input_size, std::int64_t hidden_size,
                                                    bool state_first) {
    // dims is read only when hidden is valid and has an axis; otherwise batch falls back to 1 and
    // the shape checks below decide.
    const std::int64_t batch = hidden.valid() && hidden.shape.rank >= 1 ? hidden.shape.dims[0] : 1;
    core::validate_shape(projected_input, TensorShape::from_dims({batch, 4 * hidden_size}), "projected_input");
    core::validate_shape(hidden, TensorShape::from_dims({batch, hidden_size}), "hidden");
    core::validate_shape(cell, TensorShape::from_dims({batch, hidden_size}), "cell");
    validate_lstm_weights(weights, input_size, hidden_size);

    const LinearModule recurrent({hidden_size, 4 * hidden_size, true});
    const TensorValue r = recurrent.build(context, hidden, {weights.weight_hh, weights.bias_hh, true});
    // Both projections share the same gate layout, so one addition before slicing serves all four
    // blocks.
    const TensorValue z = AddModule{}.build(context, projected_input, r);

    // The indices must follow the row order of the weights. The blocks are equally large, so a
    // mix-up would pass every shape check and only give wrong values.
    const TensorValue i = SigmoidModule{}.build(context, gate(context, z, 0, hidden_size));
    const TensorValue f = SigmoidModule{}.build(context, gate(context, z, 1, hidden_size));
    const TensorValue g = TanhModule{}.build(context, gate(context, z, 2, hidden_size));
    const TensorValue o = SigmoidModule{}.build(context, gate(context, z, 3, hidden_size));

    const MulModule mul;
    // state_first only swaps the operands of the elementwise products; the formulas are the same
    // either way.
    const TensorValue kept = state_first ? mul.build(context, cell, f) : mul.build(context, f, cell);
    const TensorValue added = state_first ? mul.build(context, g, i) : mul.build(context, i, g);
    // For one unit with cell 2, f 0.5, i 0.25 and g 0.8, the next cell is 1.0 + 0.2 = 1.2. With o
    // 0.5 the next hidden is 0.5 * tanh(1.2), about 0.417.
    const TensorValue next_cell = AddModule{}.build(context, kept, added);
    const TensorValue squashed = TanhModule{}.build(context, next_cell);
    const TensorValue next_hidden = state_first ? mul.build(context, squashed, o) : mul.build(context, o, squashed);
    return {next_hidden, next_cell};
}

LSTMSequenceResult build_lstm_sequence(core::ModuleBuildContext& context, const TensorValue& input,
                                       const TensorValue& initial_hidden, const TensorValue& initial_cell,
                                       const LSTMSequenceWeights& weights, const LSTMSequenceConfig& config) {
    require_ggml(context);
    const std::int64_t hidden_size = config.hidden_size;
    std::int64_t steps = 0;
    // Stays 1 for unbatched input, whose states still carry a batch axis of one.
    std::int64_t batch = 1;
    if (config.batched) {
        // The rank must be settled before dims is read. As steps and batch come from the input
        // itself, the shape check after them really tests the feature axis.
        core::validate_rank_between(input, 3, 3, "input");
        steps = input.shape.dims[0];
        batch = input.shape.dims[1];
        core::validate_shape(input, TensorShape::from_dims({steps, batch, config.input_size}), "input");
    } else {
        core::validate_rank_between(input, 2, 2, "input");
        steps = input.shape.dims[0];
        core::validate_shape(input, TensorShape::from_dims({steps, config.input_size}), "input");
    }
    core::validate_shape(initial_hidden, TensorShape::from_dims({batch, hidden_size}), "initial_hidden");
    core::validate_shape(initial_cell, TensorShape::from_dims({batch, hidden_size}), "initial_cell");
    validate_lstm_weights(weights, config.input_size, hidden_size);

    // The input part does not depend on the state, so one projection covers all steps; only the
    // weight_hh product has to be repeated per step.
    const TensorValue projected = project_input(context, input, weights, config.input_size, hidden_size);
    const TensorShape step_gates = TensorShape::from_dims({batch, 4 * hidden_size});
    const TensorShape step_output =
        config.batched ? TensorShape::from_dims({1, batch, hidden_size}) : TensorShape::from_dims({1, hidden_size});

    LSTMCellResult state{initial_hidden, initial_cell};
    std::vector<TensorValue> outputs(static_cast<std::size_t>(steps));
    for (std::int64_t s = 0; s < steps; ++s) {
        // With 4 steps and reverse_time set, t runs 3, 2, 1, 0.
        const std::int64_t t = config.reverse_time ? steps - 1 - s : s;
        TensorValue at_t = SliceModule({0, t, 1}).build(context, projected);
        // A batched slice is [1, B, 4 hidden] and must lose its time axis to suit the cell
        // function. An unbatched slice is already [1, 4 hidden], which fits batch 1.
        if (config.batched) {
            at_t = core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, at_t), step_gates);
        }
        state = build_lstm_cell_from_projected_input(context, at_t, state.hidden, state.cell, weights,
                                                     config.input_size, hidden_size, config.state_first);
        // Stored under t, not s, so a reversed pass also comes out in input order. The reshape
        // gives each output a time axis of length 1 to join along.
        outputs[static_cast<std::size_t>(t)] = core::reshape_tensor(context, state.hidden, step_output);
    }

    const ConcatModule along_time({0});
    TensorValue sequence;
    if (!config.batched) {
        // Joins left to right, so the chain is one join shorter than the number of steps.
        sequence = outputs.front();
        for (std::size_t t = 1; t < outputs.size(); ++t) {
            sequence = along_time.build(context, sequence, outputs[t]);
        }
    } else {
        // Pairwise rounds keep the concatenation chain log-deep instead of T-deep.
        while (outputs.size() > 1) {
            std::vector<TensorValue> joined;
            // Neighbours are joined in order and an odd last piece moves on unchanged, which
            // preserves time order: 5 pieces become 3, then 2, then 1.
            for (std::size_t k = 0; k + 1 < outputs.size(); k += 2) {
                joined.push_back(along_time.build(context, outputs[k], outputs[k + 1]));
            }
            if (outputs.size() % 2 == 1) {
                joined.push_back(outputs.back());
            }
            outputs = std::move(joined);
        }
        sequence = outputs.front();
    }
    // The states are those after the last step processed, which for a reversed pass is time 0.
    return {sequence, state.hidden, state.cell};
}

LSTMCellModule::LSTMCellModule(LSTMCellConfig config) : config_(config) {
    check_lstm_dimensions(config_.input_size, config_.hidden_size, "LSTMCellConfig dimensions must be positive");
}

LSTMCellResult LSTMCellModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                     const TensorValue& hidden, const TensorValue& cell,
                                     const LSTMCellWeights& weights) const {
    require_ggml(context);
    core::validate_rank_between(input, 2, 2, "input");
    const std::int64_t batch = input.shape.dims[0];
    core::validate_shape(hidden, TensorShape::from_dims({batch, config_.hidden_size}), "hidden");
    core::validate_shape(cell, TensorShape::from_dims({batch, config_.hidden_size}), "cell");
    core::validate_shape(input, TensorShape::from_dims({batch, config_.input_size}), "input");
    validate_lstm_weights(weights, config_.input_size, config_.hidden_size);
    const TensorValue projected = project_input(context, input, weights, config_.input_size, config_.hidden_size);
    // LSTMCellConfig has no state_first field, so a single cell uses the gate-first operand order.
    return build_lstm_cell_from_projected_input(context, projected, hidden, cell, weights, config_.input_size,
                                                config_.hidden_size, false);
}

LSTMSequenceModule::LSTMSequenceModule(LSTMSequenceConfig config) : config_(config) {
    check_lstm_dimensions(config_.input_size, config_.hidden_size, "LSTMSequenceConfig dimensions must be positive");
}

LSTMSequenceResult LSTMSequenceModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                             const TensorValue& initial_hidden, const TensorValue& initial_cell,
                                             const LSTMSequenceWeights& weights) const {
    return build_lstm_sequence(context, input, initial_hidden, initial_cell, weights, config_);
}

BidirectionalLSTMModule::BidirectionalLSTMModule(LSTMSequenceConfig config) : config_(config) {
    check_lstm_dimensions(config_.input_size, config_.hidden_size, "LSTMSequenceConfig dimensions must be positive");
}

BidirectionalLSTMResult BidirectionalLSTMModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                                       const TensorValue& initial_forward_hidden,
                                                       const TensorValue& initial_forward_cell,
                                                       const TensorValue& initial_reverse_hidden,
                                                       const TensorValue& initial_reverse_cell,
                                                       const BidirectionalLSTMWeights& weights) const {
    // Only the direction differs between the copies; both passes share the sizes, batched and
    // state_first.
    LSTMSequenceConfig forward = config_;
    forward.reverse_time = false;
    LSTMSequenceConfig reverse = config_;
    reverse.reverse_time = true;
    const LSTMSequenceResult ahead =
        build_lstm_sequence(context, input, initial_forward_hidden, initial_forward_cell, weights.forward, forward);
    const LSTMSequenceResult behind =
        build_lstm_sequence(context, input, initial_reverse_hidden, initial_reverse_cell, weights.reverse, reverse);
    // The feature axis is last: 2 for [T, B, hidden], 1 for [T, hidden]. Two passes of 256
    // features give 512, and rows match because both sequences are in input time order.
    const ConcatModule along_features({config_.batched ? 2 : 1});
    const TensorValue sequence = along_features.build(context, ahead.sequence, behind.sequence);
    // The reverse states match the reverse half of the first frame, not of the last one.
    return {sequence, ahead.hidden, ahead.cell, behind.hidden, behind.cell};
}

}  // namespace engine::modules
