/*
 * Runs the LSTM cell, sequence and bidirectional modules on reference cases and compares outputs
 * and final states. Weights take the longer path: fixture values are written to a safetensors
 * file, bound by name, uploaded, and then used by a graph that gets its inputs separately. Binding
 * has to come before the upload, and the file object has to stay alive while a graph uses its
 * tensors. Other tests look at the order of the time steps, at how two directions are joined, and
 * at the messages for bad shapes.
 */
#include "engine/modules/recurrent/lstm_modules.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/modules/binding/weight_binders.h"
#include "tests/engine/modules/module_test_support.h"
#include "tests/engine/modules/module_weight_file.h"

namespace engine::modules {
namespace {

using namespace testing;

// The two sizes differ, so a mix-up of the input and hidden dimensions shows as a shape mismatch.
// Both must agree with the shapes stored in recurrent.json.
constexpr std::int64_t kFeatures = 5;
constexpr std::int64_t kHidden = 4;

const Fixture& fixture() { return fixture_file("recurrent.json"); }

// The torch parameters of one direction as a model family binds them: each product's weight and
// bias read from a safetensors file as one linear layer.
std::vector<io::SafeTensorWriteEntry> direction_entries(const std::string& case_name, const std::string& prefix,
                                                        const std::string& name) {
    const auto& c = fixture().at(case_name);
    return {
        f32_entry(name + ".ih.weight", {4 * kHidden, kFeatures}, Fixture::floats(c.require(prefix + "weight_ih"))),
        f32_entry(name + ".ih.bias", {4 * kHidden}, Fixture::floats(c.require(prefix + "bias_ih"))),
        f32_entry(name + ".hh.weight", {4 * kHidden, kHidden}, Fixture::floats(c.require(prefix + "weight_hh"))),
        f32_entry(name + ".hh.bias", {4 * kHidden}, Fixture::floats(c.require(prefix + "bias_hh"))),
    };
}

// Looks the tensors up under the names that direction_entries wrote. The result lists both weights
// and then both biases, unlike the file, which pairs each weight with its bias. Nothing is
// uploaded here, so a caller can bind several directions and upload once.
LSTMCellWeights bind_direction(WeightFile& file, const std::string& name) {
    const auto ih = binding::linear_from_source(file.store(), file.source(), name + ".ih",
                                                assets::TensorStorageType::native, 4 * kHidden, kFeatures, true);
    const auto hh = binding::linear_from_source(file.store(), file.source(), name + ".hh",
                                                assets::TensorStorageType::native, 4 * kHidden, kHidden, true);
    return {ih.weight, hh.weight, ih.bias, hh.bias};
}

// One direction's weights of a fixture case, bound and uploaded.
struct BoundLSTM {
    explicit BoundLSTM(const std::string& case_name) : file(direction_entries(case_name, "", "lstm")) {
        weights = bind_direction(file, "lstm");
        file.store().upload();
    }
    // The weights refer to tensors held by the file's store, so the file is declared first and
    // destroyed last. The tests create this object before their graph, so it also outlives the
    // graph.
    WeightFile file;
    LSTMCellWeights weights;
};

LSTMSequenceConfig sequence_config(bool reverse_time, bool batched = false) {
    return {.input_size = kFeatures, .hidden_size = kHidden, .reverse_time = reverse_time, .batched = batched};
}

TEST(LSTMModulesTest, SequencesMatchTorch) {
    struct Case {
        const char* name;
        bool reverse_time;
        bool batched;
        bool state_first;
    };
    const Case cases[] = {
        {"lstm_forward", false, false, false}, {"lstm_forward", false, false, true},  // operand order changes no value
        {"lstm_reversed", true, false, false}, {"lstm_one_step", false, false, false},
        {"lstm_batched", false, true, false},
    };
    for (const auto& [name, reverse_time, batched, state_first] : cases) {
        SCOPED_TRACE(std::string(name) + (state_first ? " state first" : ""));
        BoundLSTM lstm(name);
        ModuleGraph graph;
        LSTMSequenceConfig config = sequence_config(reverse_time, batched);
        // The helper has no parameter for this flag, so it is set on the local copy before the
        // module is made.
        config.state_first = state_first;
        const LSTMSequenceResult result = LSTMSequenceModule(config).build(
            graph.context(), fixture().input(graph, name, "input"), fixture().input(graph, name, "initial_hidden"),
            fixture().input(graph, name, "initial_cell"), lstm.weights);
        expect_consistent(result.sequence, fixture().expected_shape(name, "sequence"), GGML_TYPE_F32);
        // The final states are outputs of their own, so they are computed and compared beside the
        // sequence.
        const auto values = graph.compute_all({result.sequence, result.hidden, result.cell});
        expect_close(values[0], fixture().expected(name, "sequence"));
        expect_close(values[1], fixture().expected(name, "hidden"));
        expect_close(values[2], fixture().expected(name, "cell"));
    }
}

// Three reversed steps run time 2, then 1, then 0: each step's recurrent product reads the
// hidden state the step before produced, and the outputs still list time 0 first.
TEST(LSTMModulesTest, ReversedSequenceRunsBackwardsAndListsOutputsForwards) {
    BoundLSTM lstm("lstm_reversed");
    ModuleGraph graph;
    const TensorValue input = fixture().input(graph, "lstm_reversed", "input");
    const LSTMSequenceResult result =
        LSTMSequenceModule(sequence_config(true))
            .build(graph.context(), input, fixture().input(graph, "lstm_reversed", "initial_hidden"),
                   fixture().input(graph, "lstm_reversed", "initial_cell"), lstm.weights);
    // The single input projection is sliced once per step, at offsets 2, 1, 0 rows in build order.
    std::vector<std::size_t> offsets;
    ggml_context* ctx = graph.context().ggml;
    // This walks the tensors of the context in the order they were created, which is the order in
    // which the steps were built.
    for (ggml_tensor* node = ggml_get_first_tensor(ctx); node != nullptr; node = ggml_get_next_tensor(ctx, node)) {
        // A step's slice is one row of 16 values. The width and the single row tell it apart from
        // other views, such as one gate's 4 values.
        if (node->op == GGML_OP_VIEW && node->ne[0] == 4 * kHidden && node->ne[1] == 1) {
            // view_offs counts bytes and a row takes 16 * 4 = 64 of them, so offsets 128, 64 and 0
            // become rows 2, 1 and 0.
            offsets.push_back(node->view_offs / (4 * kHidden * sizeof(float)));
        }
    }
    EXPECT_EQ(offsets, (std::vector<std::size_t>{2, 1, 0}));
    const auto values = graph.compute_all({result.sequence, result.hidden});
    // The final hidden state is the output at time 0.
    EXPECT_EQ(std::vector<float>(values[0].begin(), values[0].begin() + kHidden), values[1]);
    expect_close(values[0], fixture().expected("lstm_reversed", "sequence"));
}

TEST(LSTMModulesTest, BidirectionalJoinsForwardFeaturesFirst) {
    const std::string name = "lstm_bidirectional";
    auto entries = direction_entries(name, "forward_", "forward");
    // The entries are taken by non-const reference so that they can be moved out of the temporary
    // list, which lives until the loop ends.
    for (auto& entry : direction_entries(name, "reverse_", "reverse")) {
        entries.push_back(std::move(entry));
    }
    WeightFile file(entries);
    // Both directions come from one file, where their name prefixes keep them apart. Both are
    // bound before the single upload below.
    const BidirectionalLSTMWeights weights{bind_direction(file, "forward"), bind_direction(file, "reverse")};
    file.store().upload();

    ModuleGraph graph;
    // reverse_time in the configuration is ignored.
    const BidirectionalLSTMResult result = BidirectionalLSTMModule(sequence_config(true))
                                               .build(graph.context(), fixture().input(graph, name, "input"),
                                                      fixture().input(graph, name, "initial_forward_hidden"),
                                                      fixture().input(graph, name, "initial_forward_cell"),
                                                      fixture().input(graph, name, "initial_reverse_hidden"),
                                                      fixture().input(graph, name, "initial_reverse_cell"), weights);
    // Five time steps, each with 4 forward and 4 reverse features, give rows of 8.
    expect_consistent(result.sequence, TensorShape::from_dims({5, 2 * kHidden}), GGML_TYPE_F32);
    const auto values = graph.compute_all(
        {result.sequence, result.forward_hidden, result.forward_cell, result.reverse_hidden, result.reverse_cell});
    // The loop pairs keys and results by index, so this list must keep the order of the
    // compute_all call above.
    const char* keys[] = {"sequence", "forward_hidden", "forward_cell", "reverse_hidden", "reverse_cell"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        expect_close(values[i], fixture().expected(name, keys[i]));
    }
}

// Batched, the directions are joined along the feature axis, the last of [T, B, 2H]: with the
// same weights both ways, the forward half is the batched forward sequence.
TEST(LSTMModulesTest, BatchedBidirectionalJoinsAlongTheLastAxis) {
    const std::string name = "lstm_batched";
    BoundLSTM lstm(name);
    ModuleGraph graph;
    const TensorValue h0 = fixture().input(graph, name, "initial_hidden");
    const TensorValue c0 = fixture().input(graph, name, "initial_cell");
    const BidirectionalLSTMResult result = BidirectionalLSTMModule(sequence_config(false, true))
                                               .build(graph.context(), fixture().input(graph, name, "input"), h0, c0,
                                                      h0, c0, {lstm.weights, lstm.weights});
    // Four steps, a batch of 3 and 8 joined features make 12 rows of 8 values.
    expect_consistent(result.sequence, TensorShape::from_dims({4, 3, 2 * kHidden}), GGML_TYPE_F32);
    const auto values = graph.compute_all({result.sequence, result.forward_hidden});
    std::vector<float> forward_half;
    for (std::size_t row = 0; row < 4 * 3; ++row) {
        // Row 5 starts at 5 * 8 = 40. Values 40 to 43 are its forward half and are kept, and 44 to
        // 47 belong to the reverse direction. Joining along another axis would scatter the forward
        // values and fail the comparison.
        const auto begin = values[0].begin() + static_cast<std::ptrdiff_t>(row * 2 * kHidden);
        forward_half.insert(forward_half.end(), begin, begin + kHidden);
    }
    expect_close(forward_half, fixture().expected(name, "sequence"));
    expect_close(values[1], fixture().expected(name, "hidden"));
}

TEST(LSTMModulesTest, CellMatchesTorch) {
    BoundLSTM lstm("lstm_cell");
    ModuleGraph graph;
    const LSTMCellResult result = LSTMCellModule({kFeatures, kHidden})
                                      .build(graph.context(), fixture().input(graph, "lstm_cell", "input"),
                                             fixture().input(graph, "lstm_cell", "hidden"),
                                             fixture().input(graph, "lstm_cell", "cell"), lstm.weights);
    // The cell handles a single time step, so the leading 2 is the batch and not time.
    expect_consistent(result.hidden, TensorShape::from_dims({2, kHidden}), GGML_TYPE_F32);
    const auto values = graph.compute_all({result.hidden, result.cell});
    expect_close(values[0], fixture().expected("lstm_cell", "next_hidden"));
    expect_close(values[1], fixture().expected("lstm_cell", "next_cell"));
}

TEST(LSTMModulesTest, RefusesBadDimensionsAndShapes) {
    expect_error([] { LSTMCellModule({0, 4}); }, "LSTMCellConfig dimensions must be positive");
    expect_error([] { LSTMSequenceModule({5, 0}); }, "LSTMSequenceConfig dimensions must be positive");
    // The bidirectional module takes the sequence configuration, so its message names
    // LSTMSequenceConfig.
    expect_error([] { BidirectionalLSTMModule({-1, 4}); }, "LSTMSequenceConfig dimensions must be positive");

    ModuleGraph graph;
    // Each call adds a new tensor to the graph, which the count at the end of this test relies on.
    // The vector is built from a size alone, so all its values start at zero.
    auto zeros = [&](std::initializer_list<std::int64_t> dims) {
        const TensorShape shape = TensorShape::from_dims(dims);
        return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements())));
    };
    // These shapes fit 5 features and a hidden size of 4, so the refusals that use them must come
    // from something else.
    const LSTMCellWeights weights{zeros({16, 5}), zeros({16, 4}), zeros({16}), zeros({16})};
    auto& ctx = graph.context();

    // Batched input [T, 2, F] with single-row initial states.
    expect_error(
        [&] {
            // The expected batch of 2 is read from the middle dimension of the input, and the
            // states have to follow it.
            LSTMSequenceModule(sequence_config(false, true))
                .build(ctx, zeros({3, 2, 5}), zeros({1, 4}), zeros({1, 4}), weights);
        },
        "initial_hidden shape mismatch: expected [2, 4], got [1, 4]");
    // A cell whose state has batch 2 for an input of batch 1.
    expect_error(
        [&] {
            // Here too the input sets the batch. The cell state is wrong as well, but the hidden
            // state is checked first.
            LSTMCellModule({5, 4}).build(ctx, zeros({1, 5}), zeros({2, 4}), zeros({2, 4}), weights);
        },
        "hidden shape mismatch: expected [1, 4], got [2, 4]");
    // The recurrent weight multiplies the hidden state, so it needs 4 columns. It is given 5, the
    // number of input features.
    const LSTMCellWeights wrong_hh{zeros({16, 5}), zeros({16, 5}), zeros({16}), zeros({16})};
    expect_error(
        [&] {
            LSTMSequenceModule(sequence_config(false))
                .build(ctx, zeros({3, 5}), zeros({1, 4}), zeros({1, 4}), wrong_hh);
        },
        "weight_hh shape mismatch: expected [16, 4], got [16, 5]");

    core::ModuleBuildContext no_graph;
    const int before = graph.tensor_count();
    expect_error(
        [&] {
            LSTMSequenceModule(sequence_config(false))
                .build(no_graph, zeros({3, 5}), zeros({1, 4}), zeros({1, 4}), weights);
        },
        "ModuleBuildContext.ggml is null");
    // The three extra tensors are the input and the two states made by zeros inside the lambda.
    // The weights were made before the count was taken, so the refused build added nothing.
    EXPECT_EQ(graph.tensor_count(), before + 3);
}

}  // namespace
}  // namespace engine::modules
