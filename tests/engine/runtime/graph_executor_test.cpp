/*
 * Runs small ggml graphs on a one-thread CPU back end and checks how often an executor computes
 * them, what it returns and how it fails. A test puts its input in a separate buffer, declares the
 * operations in a context that holds no data, hands that context and the output tensor to the
 * executor, then reads the output back. Computes are counted through the CPU abort hook, once per
 * node, so the expected counts hold because the counted graphs have a single node. The same hook
 * injects failures.
 */
#include "engine/runtime/graph_executor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "tests/engine/io/error_message.h"

namespace {

using namespace engine;

// A one-thread CPU context whose back end counts its computes through the abort hook, which the
// CPU back end calls once per node on its first thread, and aborts the fail_on-th of them.
class CountingCpu {
public:
    CountingCpu() : context_({core::BackendType::cpu, 0, 1, ""}) {
        // The hook is given this object's address, so the object has to stay where it was built
        // for as long as its back end may compute.
        ggml_backend_cpu_set_abort_callback(context_.backend(), &CountingCpu::on_node, this);
    }

    core::ExecutionContext& context() { return context_; }
    int computes = 0;
    int fail_on = 0;  // 0: never

private:
    static bool on_node(void* self) {
        auto& cpu = *static_cast<CountingCpu*>(self);
        // The count goes up before it is compared, so the first node is number 1. With fail_on 3,
        // two calls return false and the third returns true, which aborts the compute. With
        // fail_on 0 a match cannot happen, as the count is already at least 1.
        return ++cpu.computes == cpu.fail_on;
    }

    core::ExecutionContext context_;
};

// An input vector held in its own back-end buffer, as a session's weights or inputs are.
struct Input {
    core::GgmlContextPtr ctx;
    core::BackendBufferPtr buffer;
    ggml_tensor* tensor = nullptr;

    // The context has room for one tensor's metadata and no data, so the order is fixed: declare
    // the tensor, allocate its buffer, then write the values.
    Input(ggml_backend_t backend, const std::vector<float>& values) {
        ctx.reset(ggml_init({ggml_tensor_overhead(), nullptr, true}));
        tensor = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<std::int64_t>(values.size()));
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
        set(values);
    }

    // Values must not outnumber the elements the tensor was created with, as its size stays fixed.
    void set(const std::vector<float>& values) {
        ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
    }
};

// Room for the tensors only: the executor keeps the graph object itself.
core::GgmlContextPtr graph_context(std::size_t tensors) {
    return core::GgmlContextPtr(ggml_init({tensors * ggml_tensor_overhead(), nullptr, true}));
}

// Sized by elements but copied by bytes, which agree for F32 tensors without gaps.
std::vector<float> read(const ggml_tensor* tensor) {
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, values.data(), 0, ggml_nbytes(tensor));
    return values;
}

// One node: x * factor.
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float factor) {
    ggml_tensor* out = ggml_scale(ctx, x, factor);
    // Marks the tensor as an output so the graph allocator does not reuse its memory, and the
    // result is still there to read after the compute.
    ggml_set_output(out);
    return out;
}

