// The row steps of a CosyVoice3 DiT evaluation around its products and attention, alone: per block
// two modulated layer norms (norm, scale row, shift row) and two gated residual sums (branch times
// a gate row, added to the residual), on [1024, T, 2] rows as the flow's guided step has them, the
// branches stood in for by a scaling. Timed on the CPU back end as it runs (chains of these nodes
// fused into single steps) against its reference mode (one step per node, the same kernels for
// these operations) in the same run, alternating: what the fused steps save per evaluation.
//
//   bench_models_cosyvoice3_dit_row_steps_bench [--threads 8] [--frames 400] [--reps 20]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHidden = 1024;
constexpr std::int64_t kRows = 2;
constexpr int kBlocks = 22;

ggml_tensor* leaf(ggml_context* ctx, std::int64_t frames) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kHidden, frames, kRows);
    ggml_set_input(t);
    return t;
}

ggml_tensor* row(ggml_context* ctx) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kHidden, 1, kRows);
    ggml_set_input(t);
    return t;
}

ggml_tensor* modulated(ggml_context* ctx, ggml_tensor* h) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, h, 1e-6f), row(ctx)), row(ctx));
}

ggml_tensor* gated(ggml_context* ctx, ggml_tensor* h, ggml_tensor* y) {
    return ggml_add(ctx, h, ggml_mul(ctx, ggml_scale(ctx, y, 0.5f), row(ctx)));
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    std::int64_t frames = 400;
    int reps = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--threads") threads = std::atoi(argv[i + 1]);
        else if (arg == "--frames") frames = std::atoll(argv[i + 1]);
        else if (arg == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    }

    ggml_init_params params{};
    params.mem_size = std::size_t{16} << 20;
    params.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(params));
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), 4096, false);
    ggml_tensor* h = leaf(ctx.get(), frames);
    for (int b = 0; b < kBlocks; ++b) {
        h = gated(ctx.get(), h, modulated(ctx.get(), h));
        h = gated(ctx.get(), h, modulated(ctx.get(), h));
    }
    ggml_set_output(h);
    ggml_build_forward_expand(graph, h);

    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), threads);
    ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
    if (!ggml_gallocr_alloc_graph(allocator.get(), graph)) {
        std::fprintf(stderr, "allocation failed\n");
        return 1;
    }
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        for (ggml_tensor* src : ggml_graph_node(graph, i)->src) {
            if (src == nullptr || src->op != GGML_OP_NONE) continue;
            std::vector<float> values(static_cast<std::size_t>(ggml_nelements(src)));
            for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>((k * 37 + 11) % 101) / 101.0f;
            ggml_backend_tensor_set(src, values.data(), 0, ggml_nbytes(src));
        }
    }

    std::vector<double> times[2];  // [0] fused, [1] one step per node
    for (int rep = 0; rep <= reps; ++rep) {
        for (int mode = 0; mode < 2; ++mode) {
            ggml_backend_cpu_set_use_ref(backend.get(), mode == 1);
            const Clock::time_point start = Clock::now();
            ggml_backend_graph_compute(backend.get(), graph);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (rep > 0) times[mode].push_back(ms);  // the first pass warms the buffers
        }
    }
    double load[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = 0;
        std::fclose(f);
    }
    for (std::vector<double>& t : times) std::sort(t.begin(), t.end());
    std::printf("DiT row steps, %d blocks, [%lld, %lld, %lld], %d threads (load average %.2f %.2f %.2f), %d nodes:\n",
                kBlocks, static_cast<long long>(kHidden), static_cast<long long>(frames),
                static_cast<long long>(kRows), threads, load[0], load[1], load[2], ggml_graph_n_nodes(graph));
    const char* names[2] = {"fused steps", "one step per node"};
    for (int mode = 0; mode < 2; ++mode) {
        std::printf("  %-18s best %7.2f ms, median %7.2f ms of %d\n", names[mode], times[mode].front(),
                    times[mode][times[mode].size() / 2], reps);
    }
    std::printf("  fused / one step per node: best %.3f, median %.3f\n", times[0].front() / times[1].front(),
                times[0][times[0].size() / 2] / times[1][times[1].size() / 2]);
    return 0;
}
