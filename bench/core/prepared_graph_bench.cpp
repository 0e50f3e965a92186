// Runtimes compute the same small graphs thousands of times per request (decoder steps,
// denoiser steps), so what a prepared graph adds to each compute must stay far below the
// graph's own work. Each case is set against plain ggml_backend_graph_compute of the same graph.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_region.h"
#include "engine/core/prepared_graph.h"
#include "ggml-alloc.h"

namespace {

using namespace engine::core;

constexpr int k_nodes = 16;
constexpr std::int64_t k_width = 256;

ExecutionContext make_context(benchmark::State& state) {
    return ExecutionContext({BackendType::cpu, 0, static_cast<std::int32_t>(state.range(0)), ""});
}

// input -> k_nodes scale nodes; returns the nodes.
std::vector<ggml_tensor*> build_chain(ggml_context* ctx, ggml_cgraph* graph) {
    ggml_tensor* cur = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k_width);
    ggml_set_input(cur);
    std::vector<ggml_tensor*> nodes;
    for (int i = 0; i < k_nodes; ++i) {
        cur = ggml_scale_bias(ctx, cur, 0.5f, 1.0f);
        nodes.push_back(cur);
    }
    ggml_set_output(cur);
    ggml_build_forward_expand(graph, cur);
    return nodes;
}

void BM_PlainGraphCompute(benchmark::State& state) {
    ExecutionContext context = make_context(state);
    ggml_init_params params{.mem_size = (k_nodes + 2) * ggml_tensor_overhead() + ggml_graph_overhead(),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    GgmlContextPtr ctx(ggml_init(params));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    build_chain(ctx.get(), graph);
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> allocator(
        ggml_gallocr_new(ggml_backend_get_default_buffer_type(context.backend())), ggml_gallocr_free);
    ggml_gallocr_alloc_graph(allocator.get(), graph);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_backend_graph_compute(context.backend(), graph));
    }
}
BENCHMARK(BM_PlainGraphCompute)->Arg(1)->Arg(4);

void BM_PreparedGraphCompute(benchmark::State& state) {
    ExecutionContext context = make_context(state);
    PreparedGraph set(context, {"bench", std::uint64_t{1} << 20, 64, 0});
    build_chain(set.build_context().ggml, set.graph(0));
    set.allocate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.compute(0));
    }
}
BENCHMARK(BM_PreparedGraphCompute)->Arg(1)->Arg(4);

// A region that leaves its nodes as they are: what remains is the cost of cutting the
// graph into three segments.
class IdleExecutor : public GraphRegionExecutor {
public:
    void prepare(ggml_backend_t, ggml_cgraph*) override {}
    ggml_status compute() override { return GGML_STATUS_SUCCESS; }
    void release() override {}
};

void BM_PreparedGraphComputeWithRegion(benchmark::State& state) {
    ExecutionContext context = make_context(state);
    PreparedGraph set(context, {"bench", std::uint64_t{1} << 20, 64, 0});
    const std::vector<ggml_tensor*> nodes = build_chain(set.build_context().ggml, set.graph(0));
    set.replace_region(0, {{nodes[6], nodes[7]}, {nodes[7]}, {}}, std::make_unique<IdleExecutor>());
    set.allocate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.compute(0));
    }
}
BENCHMARK(BM_PreparedGraphComputeWithRegion)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
