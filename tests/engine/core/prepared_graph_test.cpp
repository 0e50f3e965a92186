/*
 * Checks the life of a PreparedGraph on its own: configure, build graphs, allocate, compute, then
 * release or reset. Chain from the support header supplies graphs with a known exact result, and
 * Accumulator supplies one whose result depends on persistent state, which shows whether that
 * state was kept or lost. Persistent tensors have to be declared and allocated before the graphs
 * are; scratch tensors share memory between graphs, so the tests write inputs before a compute and
 * read outputs right after it. A table of call sequences covers the calls refused in each state.
 */
#include "engine/core/prepared_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/core/tensor_transfer.h"
#include "engine/debug/logging.h"
#include "tests/engine/core/prepared_graph_support.h"
#include "tests/engine/debug/log_capture.h"

namespace engine::core {
namespace {

using namespace testing;  // the prepared-graph fixtures

// Equal to the metadata capacity in graph_config, so in the bad configurations below just one
// field is wrong at a time.
constexpr std::uint64_t k_metadata = std::uint64_t{1} << 20;

// Fixes the label to "dit", which the expected messages and graph names below contain. With no
// persistent capacity the set refuses to hand out a persistent context.
PreparedGraphConfig config(std::uint64_t persistent = 0) {
    return testing::graph_config("dit", persistent);
}

TEST(PreparedGraph, ConfigurationNeedsALabelAndPositiveCapacities) {
    ExecutionContext context = cpu_context();
    for (const PreparedGraphConfig& bad : {PreparedGraphConfig{"", k_metadata, 64, 0},
                                           PreparedGraphConfig{"dit", 0, 64, 0}, PreparedGraphConfig{"dit", k_metadata, 0, 0}}) {
        expect_throw<std::runtime_error>([&] { PreparedGraph set(context, bad); },
                                         "PreparedGraph requires a label and positive capacities");
    }
}

TEST(PreparedGraph, NamesItsGraphsAfterTheLabel) {
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config());
    EXPECT_EQ(set.graph_count(), 1u);
    EXPECT_EQ(set.entry(0).name, "dit");
    // Graph 0 exists from construction and takes its node capacity from the configuration.
    EXPECT_EQ(ggml_graph_size(set.graph(0)), 64);

    // A node capacity of 0 selects the configured 64. The return value is the index of the new
    // graph.
    EXPECT_EQ(set.add_graph("step", 0), 1u);
    EXPECT_EQ(set.entry(1).name, "dit.step");
    EXPECT_EQ(ggml_graph_size(set.graph(1)), 64);
    // A graph with its own memory is its own allocation graph; for an entry point this call gives
    // the graph it borrows from.
    EXPECT_EQ(set.allocation_graph(1), 1u);
    EXPECT_EQ(ggml_graph_size(set.graph(set.add_graph("wide", 128))), 128);

    // The message gives the bare name, while the stored entry is called "dit.step".
    expect_throw<std::invalid_argument>([&] { set.add_graph("step"); }, "Duplicate prepared graph name: step");
    expect_throw<std::invalid_argument>([&] { set.add_graph(""); }, "Prepared graph name must not be empty");
    // Indices 0 to 2 exist at this point, so 9 is out of range here and as the target of an entry
    // point.
    EXPECT_THROW(set.graph(9), std::out_of_range);
    EXPECT_THROW(set.add_entry_point("head", 9), std::out_of_range);

    // Entry points are numbered together with the graphs, so head works wherever a graph index is
    // taken.
    const std::size_t head = set.add_entry_point("head", 1);
    EXPECT_EQ(set.entry(head).name, "dit.head");
    EXPECT_EQ(set.allocation_graph(head), 1u);
    // Chaining is refused, so an entry point is always one step away from the graph that has the
    // memory.
    expect_throw<std::invalid_argument>([&] { set.add_entry_point("again", head); },
                                        "Entry points must reference an allocation graph, not another entry point");
}

TEST(PreparedGraph, ComputesSeveralNamedGraphsInOneBuffer) {
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config());
    // Different lengths and widths (4, 6 and 5 values) give the three graphs different memory
    // needs and different results, so a mix-up of indices would show.
    const std::vector<int> lengths{3, 7, 5};
    std::vector<Chain> chains{Chain::build(meta(set), set.graph(0), lengths[0])};
    chains.push_back(Chain::build(meta(set), set.graph(set.add_graph("b")), lengths[1], 6));
    chains.push_back(Chain::build(meta(set), set.graph(set.add_graph("c")), lengths[2], 5));
    set.allocate();
    EXPECT_GT(set.workspace_bytes(), 0u);
    EXPECT_EQ(set.persistent_bytes(), 0u);

