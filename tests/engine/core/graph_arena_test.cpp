/*
 * Checks that an arena made for stated needs holds them whatever size was configured, that sizes
 * out of reach raise the out-of-memory error, and that a move or reset leaves an arena empty. The
 * needs are three counts: graphs, nodes per graph and extra tensors. build_full_graph uses up one
 * graph's share completely, so an estimate that is too small ends the process inside ggml and does
 * not show up as a failed expectation.
 */
#include "engine/core/graph_arena.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "engine/core/out_of_memory_error.h"
#include "ggml.h"

namespace engine::core {
namespace {

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;

// Fills a graph of `nodes` capacity to the brim: one input and a chain of nodes - 1 additions,
// every tensor in the arena. Out of room, ggml would end the process here.
void build_full_graph(ggml_context* ctx, std::size_t nodes) {
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_set_input(x);
    ggml_tensor* y = x;
    for (std::size_t i = 1; i < nodes; ++i) {
        y = ggml_add(ctx, y, x);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    ggml_build_forward_expand(graph, y);
    // The input is a leaf, so 64 tensors make 63 nodes.
    EXPECT_EQ(static_cast<std::size_t>(ggml_graph_n_nodes(graph)), nodes - 1);
}

TEST(GraphArena, AnyConfiguredSizeHoldsAFullGraph) {
    const struct {
        const char* name;
        std::uint64_t configured;
        std::size_t nodes;
    } cases[] = {
        {"one byte", 1, 64},
        {"one MiB under a graph of 65536 nodes", k_mib, 65536},
        {"two MiB under a graph of 65536 nodes", 2 * k_mib, 65536},
        {"zero", 0, 4096},
        {"default-sized arena", 32 * k_mib, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The configured size is only a lower bound. One MiB for 65536 nodes would be 16 bytes a
        // node, less than a tensor header, so the needs have to raise it.
        GraphArena arena = make_graph_arena(c.configured, {1, c.nodes, 0}, "test graph");
        ASSERT_TRUE(arena);
        build_full_graph(arena.get(), c.nodes);
    }
}

TEST(GraphArena, SeveralGraphsAndExtraTensorsShareOneArena) {
    constexpr std::size_t k_graphs = 3;
    constexpr std::size_t k_nodes = 512;
    constexpr std::size_t k_caches = 40;
    // With one byte configured, the needs alone decide the size.
    GraphArena arena = make_graph_arena(1, {k_graphs, k_nodes, k_caches}, "test graphs");
    for (std::size_t i = 0; i < k_caches; ++i) {
        ggml_new_tensor_2d(arena.get(), GGML_TYPE_F16, 16, 4);
    }
    for (std::size_t g = 0; g < k_graphs; ++g) {
        // In the end the arena holds 40 extra tensors and 3 * 512 graph tensors, 1576 in all, plus
        // three graph headers.
        build_full_graph(arena.get(), k_nodes);
    }
}

TEST(GraphArena, AConfiguredSizeAboveTheNeedIsKept) {
    // Room the caller asked for stays available beyond what the graph takes.
    const std::size_t need = graph_arena_needed_bytes({1, 64, 0});
    GraphArena arena = make_graph_arena(need + 4 * k_mib, {1, 64, 0}, "roomy graph");
    build_full_graph(arena.get(), 64);
    // The full graph takes at most the computed need, so the 4 MiB added on top must still be
    // free.
    EXPECT_GE(ggml_get_mem_size(arena.get()) - ggml_used_mem(arena.get()), 4 * k_mib);
}

TEST(GraphArena, NeedsSaturateInsteadOfWrapping) {
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    // Half of the size range times 65536 nodes does not fit in size_t. The bound asks for a huge
    // result without fixing the exact value at which it saturates.
    EXPECT_GE(graph_arena_needed_bytes({huge, 65536, 0}), std::numeric_limits<std::size_t>::max() / 2);
    EXPECT_GE(graph_arena_needed_bytes({1, 1, huge}), std::numeric_limits<std::size_t>::max() / 2);
}

TEST(GraphArena, APoolThatCannotBeHadIsAnOutOfMemoryError) {
    const struct {
        const char* name;
        std::function<GraphArena()> make;
    } cases[] = {
        {"configured beyond the address space",
         [] { return make_graph_arena(std::numeric_limits<std::uint64_t>::max(), {1, 16, 0}, "the huge graph"); }},
        {"needs beyond the address space",
         [] {
             // Here the product of graphs and nodes overflows, so the error depends on the needs
             // saturating; a wrapped product could look like a modest size.
             return make_graph_arena(1, {std::numeric_limits<std::size_t>::max() / 4, 65536, 0}, "the huge graph");
         }},
        {"exact size",
         [] { return GraphArena::with_bytes(std::numeric_limits<std::size_t>::max() / 2, "the huge graph"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.make();
            ADD_FAILURE() << "no error";
        } catch (const std::bad_alloc& error) {
            // Caught as std::bad_alloc, so handlers for the standard type work too; the cast then
            // checks the concrete type.
            EXPECT_NE(dynamic_cast<const OutOfMemoryError*>(&error), nullptr);
            EXPECT_EQ(std::string(error.what()), "not enough memory for the huge graph");
        }
    }
}

TEST(GraphArena, MovedAndResetArenasReleaseTheirContext) {
    GraphArena first = GraphArena::with_bytes(k_mib, "first");
    GraphArena second = GraphArena::with_bytes(k_mib, "second");
    ggml_context* kept = second.get();
    // The target already holds a context, so the assignment has to replace one and not merely fill
    // an empty arena.
    first = std::move(second);
    EXPECT_EQ(first.get(), kept);
    EXPECT_FALSE(second);
    // Building a graph shows that the context taken over is still usable after the move.
    build_full_graph(first.get(), 16);
    first.reset();
    EXPECT_FALSE(first);
}

}  // namespace
}  // namespace engine::core
