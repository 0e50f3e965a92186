/*
 * Checks how an ExecutionContext validates its arguments, chooses and configures a back end, hands
 * it over in a move and runs a graph on it. Apart from the failing Metal request, the contexts
 * here end up on the CPU. The last test follows the full path: build the tensors, allocate them on
 * the context's back end, write the inputs, prepare a host plan, compute, and compare with a plain
 * loop.
 */
#include "engine/core/execution_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/core/backend_graph.h"
#include "engine/core/tensor_transfer.h"
#include "ggml-cpu.h"
#include "tests/engine/core/core_test_support.h"
#include "tests/support/expected_error.h"

namespace engine::core {
namespace {

using testing::threads_seen_by;

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

TEST(ExecutionContext, ShareMustLieInTheUnitInterval) {
    // Both ends belong to the interval, and negative zero compares equal to zero, so it is
    // accepted too.
    for (const float share : {0.0f, 0.5f, 1.0f, -0.0f}) {
        ExecutionContext context({BackendType::cpu, 0, 0, ""}, share);
        EXPECT_NE(context.backend(), nullptr);
        EXPECT_EQ(context.moe_cpu_share(), share);
    }
    // NaN fails every ordered comparison, so a check that only asks whether the share is below
    // zero or above one would let it through.
    for (const float share : {1.0001f, -0.1f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        test_support::expect_throw<std::invalid_argument>([share] { ExecutionContext({BackendType::cpu, 0, 0, ""}, share); }, "moe_cpu_share must be between zero and one");
    }
}

TEST(ExecutionContext, BackendFailuresPropagate) {
    // Only the start of the message is compared, because the list of available devices goes on
    // with whatever else is registered.
    EXPECT_THAT([] { ExecutionContext({BackendType::metal, 0, 0, ""}); },
                ThrowsMessage<std::runtime_error>(
                    ::testing::StartsWith("Metal backend requested but it is not registered in this build (available: CPU:0")));
}

TEST(ExecutionContext, CpuContext) {
    const BackendConfig config{BackendType::cpu, 0, 4, ""};
    ExecutionContext context(config, 0.25f);
    EXPECT_EQ(context.config().type, BackendType::cpu);
    EXPECT_EQ(context.config().threads, 4);
    EXPECT_EQ(context.backend_type(), BackendType::cpu);
    EXPECT_TRUE(context.uses_host_graph_plan());
    // A context asked for the CPU by type reports its memory as unknown, unlike the best context
    // below.
    EXPECT_FALSE(context.memory_snapshot().known);

    ExecutionContext best({BackendType::best, 0, 0, ""});
    // config() keeps the request as it was given; backend_type() tells what it resolved to.
    EXPECT_EQ(best.config().type, BackendType::best);
    EXPECT_EQ(best.backend_type(), BackendType::cpu);  // the back end actually chosen here
    // A best context asks the chosen device itself, here the CPU device, for its memory.
    std::size_t free = 0;
    std::size_t total = 0;
    ggml_backend_dev_memory(ggml_backend_get_device(best.backend()), &free, &total);
    const BackendMemoryInfo memory = best.memory_snapshot();
    EXPECT_TRUE(memory.known);
    EXPECT_EQ(memory.total_bytes, total);
    EXPECT_EQ(memory.free_bytes, free);
}

TEST(ExecutionContext, ThreadCount) {
    // The temporary context lives until the end of the full expression, so its back end is still
    // valid while threads_seen_by uses it.
    EXPECT_EQ(threads_seen_by(ExecutionContext({BackendType::cpu, 0, 3, ""}).backend()), 3);
    // Zero and negative counts both select ggml's default.
    EXPECT_EQ(threads_seen_by(ExecutionContext({BackendType::cpu, 0, 0, ""}).backend()), GGML_DEFAULT_N_THREADS);
    EXPECT_EQ(threads_seen_by(ExecutionContext({BackendType::cpu, 0, -2, ""}).backend()), GGML_DEFAULT_N_THREADS);
}

TEST(ExecutionContext, MoveTransfersTheBackend) {
    ExecutionContext a({BackendType::cpu, 0, 2, ""}, 0.5f);
    ggml_backend_t backend = a.backend();
    ExecutionContext b(std::move(a));
    EXPECT_EQ(b.backend(), backend);
    EXPECT_EQ(a.backend(), nullptr);
    EXPECT_EQ(b.moe_cpu_share(), 0.5f);
    EXPECT_EQ(b.config().threads, 2);

    ExecutionContext c({BackendType::cpu, 0, 0, ""});
    // The target already has a back end of its own, so this covers replacing one as well as taking
    // one over.
    c = std::move(b);
    EXPECT_EQ(c.backend(), backend);
    EXPECT_EQ(b.backend(), nullptr);
    ExecutionContext& self = c;
    // A self-move must keep the handle; an assignment that cleared its source without checking
    // would leave c with null.
    c = std::move(self);
    EXPECT_EQ(c.backend(), backend);
}

TEST(ExecutionContext, ThreeNodeGraphOnFourThreads) {
    ExecutionContext context({BackendType::cpu, 0, 4, ""});
    GgmlContextPtr ctx = testing::make_graph_context(16);
    ModuleBuildContext build{ctx.get(), "three", context.backend_type(), false, nullptr};

    // y = relu(W x + b) with W [3, 4], x [4]: a matrix product, an addition and an activation.
    const TensorValue w = make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({3, 4}));
    const TensorValue x = make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({1, 4}));
    const TensorValue b = make_tensor(build, GGML_TYPE_F32, TensorShape::from_dims({1, 3}));
    ggml_tensor* y = ggml_relu(ctx.get(), ggml_add(ctx.get(), ggml_mul_mat(ctx.get(), w.tensor, x.tensor), b.tensor));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    // W, x and b are leaves and are not counted as nodes.
    ASSERT_EQ(ggml_graph_n_nodes(graph), 3);
    // Allocation comes after the last tensor is created, since only tensors already in the context
    // get memory, and before the writes, which need it.
    BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), context.backend()));

    const std::vector<float> wv = {1, 2, 3, 4, -1, -2, -3, -4, 0.5f, 0.5f, 0.5f, 0.5f};
    const std::vector<float> xv = {1, 1, 2, 0};
    const std::vector<float> bv = {1, 2, 3};
    write_tensor_f32(w, wv);
    write_tensor_f32(x, xv);
    write_tensor_f32(b, bv);

    std::vector<float> expected(3);
    // Row 0 gives 1 + 2 + 6 + 0 plus bias 1 = 10, row 1 gives -9 + 2 = -7, cut to 0, and row 2
    // gives 2 + 3 = 5. These values are exact in float, so the results can be compared for
    // equality.
    for (int r = 0; r < 3; ++r) {
        float sum = bv[r];
        for (int c = 0; c < 4; ++c) {
            sum += wv[r * 4 + c] * xv[c];
        }
        expected[r] = std::max(sum, 0.0f);
    }
    HostGraphPlan plan;
    prepare_host_graph_plan(context, graph, plan);
    ASSERT_EQ(compute_graph(context, graph, plan, "three"), GGML_STATUS_SUCCESS);
    EXPECT_EQ(read_tensor_f32(y), expected);
    EXPECT_THAT(expected, ElementsAre(10, 0, 5));
}

}  // namespace
}  // namespace engine::core