    for (int round = 0; round < 2; ++round) {
        // Runs out of index order and then once more, to show that a graph depends neither on the
        // one before it nor on being computed for the first time.
        for (std::size_t i : {2u, 0u, 1u}) {
            EXPECT_TRUE(set.has_host_plan(i));
            const std::vector<float> x = input_values(ggml_nelements(chains[i].input));
            write_f32(chains[i].input, x);
            EXPECT_EQ(set.compute(i), GGML_STATUS_SUCCESS);
            // read at once: the next graph reuses the memory
            EXPECT_EQ(read_tensor_f32(chains[i].output()), chain_reference(x, 0, lengths[i])) << i;
        }
    }
}

TEST(PreparedGraph, GraphsSharingScratchAreRefusedUnlessTheValueIsPersistent) {
    ExecutionContext context = cpu_context();
    {
        PreparedGraph set(context, config());
        Chain first = Chain::build(meta(set), set.graph(0), 2);
        ggml_set_name(first.output(), "shared");
        for (const char* name : {"b", "c"}) {
            ggml_cgraph* graph = set.graph(set.add_graph(name));
            // The expansion follows the sources back, so b and c each contain the nodes of the
            // first chain, which already belong to graph 0. All three would compute the same
            // tensor in scratch memory.
            ggml_build_forward_expand(graph, ggml_scale(meta(set), first.output(), 3.0f));
        }
        expect_throw<std::logic_error>(
            [&] { set.allocate(); },
            "dit graphs share scratch tensor 'shared'; use persistent storage for cross-graph values");
    }
    // The capacity covers tensor headers only, here room for four; the values live in a buffer
    // that allocate_persistent creates.
    PreparedGraph set(context, config(4 * ggml_tensor_overhead()));
    ggml_tensor* shared = ggml_new_tensor_1d(set.persistent_build_context().ggml, GGML_TYPE_F32, 4);
    ggml_set_name(shared, "shared");
    // Must come before set.allocate(), which refuses to run while declared persistent tensors have
    // no memory.
    set.allocate_persistent();
    EXPECT_GE(set.persistent_bytes(), 4 * sizeof(float));

    Chain first = Chain::build(meta(set), set.graph(0), 2);
    // The copy is what carries the value across graphs. It has to be expanded into graph 0
    // explicitly, since nothing else in that graph depends on it.
    ggml_build_forward_expand(set.graph(0), ggml_cpy(meta(set), first.output(), shared));
    std::vector<ggml_tensor*> outputs;
    for (const char* name : {"b", "c"}) {
        ggml_cgraph* graph = set.graph(set.add_graph(name));
        outputs.push_back(ggml_scale(meta(set), shared, 3.0f));
        ggml_build_forward_expand(graph, outputs.back());
    }
    set.allocate();
    const std::vector<float> x = input_values();
    write_f32(first.input, x);
    // Has to run before b and c, which read what it leaves in the persistent tensor.
    set.compute(0);
    // For an input of 0.25 the two nodes give 1.5 and 1.75, and the factor 3 makes 5.25.
    std::vector<float> expected = chain_reference(x, 0, 2);
    for (float& v : expected) {
        v *= 3.0f;
    }
    for (std::size_t i : {1u, 2u}) {
        set.compute(i);
        // The list starts with the output of graph 1, hence i - 1. Each output is read before the
        // next compute can reuse its memory.
        EXPECT_EQ(read_tensor_f32(outputs[i - 1]), expected);
    }
}

// Selects the exception type at run time, as expect_throw needs it as a template argument.
enum class Kind { logic, runtime, out_of_range };

