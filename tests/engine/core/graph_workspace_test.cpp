/*
 * Checks that several prepared graph sets can compute in one buffer owned by a GraphWorkspace
 * instead of one buffer per set. ChainSet builds the sets and runs them; the tests take them
 * through add, prepare and reset, with forget for a set that leaves early. Order matters: a set is
 * added while unallocated, prepare gives the registered sets their memory, and the workspace must
 * be reset before a set can be rebuilt. The remaining tests call these steps out of order and
 * expect a given exception type and message.
 */
#include "engine/core/graph_workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/core/prepared_graph_support.h"

namespace engine::core {
namespace {

using namespace testing;  // the prepared-graph fixtures

PreparedGraphConfig config(const char* label, std::uint64_t persistent = 0) {
    return testing::graph_config(label, persistent);
}

// A set with one chain per width, each in its own graph.
struct ChainSet {
    // Owns the context the chain tensors are created in, so the pointers in chains are usable only
    // as long as this set keeps its graphs.
    std::unique_ptr<PreparedGraph> set;
    std::vector<Chain> chains;

    ChainSet(const ExecutionContext& context, const char* label, std::vector<std::int64_t> widths) {
        set = std::make_unique<PreparedGraph>(context, config(label));
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // A new set already has graph 0, so only later widths add a graph. This keeps chain i
            // in graph i, which expect_computes relies on when it calls compute(i).
            ggml_cgraph* graph = i == 0 ? set->graph(0) : set->graph(set->add_graph(std::to_string(i)));
            chains.push_back(Chain::build(meta(*set), graph, 4, widths[i]));
        }
    }

