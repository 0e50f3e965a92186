/*
 * Checks cooperative cancellation, first by asking directly and then through a graph compute. A
 * CancelScope puts a callback in force for the current thread until the scope ends;
 * cancel_requested and throw_if_cancelled ask the innermost one and remember a stop. ChainGraph
 * supplies work long enough to be interrupted, and the compute reports a stop as an aborted status
 * instead of throwing.
 */
#include "engine/core/cancellation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/backend_graph.h"
#include "tests/engine/core/core_test_support.h"

namespace engine::core {
namespace {

TEST(Cancellation, TheInnermostScopeOfTheThreadIsAskedUntilItSaysStop) {
    EXPECT_FALSE(cancel_requested());
    EXPECT_NO_THROW(throw_if_cancelled());
    int outer_asked = 0;
    // The third answer is a trap: were the callback asked again after its true, it would say false
    // and the scope would seem to run on.
    std::vector<bool> inner_answers{false, true, false};
    std::size_t inner_asked = 0;
    const CancelScope outer([&] {
        ++outer_asked;
        return false;
    });
    {
        const CancelScope inner([&] { return inner_answers.at(inner_asked++); });
        EXPECT_FALSE(cancel_requested());
        EXPECT_THROW(throw_if_cancelled(), CancelledError);
        // It stays stopped without being asked again.
        EXPECT_TRUE(cancel_requested());
        EXPECT_TRUE(inner.cancelled());
        EXPECT_EQ(inner_asked, 2u);
        // Another thread has no scope of its own.
        bool elsewhere = true;
        // Joined before the result is read, so a plain bool is enough.
        std::thread([&] { elsewhere = cancel_requested(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    // The inner scope hid the outer callback completely, and its stop ended with it.
    EXPECT_EQ(outer_asked, 0);
    EXPECT_FALSE(cancel_requested());
    EXPECT_EQ(outer_asked, 1);
    EXPECT_FALSE(outer.cancelled());
}

// A long chain of small nodes on the CPU back end, so the compute asks between many of them.
struct ChainGraph {
    static constexpr int k_nodes = 200;
    // The chain takes 201 descriptors, the input plus 200 nodes; the 8 extra leave some slack.
    GgmlContextPtr ctx = testing::make_graph_context(k_nodes + 8);
    ggml_tensor* input = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    BackendBufferPtr buffer;

    explicit ChainGraph(ggml_backend_t backend) {
        ggml_tensor* out = input;
        // Scaling by one keeps the values, and each node needs the one before it, so the chain
        // can't be reordered.
        for (int i = 0; i < k_nodes; ++i) out = ggml_scale(ctx.get(), out, 1.0f);
        ggml_build_forward_expand(graph, out);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
        const std::vector<float> values(64, 1.0f);
        ggml_backend_tensor_set(input, values.data(), 0, values.size() * sizeof(float));
    }
};

TEST(Cancellation, AGraphComputedUnderAStoppingScopeIsAborted) {
    for (const bool planned : {false, true}) {
        SCOPED_TRACE(planned ? "through a plan" : "directly");
        BackendPtr cpu = init_backend({BackendType::cpu, 0, 2, ""});
        set_backend_threads(cpu.get(), 2);
        ChainGraph chain(cpu.get());
        // A null plan makes the compute run the graph directly.
        ggml_backend_graph_plan_t plan = planned ? create_backend_graph_plan_if_host(cpu.get(), chain.graph) : nullptr;
        EXPECT_EQ(compute_backend_graph(cpu.get(), chain.graph, plan), GGML_STATUS_SUCCESS);
        {
            int asked = 0;
            const CancelScope scope([&] { return ++asked >= 1; });
            EXPECT_EQ(compute_backend_graph(cpu.get(), chain.graph, plan), GGML_STATUS_ABORTED);
            EXPECT_TRUE(scope.cancelled());
            // One question is enough: after the first yes the callback is left alone, even with
            // two threads at work.
            EXPECT_EQ(asked, 1);
        }
        {
            const CancelScope scope([] { return false; });
            EXPECT_EQ(compute_backend_graph(cpu.get(), chain.graph, plan), GGML_STATUS_SUCCESS);
        }
        // The abort left the back end fit for the next compute.
        EXPECT_EQ(compute_backend_graph(cpu.get(), chain.graph, plan), GGML_STATUS_SUCCESS);
        free_backend_graph_plan(cpu.get(), plan);
    }
}

}  // namespace
}  // namespace engine::core