// One refused call sequence. The call makes all the steps itself, starting from a fresh set with
// one chain, and its last step is the one meant to throw.
struct StateCase {
    const char* name;
    // 0 for cases without persistent tensors; the others use 1024 bytes, which hold the header of
    // the one tensor they declare.
    std::uint64_t persistent_capacity;
    std::function<void(PreparedGraph&)> call;
    Kind kind;
    // Left empty for out_of_range, where just the type is checked.
    std::string message;
};

class PreparedGraphState : public ::testing::TestWithParam<StateCase> {};

TEST_P(PreparedGraphState, RefusesCallsInTheWrongState) {
    const StateCase& c = GetParam();
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config(c.persistent_capacity));
    // Gives graph 0 real work, so that allocate has something to place in the cases that need it
    // to succeed.
    Chain::build(meta(set), set.graph(0), 3);
    auto call = [&] { c.call(set); };
    switch (c.kind) {
        case Kind::logic: expect_throw<std::logic_error>(call, c.message); break;
        case Kind::runtime: expect_throw<std::runtime_error>(call, c.message); break;
        case Kind::out_of_range: EXPECT_THROW(call(), std::out_of_range); break;
    }
}

// Only declares the tensor: data stays unset until the caller runs allocate_persistent. Throws if
// the set has no persistent capacity or is past the point of declaring.
ggml_tensor* declare_persistent(PreparedGraph& set) {
    return ggml_new_tensor_1d(set.persistent_build_context().ggml, GGML_TYPE_F32, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreparedGraphState,
    ::testing::Values(
        StateCase{"compute_unallocated", 0, [](PreparedGraph& s) { s.compute(0); }, Kind::runtime,
                  "dit graphs are not allocated"},
        StateCase{"allocate_twice", 0,
                  [](PreparedGraph& s) {
                      s.allocate();
                      s.allocate();
                  },
                  Kind::runtime, "dit allocation requires unallocated, unregistered graphs; reset before rebuilding"},
        StateCase{"compute_out_of_range", 0,
                  [](PreparedGraph& s) {
                      s.allocate();
                      // The set is allocated and holds graph 0 alone, so the index is the one
                      // thing wrong.
                      s.compute(1);
                  },
                  Kind::out_of_range, ""},
        StateCase{"no_persistent_capacity", 0, [](PreparedGraph& s) { s.persistent_build_context(); }, Kind::logic,
                  "dit requires persistent metadata capacity"},
        StateCase{"add_after_allocation", 0,
                  [](PreparedGraph& s) {
                      s.allocate();
                      s.add_graph("late");
                  },
                  Kind::logic, "dit graphs can only be added before preparation"},
        StateCase{"declare_after_allocation", 1024,
                  [](PreparedGraph& s) {
                      // Works here because no persistent tensor was declared; from then on the
                      // persistent context is closed, even though it was never used.
                      s.allocate();
                      s.persistent_build_context();
                  },
                  Kind::logic, "dit persistent tensors must be declared before allocation"},
        StateCase{"declare_after_persistent_allocation", 1024,
                  [](PreparedGraph& s) {
                      declare_persistent(s);
                      s.allocate_persistent();
                      s.persistent_build_context();
                  },
                  Kind::logic, "dit persistent tensors must be declared before allocation"},
        StateCase{"allocate_nothing_persistent", 1024,
                  [](PreparedGraph& s) {
                      // Opening the context without creating a tensor in it does not count as a
                      // declaration.
                      s.persistent_build_context();
                      s.allocate_persistent();
                  },
                  Kind::logic, "dit persistent allocation requires declared, unallocated tensors"},
        StateCase{"allocate_persistent_twice", 1024,
                  [](PreparedGraph& s) {
                      declare_persistent(s);
                      s.allocate_persistent();
                      s.allocate_persistent();
                  },
                  Kind::logic, "dit persistent allocation requires declared, unallocated tensors"},
        StateCase{"clear_unallocated_persistent", 1024,
                  [](PreparedGraph& s) {
                      declare_persistent(s);
                      s.clear_persistent();
                  },
                  Kind::logic, "dit persistent tensors are not allocated"},
        StateCase{"allocate_before_persistent", 1024,
                  [](PreparedGraph& s) {
                      // Unlike the empty context, a declared tensor without memory stops the graph
                      // allocation.
                      declare_persistent(s);
                      s.allocate();
                  },
                  Kind::logic, "dit persistent tensors must be allocated before graph preparation"},
        StateCase{"releasable_after_allocation", 0,
                  [](PreparedGraph& s) {
                      s.allocate();
                      // The two kinds of allocation exclude each other; a set that already has
                      // plain buffers cannot be switched.
                      s.allocate_releasable();
                  },
                  Kind::logic, "dit releasable allocation requires an unallocated, owned graph set"},
        StateCase{"release_plain_allocation", 0,
                  [](PreparedGraph& s) {
                      s.allocate();
                      s.release_buffers();
                  },
                  Kind::logic, "dit buffer release requires an allocated releasable graph set"},
        StateCase{"release_twice", 0,
                  [](PreparedGraph& s) {
                      s.allocate_releasable();
                      // After this the set is unallocated again, so the second release finds
                      // nothing to give back.
                      s.release_buffers();
                      s.release_buffers();
                  },
                  Kind::logic, "dit buffer release requires an allocated releasable graph set"},
        StateCase{"add_after_release", 0,
                  [](PreparedGraph& s) {
                      // A released set does not return to the building state by itself: neither
                      // adding a graph nor allocating works until reset.
                      s.release();
                      s.add_graph("late");
                  },
                  Kind::logic, "dit graphs can only be added before preparation"},
        StateCase{"allocate_after_release", 0,
                  [](PreparedGraph& s) {
                      s.release();
                      s.allocate();
                  },
                  Kind::runtime, "dit allocation requires unallocated, unregistered graphs; reset before rebuilding"},
        StateCase{"compute_after_release", 0,
                  [](PreparedGraph& s) {
                      s.allocate();
                      s.release();
                      s.compute(0);
                  },
                  Kind::runtime, "dit graphs are not allocated"}),
    [](const ::testing::TestParamInfo<StateCase>& p) { return std::string(p.param.name); });

// sum = state + x, then state = sum: each compute adds x to the persistent state.
struct Accumulator {
    ggml_tensor* state = nullptr;
    ggml_tensor* input = nullptr;
    ggml_tensor* sum = nullptr;

    // Declares and allocates the persistent state itself, so a caller must not do so again; it
    // needs a set with persistent capacity. The state starts with no defined content, hence the
    // clear_persistent calls in the tests that read results.
    static Accumulator build(PreparedGraph& set) {
        Accumulator acc;
        acc.state = declare_persistent(set);
        set.allocate_persistent();
        acc.input = ggml_new_tensor_1d(meta(set), GGML_TYPE_F32, 4);
        ggml_set_input(acc.input);
        acc.sum = ggml_add(meta(set), acc.state, acc.input);
        // Marks sum as an output, so the allocator keeps its memory for the read after the
        // compute.
        ggml_set_output(acc.sum);
        ggml_build_forward_expand(set.graph(0), acc.sum);
        // Added after sum, so the state is overwritten once the addition has read it.
        ggml_build_forward_expand(set.graph(0), ggml_cpy(meta(set), acc.sum, acc.state));
        return acc;
    }

    // Returns the new state. From a cleared state with x = 0.25, the first step gives 0.25 and the
    // second 0.5.
    std::vector<float> step(PreparedGraph& set, const std::vector<float>& x) const {
        write_f32(input, x);
        set.compute(0);
        return read_tensor_f32(sum);
    }
};

std::vector<float> times(std::vector<float> values, float factor) {
    for (float& v : values) {
        v *= factor;
    }
    return values;
}

TEST(PreparedGraph, ReleasedBuffersComeBackForTheSameGraphs) {
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config(4 * ggml_tensor_overhead()));
    const Accumulator acc = Accumulator::build(set);
    // Remembered, so that the test can tell the same graph with new buffers from a rebuilt one.
    ggml_cgraph* built = set.graph(0);
    const int nodes = ggml_graph_n_nodes(built);
    const std::vector<float> x = input_values();

    // Zeroes the state, without which the first sum would not have to equal x.
    set.clear_persistent();
    set.allocate_releasable();
    EXPECT_EQ(acc.step(set, x), x);
    EXPECT_EQ(acc.step(set, x), times(x, 2.0f));

    // Gives up the persistent buffer along with the workspace. Tensors and graphs remain, but
    // their data pointers are null, so nothing may be read until both are allocated again.
    set.release_buffers();
    EXPECT_EQ(set.persistent_bytes(), 0u);
    EXPECT_EQ(set.workspace_bytes(), 0u);
    EXPECT_EQ(acc.sum->data, nullptr);
    EXPECT_EQ(acc.state->data, nullptr);
    expect_throw<std::runtime_error>([&] { set.compute(0); }, "dit graphs are not allocated");

    // Same order as the first time: persistent memory, then its content, then the graphs. The old
    // state is gone, so it is cleared again.
    set.allocate_persistent();
    set.clear_persistent();
    set.allocate_releasable();
    EXPECT_EQ(set.graph(0), built);
    EXPECT_EQ(ggml_graph_n_nodes(set.graph(0)), nodes);
    // Counting restarts at x. Had the old state survived, this step would give 3x.
    EXPECT_EQ(acc.step(set, x), x);
    EXPECT_EQ(acc.step(set, x), times(x, 2.0f));
}