    // Needs an allocated or prepared set. Input is written again before each compute and output is
    // read straight after it, because the next graph may overwrite both.
    void expect_computes() {
        for (std::size_t i = 0; i < chains.size(); ++i) {
            const std::vector<float> x = input_values(ggml_nelements(chains[i].input));
            write_f32(chains[i].input, x);
            set->compute(i);
            // Exact comparison works because the scales are 2 and 0.5: an input of 0.25 goes to
            // 1.5, 1.75, 4.5 and ends at 3.25 after the four nodes.
            EXPECT_EQ(read_tensor_f32(chains[i].output()), chain_reference(x, 0, 4));
        }
    }
};

TEST(GraphWorkspace, SharesOneBufferSizedByTheLargestGraph) {
    ExecutionContext context = cpu_context();
    // each set alone, for the sizes
    std::uint64_t small_bytes = 0;
    std::uint64_t large_bytes = 0;
    {
        // Both sets are allocated on their own and destroyed at the end of the block, which leaves
        // just their sizes for the comparison below.
        ChainSet small(context, "small", {8, 16});
        small.set->allocate();
        small_bytes = small.set->workspace_bytes();
        ChainSet large(context, "large", {1024});
        large.set->allocate();
        large_bytes = large.set->workspace_bytes();
    }
    // Without a real size difference the checks below could not tell the largest size from any
    // other.
    ASSERT_LT(small_bytes, large_bytes);

    ChainSet small(context, "small", {8, 16});
    ChainSet large(context, "large", {1024});
    GraphWorkspace workspace(context.backend());
    workspace.add(*small.set);
    workspace.add(*large.set);
    workspace.prepare();
    // The shared buffer has the size of the largest need, not the sum, and both sets report that
    // whole buffer as their workspace.
    EXPECT_EQ(workspace.bytes(), large_bytes);
    EXPECT_EQ(small.set->workspace_bytes(), large_bytes);
    EXPECT_EQ(large.set->workspace_bytes(), large_bytes);
    small.expect_computes();
    large.expect_computes();
    // The small set runs again after the large one has used the same memory, which shows that
    // switching between sets needs no new preparation.
    small.expect_computes();

    workspace.reset();
    expect_throw<std::runtime_error>([&] { small.set->compute(0); }, "small graphs are not allocated");
    // The set has no graph left after the workspace reset, which is why a new chain is built below
    // instead of using small.chains.
    EXPECT_EQ(small.set->graph(0), nullptr);
    // after a reset the set is rebuilt and can allocate on its own
    small.set->reset();
    const Chain chain = Chain::build(meta(*small.set), small.set->graph(0), 4, 8);
    small.set->allocate();
    write_f32(chain.input, input_values(8));
    small.set->compute(0);
    EXPECT_EQ(read_tensor_f32(chain.output()), chain_reference(input_values(8), 0, 4));
}

TEST(GraphWorkspace, RegisteredSetsRefuseTheirOwnLifecycle) {
    ExecutionContext context = cpu_context();
    ChainSet registered(context, "reg", {8});
    GraphWorkspace workspace(context.backend());
    workspace.add(*registered.set);
    // The set stays unprepared up to workspace.prepare(), so the refusals before it come from
    // registration alone.
    PreparedGraph& set = *registered.set;

    expect_throw<std::logic_error>([&] { set.reset(); },
                                   "reg is still registered with a workspace; reset the workspace first");
    expect_throw<std::logic_error>([&] { set.release(); },
                                   "reg is still registered with a workspace; reset the workspace first");
    expect_throw<std::logic_error>([&] { set.add_graph("late"); }, "reg graphs can only be added before preparation");
    expect_throw<std::runtime_error>([&] { set.allocate(); },
                                     "reg allocation requires unallocated, unregistered graphs; reset before rebuilding");
    expect_throw<std::logic_error>([&] { set.allocate_releasable(); },
                                   "reg releasable allocation requires an unallocated, owned graph set");
    // Adding the same set twice is refused by the check that also covers allocated sets and sets
    // on another backend.
    expect_throw<std::logic_error>([&] { workspace.add(set); },
                                   "shared graph workspace requires an unallocated, unregistered graph on its backend");

    workspace.prepare();
    registered.expect_computes();
    // Memory from a workspace does not count as a releasable allocation, so the set cannot give it
    // back itself.
    expect_throw<std::logic_error>([&] { set.release_buffers(); },
                                   "reg buffer release requires an allocated releasable graph set");
    expect_throw<std::logic_error>([&] { workspace.prepare(); }, "workspace preparation requires unprepared graphs");
    expect_throw<std::logic_error>([&] { workspace.add(set.graph(0)); },
                                   "cannot register graphs after workspace preparation");
    // This set is unallocated and on the right backend, so it is the finished preparation that
    // makes the workspace refuse it.
    ChainSet late(context, "late", {8});
    expect_throw<std::logic_error>([&] { workspace.add(*late.set); },
                                   "cannot register graphs after workspace preparation");
}

TEST(GraphWorkspace, RegistrationRules) {
    ExecutionContext context = cpu_context();
    ExecutionContext other = cpu_context();
    GraphWorkspace workspace(context.backend());
    // An empty workspace is refused with the message that a second prepare gives.
    expect_throw<std::logic_error>([&] { workspace.prepare(); }, "workspace preparation requires unprepared graphs");

    ChainSet allocated(context, "allocated", {8});
    allocated.set->allocate();
    // Also a CPU set, but built on a second context: having the same backend type is not enough to
    // join the workspace.
    ChainSet elsewhere(other, "elsewhere", {8});
    for (PreparedGraph* set : {allocated.set.get(), elsewhere.set.get()}) {
        expect_throw<std::logic_error>([&] { workspace.add(*set); },
                                       "shared graph workspace requires an unallocated, unregistered graph on its backend");
    }

    PreparedGraph persistent(context, config("persistent", 4 * ggml_tensor_overhead()));
    // Declared but never given memory, which is the state that registration has to refuse.
    ggml_new_tensor_1d(persistent.persistent_build_context().ggml, GGML_TYPE_F32, 4);
    expect_throw<std::logic_error>([&] { workspace.add(persistent); },
                                   "persistent tensors must be allocated before graph registration");

    // the sets' own validation runs at registration
    PreparedGraph sharing(context, config("sharing"));
    const Chain chain = Chain::build(meta(sharing), sharing.graph(0), 2);
    ggml_set_name(chain.output(), "t");
    // Expanding the scale node also pulls in the chain it reads from, so 't' ends up as a computed
    // node in both graphs.
    ggml_build_forward_expand(sharing.graph(sharing.add_graph("b")), ggml_scale(meta(sharing), chain.output(), 2.0f));
    expect_throw<std::logic_error>(
        [&] { workspace.add(sharing); },
        "sharing graphs share scratch tensor 't'; use persistent storage for cross-graph values");
}

TEST(GraphWorkspace, ForgetAndDestructionLeaveTheOtherSetsRegistered) {
    ExecutionContext context = cpu_context();
    ChainSet kept(context, "kept", {8});
    ChainSet forgotten(context, "forgotten", {16});
    GraphWorkspace workspace(context.backend());
    workspace.add(*kept.set);
    workspace.add(*forgotten.set);
    {
        // Destroyed while still registered. The later prepare succeeds only if the workspace no
        // longer refers to this set.
        ChainSet destroyed(context, "destroyed", {32});
        workspace.add(*destroyed.set);
    }
    workspace.forget(*forgotten.set);
    // forgotten, the set is free again and keeps its graphs
    EXPECT_NE(forgotten.set->graph(0), nullptr);
    forgotten.set->allocate();
    forgotten.expect_computes();

    // Of the three sets added, one is left to prepare.
    workspace.prepare();
    kept.expect_computes();
}

}  // namespace
}  // namespace engine::core
