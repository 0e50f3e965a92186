/*
 * Checks that a slice of a ggml graph shares its parent's node array under an identifier of its
 * own, that consecutive slices computed in order give the whole graph's values, and that ranges
 * outside the graph abort. Each test builds a ChainGraph, a line of scale nodes in which every
 * node reads the one before it, so a slice has valid input only once the nodes ahead of it have
 * run. Results are read straight from the last node's data in the context.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
// the graph structure, for its identifier
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "ggml-impl.h"
#pragma GCC diagnostic pop
#include "tests/engine/tensor-ext/ggml_assert_death.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::assert_failure;
using tensor_ext_test::make_context;

// y = ((x * 2 + 1) * 3 + 1) ... over `nodes` scale nodes, with the values in the context.
struct ChainGraph {
    tensor_ext_test::GgmlContext ctx = make_context(size_t{4} << 20);
    ggml_tensor* input = nullptr;
    std::vector<ggml_tensor*> nodes;
    ggml_cgraph* graph = nullptr;

    explicit ChainGraph(int count) {
        input = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
        ggml_tensor* cur = input;
        for (int i = 0; i < count; ++i) {
            // The factor grows with i, so a skipped or swapped node changes the result: 0.25
            // becomes 1.5 after node 0 (times 2) and 5.5 after node 1 (times 3).
            cur = ggml_scale_bias(ctx.get(), cur, 2.0f + static_cast<float>(i), 1.0f);
            nodes.push_back(cur);
        }
        graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, cur);
        auto* x = static_cast<float*>(input->data);
        for (int i = 0; i < 4; ++i) {
            x[i] = 0.25f * static_cast<float>(i);
        }
    }

    // Needs a count of at least one, since back() on an empty vector is undefined, and means
    // something only after the graph has been computed.
    std::vector<float> output() const {
        const auto* y = static_cast<const float*>(nodes.back()->data);
        return {y, y + 4};
    }
};

TEST(GraphSlice, SharesTheNodeRangeUnderAFreshIdentifier) {
    ChainGraph chain(6);
    ASSERT_EQ(ggml_graph_n_nodes(chain.graph), 6);
    // A slice that copied its parent's identifier would carry this 7 and fail the inequality
    // below.
    chain.graph->uid = 7;

    const size_t used_before = ggml_used_mem(chain.ctx.get());
    ggml_cgraph* whole = ggml_graph_slice(chain.ctx.get(), chain.graph, 0, 6);
    EXPECT_GT(ggml_used_mem(chain.ctx.get()), used_before);  // the graph object lives in the context
    EXPECT_EQ(ggml_graph_n_nodes(whole), 6);
    // Compares the array pointers, not the contents: the slice is a window on the parent's nodes.
    EXPECT_EQ(ggml_graph_nodes(whole), ggml_graph_nodes(chain.graph));
    EXPECT_EQ(ggml_graph_size(whole), 0);
    EXPECT_EQ(whole->n_leafs, 0);
    EXPECT_EQ(whole->grads, nullptr);
    EXPECT_NE(whole->uid, 0u);
    EXPECT_NE(whole->uid, chain.graph->uid);

    // The end is exclusive, so 2 to 5 covers nodes 2, 3 and 4, and index -1 counts back from the
    // slice's end to node 4.
    ggml_cgraph* middle = ggml_graph_slice(chain.ctx.get(), chain.graph, 2, 5);
    EXPECT_EQ(ggml_graph_n_nodes(middle), 3);
    EXPECT_EQ(ggml_graph_node(middle, 0), chain.nodes[2]);
    EXPECT_EQ(ggml_graph_node(middle, -1), chain.nodes[4]);
    EXPECT_NE(middle->uid, whole->uid);

    for (int k : {0, 3, 6}) {
        EXPECT_EQ(ggml_graph_n_nodes(ggml_graph_slice(chain.ctx.get(), chain.graph, k, k)), 0);
    }
}

TEST(GraphSlice, SlicesComputedInOrderMatchTheWholeGraph) {
    ChainGraph whole(5);
    ggml_graph_compute_with_ctx(whole.ctx.get(), whole.graph, 2);

    ChainGraph pieces(5);
    // The empty piece in the middle must compute as a no-op, and the last one starts from node 1's
    // result, left in the shared context by the first.
    for (auto [begin, end] : {std::pair{0, 2}, std::pair{2, 2}, std::pair{2, 5}}) {
        ggml_graph_compute_with_ctx(pieces.ctx.get(), ggml_graph_slice(pieces.ctx.get(), pieces.graph, begin, end), 2);
    }
    // naive reference
    std::vector<float> expected(4);
    // Quarters times small whole factors stay exact in float (0.25 gives 1.5, 5.5, 23, 116, 697),
    // which is why the comparisons can ask for equality.
    for (int i = 0; i < 4; ++i) {
        float v = 0.25f * static_cast<float>(i);
        for (int n = 0; n < 5; ++n) {
            v = v * (2.0f + static_cast<float>(n)) + 1.0f;
        }
        expected[i] = v;
    }
    EXPECT_EQ(whole.output(), expected);
    EXPECT_EQ(pieces.output(), expected);
}

TEST(GraphSlice, SetNodeCountTruncates) {
    ChainGraph chain(4);
    ggml_graph_set_n_nodes(chain.graph, 0);
    EXPECT_EQ(ggml_graph_n_nodes(chain.graph), 0);
    ggml_graph_add_node(chain.graph, chain.nodes[2]);
    EXPECT_EQ(ggml_graph_n_nodes(chain.graph), 1);
    EXPECT_EQ(ggml_graph_node(chain.graph, 0), chain.nodes[2]);
}

TEST(GraphSliceDeathTest, RangesOutsideTheGraphStopTheProcess) {
    (void)tensor_ext_test::kQuietGgmlAborts;
    const std::string condition = assert_failure("begin >= 0 && begin <= end && end <= graph->n_nodes");
    // Each pair breaks one part of the condition: a negative begin, a begin past the end, and an
    // end past the 4 nodes.
    for (auto [begin, end] : {std::pair{-1, 2}, std::pair{3, 2}, std::pair{0, 5}}) {
        EXPECT_DEATH(
            {
                ChainGraph chain(4);
                ggml_graph_slice(chain.ctx.get(), chain.graph, begin, end);
            },
            condition);
    }
    // The count can only be lowered: 5 over a graph of 4 nodes aborts.
    EXPECT_DEATH(
        {
            ChainGraph chain(4);
            ggml_graph_set_n_nodes(chain.graph, 5);
        },
        assert_failure("n_nodes >= 0 && n_nodes <= cgraph->n_nodes"));
}

}  // namespace
