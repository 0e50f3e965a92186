#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Long short-term memory unrolled into graph nodes. Gate blocks are stacked as in PyTorch:
// input gate, forget gate, cell candidate, output gate.

namespace engine::modules {

struct LSTMCellConfig {
    std::int64_t input_size = 0;
    std::int64_t hidden_size = 0;
};

// weight_ih [4 hidden, input], weight_hh [4 hidden, hidden], bias_ih and bias_hh [4 hidden].
struct LSTMCellWeights {
    core::TensorValue weight_ih;
    core::TensorValue weight_hh;
    core::TensorValue bias_ih;
    core::TensorValue bias_hh;
};

struct LSTMCellResult {
    core::TensorValue hidden;
    core::TensorValue cell;
};

struct LSTMSequenceConfig {
    std::int64_t input_size = 0;
    std::int64_t hidden_size = 0;
    bool reverse_time = false;  // process steps from last to first
    bool batched = false;       // input [time, batch, input] instead of [time, input]
    bool state_first = false;   // gate products built with the state operand on the left
};

using LSTMSequenceWeights = LSTMCellWeights;

struct BidirectionalLSTMWeights {
    LSTMCellWeights forward;
    LSTMCellWeights reverse;
};

struct LSTMSequenceResult {
    core::TensorValue sequence;  // outputs in input time order, whichever way time ran
    core::TensorValue hidden;
    core::TensorValue cell;
};

struct BidirectionalLSTMResult {
    core::TensorValue sequence;  // forward features first
    core::TensorValue forward_hidden;
    core::TensorValue forward_cell;
    core::TensorValue reverse_hidden;
    core::TensorValue reverse_cell;
};

// One cell update from an input already projected by weight_ih and bias_ih ([B, 4 hidden]);
// hidden and cell [B, hidden].
LSTMCellResult build_lstm_cell_from_projected_input(core::ModuleBuildContext& context,
                                                    const core::TensorValue& projected_input,
                                                    const core::TensorValue& hidden, const core::TensorValue& cell,
                                                    const LSTMCellWeights& weights, std::int64_t input_size,
                                                    std::int64_t hidden_size, bool state_first);

// The whole sequence: one input projection, then the recurrence step by step.
LSTMSequenceResult build_lstm_sequence(core::ModuleBuildContext& context, const core::TensorValue& input,
                                       const core::TensorValue& initial_hidden, const core::TensorValue& initial_cell,
                                       const LSTMSequenceWeights& weights, const LSTMSequenceConfig& config);

class LSTMCellModule {
public:
    // Throws "LSTMCellConfig dimensions must be positive".
    explicit LSTMCellModule(LSTMCellConfig config);

    const LSTMCellConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kLSTMCellSchema; }

    // input [B, input_size], hidden and cell [B, hidden_size].
    LSTMCellResult build(core::ModuleBuildContext& context, const core::TensorValue& input,
                         const core::TensorValue& hidden, const core::TensorValue& cell,
                         const LSTMCellWeights& weights) const;

private:
    LSTMCellConfig config_;
};

class LSTMSequenceModule {
public:
    // Throws "LSTMSequenceConfig dimensions must be positive".
    explicit LSTMSequenceModule(LSTMSequenceConfig config);

    const LSTMSequenceConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kLSTMSequenceSchema; }

    // input [T, input_size] (states [1, hidden]) or, batched, [T, B, input_size] (states [B, hidden]);
    // sequence [T, hidden] or [T, B, hidden].
    LSTMSequenceResult build(core::ModuleBuildContext& context, const core::TensorValue& input,
                             const core::TensorValue& initial_hidden, const core::TensorValue& initial_cell,
                             const LSTMSequenceWeights& weights) const;

private:
    LSTMSequenceConfig config_;
};

// A forward and a reversed pass over the same input, joined along the feature axis.
class BidirectionalLSTMModule {
public:
    // Throws "LSTMSequenceConfig dimensions must be positive"; reverse_time is ignored.
    explicit BidirectionalLSTMModule(LSTMSequenceConfig config);

    const LSTMSequenceConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kBidirectionalLSTMSchema; }

    BidirectionalLSTMResult build(core::ModuleBuildContext& context, const core::TensorValue& input,
                                  const core::TensorValue& initial_forward_hidden,
                                  const core::TensorValue& initial_forward_cell,
                                  const core::TensorValue& initial_reverse_hidden,
                                  const core::TensorValue& initial_reverse_cell,
                                  const BidirectionalLSTMWeights& weights) const;

private:
    LSTMSequenceConfig config_;
};

}  // namespace engine::modules