TEST(PreparedGraph, ResetKeepsPersistentTensorsAndRecreatesGraphZero) {
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config(4 * ggml_tensor_overhead()));
    const Accumulator acc = Accumulator::build(set);
    set.clear_persistent();
    // An empty second graph, there to show that reset drops it and goes back to one.
    set.add_graph("extra");
    set.allocate();
    const std::vector<float> x = input_values();
    acc.step(set, x);
    acc.step(set, x);

    // From here on acc.state alone is used: it lives in the persistent context, while acc.input
    // and acc.sum were created in the context of the graphs that reset discards.
    set.reset();
    EXPECT_EQ(set.graph_count(), 1u);
    EXPECT_EQ(set.entry(0).name, "dit");
    EXPECT_EQ(ggml_graph_n_nodes(set.graph(0)), 0);
    EXPECT_EQ(read_tensor_f32(acc.state), times(x, 2.0f));

    // a new graph over the kept state
    ggml_tensor* doubled = ggml_scale(meta(set), acc.state, 2.0f);
    ggml_build_forward_expand(set.graph(0), doubled);
    set.allocate();
    set.compute(0);
    // The state was 2x after two steps and the new graph doubles it, so an x of 0.25 comes out as
    // 1.
    EXPECT_EQ(read_tensor_f32(doubled), times(x, 4.0f));
}

