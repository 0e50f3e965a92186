// Building a graph walks each new node's sources depth first: sources before their users, in the
// graph's evaluation order, each node once with the count of its users, and compute flags updated
// on nodes already in the graph. The walk keeps its path off the stack, so a chain far deeper than
// any thread's stack could hold one call per node builds as well as a short one.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
// the graph's leaves, evaluation order and use counts are the library's internals
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "ggml-impl.h"
#pragma GCC diagnostic pop

namespace {

struct ContextFree {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using Context = std::unique_ptr<ggml_context, ContextFree>;

Context tensors_only(std::size_t tensors, std::size_t graph_size) {
    ggml_init_params params{.mem_size = tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    return Context(ggml_init(params));
}

ggml_tensor* named(ggml_tensor* t, const char* name) { return ggml_set_name(t, name); }

std::string node_names(ggml_cgraph* graph) {
    std::string names;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        names += (i ? " " : "") + std::string(ggml_graph_node(graph, i)->name);
    }
    return names;
}

std::string leaf_names(const ggml_cgraph* graph) {
    std::string names;
    for (int i = 0; i < graph->n_leafs; ++i) {
        names += (i ? " " : "") + std::string(graph->leafs[i]->name);
    }
    return names;
}

std::string use_counts(ggml_cgraph* graph) {
    std::string counts;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        counts += (i ? " " : "") + std::to_string(ggml_node_get_use_count(graph, i));
    }
    return counts;
}

bool computed(const ggml_tensor* t) { return (t->flags & GGML_TENSOR_FLAG_COMPUTE) != 0; }

TEST(GraphVisit, SourcesComeFirstInTheGraphsOrderEachNodeOnceWithItsUsers) {
    struct Case {
        const char* name;
        ggml_cgraph_eval_order order;
        bool second_root;  // expand a second root sharing nodes with the first
        const char* nodes;
        const char* leafs;
        const char* counts;
    };
    const Case cases[] = {
        {"left to right", GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, false, "sq neg sum", "a", "1 1 0"},
        {"right to left", GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT, false, "neg sq sum", "a", "1 1 0"},
        {"a second root over shared nodes", GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, true, "sq neg sum sqb prod", "a b",
         "2 1 1 1 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Context ctx = tensors_only(16, GGML_DEFAULT_GRAPH_SIZE);
        ggml_tensor* a = named(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "a");
        ggml_tensor* sq = named(ggml_sqr(ctx.get(), a), "sq");
        ggml_tensor* neg = named(ggml_neg(ctx.get(), a), "neg");
        ggml_tensor* sum = named(ggml_add(ctx.get(), sq, neg), "sum");
        ggml_cgraph* graph = ggml_new_graph(ctx.get());
        graph->order = c.order;
        ggml_build_forward_expand(graph, sum);
        if (c.second_root) {
            ggml_tensor* b = named(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "b");
            ggml_tensor* sqb = named(ggml_add(ctx.get(), sq, b), "sqb");
            ggml_build_forward_expand(graph, named(ggml_mul(ctx.get(), sqb, sum), "prod"));
        }
        EXPECT_EQ(node_names(graph), c.nodes);
        EXPECT_EQ(leaf_names(graph), c.leafs);
        EXPECT_EQ(use_counts(graph), c.counts);
    }
}

TEST(GraphVisit, ExpandingANodeBuiltWithoutComputeMarksItAndItsSourcesDeepDown) {
    const Context ctx = tensors_only(16, GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor* first = ggml_sqr(ctx.get(), a);
    ggml_tensor* second = ggml_sqr(ctx.get(), first);
    ggml_tensor* third = ggml_sqr(ctx.get(), second);
    ggml_tensor* other = ggml_neg(ctx.get(), a);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_tensor* choices[] = {third, other};
    ggml_build_forward_select(graph, choices, 2, 1);
    EXPECT_EQ(ggml_graph_n_nodes(graph), 4);
    EXPECT_TRUE(computed(other));
    EXPECT_FALSE(computed(first) || computed(second) || computed(third));

    ggml_build_forward_expand(graph, third);
    EXPECT_EQ(ggml_graph_n_nodes(graph), 4) << "no node is added twice";
    EXPECT_TRUE(computed(first) && computed(second) && computed(third));
}

TEST(GraphVisit, AChainDeeperThanAnyStackCouldRecurseBuilds) {
    // One call per node would take several times the 8 MiB of a main thread here, and a thread of
    // 512 KiB (what the engine's tests run on) about fifty times over.
    constexpr int k_nodes = 1 << 18;
    const Context ctx = tensors_only(k_nodes + 2, k_nodes + 2);
    ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor* y = x;
    for (int i = 0; i < k_nodes; ++i) {
        y = ggml_add(ctx.get(), y, x);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), k_nodes + 2, false);
    ggml_build_forward_expand(graph, y);
    ASSERT_EQ(ggml_graph_n_nodes(graph), k_nodes);
    EXPECT_EQ(ggml_graph_node(graph, -1), y);
    EXPECT_EQ(ggml_graph_node(graph, 0)->src[0], x);
    EXPECT_EQ(ggml_node_get_use_count(graph, 0), 1);
    EXPECT_EQ(ggml_node_get_use_count(graph, k_nodes - 1), 0);
}

}  // namespace