TEST(GraphExecutor, WarmUpThenTimedRunsWithAtLeastOneTimedRun) {
    struct Case {
        int warmup;
        int timed;
        int computes;
        double runs;
    };
    // Negative warm-ups count as 0 and timed runs below 1 count as 1, while runs covers the timed
    // part alone. So {3, 0} gives 3 + 1 = 4 computes with 1 run, and {-1, 2} gives 0 + 2 = 2
    // computes with 2 runs.
    const std::vector<Case> cases = {
        {0, 0, 1, 1}, {0, -3, 1, 1}, {0, 1, 1, 1}, {3, 0, 4, 1}, {2, 3, 5, 3}, {-1, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("warm-up " + std::to_string(c.warmup) + ", timed " + std::to_string(c.timed));
        CountingCpu cpu;
        Input x(cpu.context().backend(), {1, 2, 3, 4});
        const core::GgmlContextPtr ctx = graph_context(1);
        ggml_tensor* y = scaled(ctx.get(), x.tensor, 2.0f);
        runtime::GraphExecutor executor(cpu.context());
        const runtime::GraphRunTiming timing = executor.run(ctx.get(), y, c.warmup, c.timed);
        EXPECT_EQ(cpu.computes, c.computes);
        EXPECT_EQ(timing.runs, c.runs);
        EXPECT_GE(timing.mean_ms, 0.0);
        EXPECT_EQ(read(y), (std::vector<float>{2, 4, 6, 8}));
    }
}

TEST(GraphExecutor, RecomputesTheCachedGraphAndRebuildsForAnotherOutput) {
    CountingCpu cpu;
    Input x(cpu.context().backend(), {1, 2, 3});
    // Three operation results live here: the doubled tensor, the scale inside the sum, and the
    // sum. The input has its own context and takes no room.
    const core::GgmlContextPtr ctx = graph_context(3);
    ggml_tensor* doubled = scaled(ctx.get(), x.tensor, 2.0f);
    ggml_tensor* sum = ggml_add(ctx.get(), ggml_scale(ctx.get(), x.tensor, 10.0f), x.tensor);
    ggml_set_output(sum);
    runtime::GraphExecutor executor(cpu.context());

    executor.run(ctx.get(), doubled, 0, 1);
    EXPECT_EQ(read(doubled), (std::vector<float>{2, 4, 6}));
    // Same tensor and buffer with new bytes, so the repeated run has to read the input again: 2 *
    // 5 = 10.
    x.set({5, 6, 7});
    executor.run(ctx.get(), doubled, 0, 1);
    EXPECT_EQ(read(doubled), (std::vector<float>{10, 12, 14}));

    // The context is unchanged and only the output differs, which must be enough to replace the
    // graph: 10 * 5 + 5 = 55.
    executor.run(ctx.get(), sum, 0, 1);
    EXPECT_EQ(read(sum), (std::vector<float>{55, 66, 77}));

    // Another graph context holding the same operation is another graph.
    const core::GgmlContextPtr other = graph_context(1);
    ggml_tensor* halved = scaled(other.get(), x.tensor, 0.5f);
    executor.run(other.get(), halved, 0, 1);
    EXPECT_EQ(read(halved), (std::vector<float>{2.5f, 3, 3.5f}));
}

TEST(GraphExecutor, AFailedComputeThrowsInsteadOfReportingATime) {
    struct Case {
        const char* name;
        int warmup;
        int timed;
        int fail_on;
    };
    // fail_on counts across both phases. With 2 warm-ups and 3 timed runs, 2 is the last warm-up,
    // 3 the first timed run and 5 the last.
    const std::vector<Case> cases = {
        {"first warm-up", 2, 3, 1},
        {"last warm-up", 2, 3, 2},
        {"first timed", 2, 3, 3},
        {"last timed", 2, 3, 5},
        {"the single run of timed 0", 0, 0, 1},
    };
    // The text before the colon is the label passed to the executor's constructor below.
    const std::string message = std::string("flow decoder: graph compute failed with status ") +
                                std::to_string(GGML_STATUS_ABORTED) + " (" +
                                ggml_status_to_string(GGML_STATUS_ABORTED) + ")";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingCpu cpu;
        cpu.fail_on = c.fail_on;
        Input x(cpu.context().backend(), {1, 2});
        const core::GgmlContextPtr ctx = graph_context(1);
        ggml_tensor* y = scaled(ctx.get(), x.tensor, 3.0f);
        runtime::GraphExecutor executor(cpu.context(), "flow decoder");
        EXPECT_EQ(io_test::error_of([&] { executor.run(ctx.get(), y, c.warmup, c.timed); }), message);
        // The run stops at the failure.
        EXPECT_EQ(cpu.computes, c.fail_on);
        // The executor keeps working once the back end does.
        cpu.fail_on = 0;
        EXPECT_EQ(executor.run(ctx.get(), y, 0, 1).runs, 1.0);
        EXPECT_EQ(read(y), (std::vector<float>{3, 6}));
    }
}

TEST(GraphExecutor, RequiresAGraphContextAndAnOutput) {
    CountingCpu cpu;
    Input x(cpu.context().backend(), {1});
    const core::GgmlContextPtr ctx = graph_context(1);
    ggml_tensor* y = scaled(ctx.get(), x.tensor, 2.0f);
    runtime::GraphExecutor executor(cpu.context());
    // Each pair leaves out one argument. The lambda copies the bindings through named captures
    // because C++17 does not allow capturing structured bindings directly.
    for (const auto& [graph_ctx, output] : {std::pair<ggml_context*, ggml_tensor*>{nullptr, y}, {ctx.get(), nullptr}}) {
        EXPECT_EQ(io_test::error_of(
                      [&, graph_ctx = graph_ctx, output = output] { executor.run(graph_ctx, output, 0, 1); }),
                  "GraphExecutor::run requires non-null graph context and output tensor");
    }
    // Both calls were refused before anything reached the back end.
    EXPECT_EQ(cpu.computes, 0);
}

}  // namespace