TEST(PreparedGraph, EntryPointsComputeInTheirAllocationGraphsMemory) {
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config());
    const Chain chain = Chain::build(meta(set), set.graph(0), 6);
    // Takes no memory of its own: the entry point runs part of graph 0 on the addresses assigned
    // to graph 0.
    const std::size_t head = set.add_entry_point("head", 0);
    // Brings in nodes 0 to 2, the first half of the chain and in the same order, which makes it a
    // valid subset.
    ggml_build_forward_expand(set.graph(head), chain.nodes[2]);
    set.allocate();
    const std::vector<float> x = input_values();
    write_f32(chain.input, x);
    set.compute(head);
    // Three of the six nodes have run: 0.25 goes to 1.5, 1.75 and 4.5.
    EXPECT_EQ(read_tensor_f32(chain.nodes[2]), chain_reference(x, 0, 3));
    write_f32(chain.input, x);  // the entry point may have reused the input's memory
    set.compute(0);
    EXPECT_EQ(read_tensor_f32(chain.output()), chain_reference(x, 0, 6));

    // Two ways to break the rule: {2, 1} holds nodes of the chain in reverse order, and -1 stands
    // for a node that graph 0 does not have.
    for (const std::vector<int>& order : {std::vector<int>{2, 1}, std::vector<int>{-1}}) {
        PreparedGraph other(context, config());
        const Chain c = Chain::build(meta(other), other.graph(0), 4);
        ggml_cgraph* entry = other.graph(other.add_entry_point("bad", 0));
        for (int i : order) {
            // Appends exactly this node. ggml_build_forward_expand would add the sources first and
            // so put the order right.
            ggml_graph_add_node(entry, i >= 0 ? c.nodes[i] : ggml_scale(meta(other), c.input, 3.0f));
        }
        expect_throw<std::logic_error>([&] { other.allocate(); },
                                       "dit.bad entry point must be an ordered subset of its allocation graph");
    }
}

TEST(PreparedGraph, ReleaseThenResetMakesTheSetUsableAgain) {
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config());
    Chain::build(meta(set), set.graph(0), 3);
    set.allocate();
    set.release();
    // Unlike release_buffers, release also takes away the context for building, so no tensor can
    // be created until reset.
    EXPECT_EQ(set.build_context().ggml, nullptr);
    EXPECT_EQ(set.workspace_bytes(), 0u);
    set.reset();
    // Longer than the first chain, so the result cannot come from the old graph.
    const Chain chain = Chain::build(meta(set), set.graph(0), 4);
    set.allocate();
    write_f32(chain.input, input_values());
    set.compute(0);
    EXPECT_EQ(read_tensor_f32(chain.output()), chain_reference(input_values(), 0, 4));
}

TEST(PreparedGraph, BuildContextPointsAtTheSetOnlyForSharedExpertsOffTheHost) {
    struct Case {
        // Kept in the case, so that the context outlives the set built on it in the loop.
        ExecutionContext context;
        BackendType type;
        bool points_at_set;
    };
    std::vector<Case> cases;
    // With the second and third case this shows that both conditions are needed: an expert share
    // above zero and a backend other than the CPU.
    cases.push_back({cpu_context(0.5f), BackendType::cpu, false});
    cases.push_back({metal_context(0.5f), BackendType::metal, true});
    cases.push_back({metal_context(0.0f), BackendType::metal, false});
    for (const Case& c : cases) {
        PreparedGraph set(c.context, config());
        const ModuleBuildContext& build = set.build_context();
        EXPECT_NE(build.ggml, nullptr);
        EXPECT_STREQ(build.label, "dit");
        EXPECT_EQ(build.backend_type, c.type);
        EXPECT_EQ(build.prepared_graph, c.points_at_set ? &set : nullptr);
        set.reset();
        // Reset makes a new build context, and the pointer has to be set in it again.
        EXPECT_EQ(set.build_context().prepared_graph, c.points_at_set ? &set : nullptr);
    }
}

TEST(PreparedGraph, FullMetadataPoolIsReportedInsteadOfStoppingTheProcess) {
    ExecutionContext context = cpu_context();
    // What a 64-node graph without gradients takes from the metadata pool. The first set is 64
    // bytes short of it, so its construction fails.
    const std::uint64_t one_graph = ggml_graph_overhead_custom(64, false);
    expect_throw<std::runtime_error>(
        [&] { PreparedGraph set(context, {"dit", one_graph - 64, 64, 0}); }, "Cannot allocate dit graph metadata");

    // Graph 0 fits, but the 1024 bytes left over cannot hold a second graph of the same size.
    PreparedGraph set(context, {"dit", one_graph + 1024, 64, 0});
    expect_throw<std::runtime_error>([&] { set.add_graph("more"); }, "Cannot allocate dit graph metadata");
    // The failed add leaves no half-made entry behind.
    EXPECT_EQ(set.graph_count(), 1u);
}

TEST(PreparedGraph, ReportsItsBufferSizesAsTimingLines) {
    debug::testing::LogCapture log;
    log.install();
    ExecutionContext context = cpu_context();
    PreparedGraph set(context, config(4 * ggml_tensor_overhead()));
    // Allocates the persistent tensor, which writes the first timing line; set.allocate() writes
    // the second.
    Accumulator::build(set);
    set.allocate();
    // Stops the capture before the lines are read, and keeps later messages, such as any from the
    // destructors, away from log.
    debug::set_log_callback(nullptr, nullptr);

    std::vector<std::string> keys;
    for (const auto& line : log.lines) {
        // The spaces on both sides make the whole key match, not a part of a longer one.
        for (const char* key : {" dit.persistent_buffer_mb ", " dit.buffer_mb "}) {
            if (line.text.find("[TIMING ") == 0 && line.text.find(key) != std::string::npos) {
                keys.push_back(key);
            }
        }
    }
    // Also fixes the order and that each line appears once.
    EXPECT_THAT(keys, ::testing::ElementsAre(" dit.persistent_buffer_mb ", " dit.buffer_mb "));
}

}  // namespace
}  // namespace engine::core
