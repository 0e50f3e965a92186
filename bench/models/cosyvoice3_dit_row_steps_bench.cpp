// The row steps of a CosyVoice3 DiT evaluation around its products and attention, alone: per block
// two modulated layer norms (norm, scale row, shift row) and two gated residual sums (branch times
// a gate row, added to the residual), on [1024, T, 2] rows as the flow's guided step has them, the
// branches stood in for by a scaling. Timed on the CPU back end as it runs (chains of these nodes
// fused into single steps) against its reference mode (one step per node, the same kernels for
// these operations) in the same run, alternating: what the fused steps save per evaluation. Then
// the evaluation's two one-node steps against the library chains they stand for, each timed in the
// same run, alternating: the attention's frame heads (the packed product's bias, both rotations and
// the keys' transposition; 22 per evaluation) and the grouped position convolution with its Mish
// (one node per group and their joins before; 2 per evaluation).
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
#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-frame-heads.h"
#include "ggml-cpu-ext-frames.h"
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

constexpr std::int64_t kHeads = 16;
constexpr std::int64_t kGroups = 16;
constexpr std::int64_t kKernel = 31;

ggml_tensor* input(ggml_context* ctx, std::int64_t a, std::int64_t b = 1, std::int64_t c = 1) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a, b, c);
    ggml_set_input(t);
    return t;
}

// The attention's step between its packed product p [3 H, T, 2] and the attention: the library
// chain, or the frame-heads node.
std::vector<ggml_tensor*> frame_heads(ggml_context* ctx, std::int64_t frames, bool one_node) {
    ggml_tensor* p = input(ctx, 3 * kHidden, frames, kRows);
    ggml_tensor* bias = input(ctx, 3 * kHidden);
    ggml_tensor* positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, frames);
    ggml_set_input(positions);
    if (one_node) {
        const ggml_cpu_frame_heads_rope rope{GGML_ROPE_TYPE_NORMAL, 10000.0f, 1.0f, 1.0f};
        const ggml_cpu_frame_heads parts = ggml_cpu_frame_heads_rotated(ctx, p, bias, positions, kHeads, &rope);
        return {parts.q->src[0]};
    }
    ggml_tensor* s = ggml_add(ctx, p, bias);
    const std::int64_t d = kHidden / kHeads;
    const auto rotated = [&](int i) {
        ggml_tensor* heads = ggml_view_4d(ctx, s, d, kHeads, frames, kRows, d * sizeof(float), s->nb[1], s->nb[2],
                                          static_cast<std::size_t>(i * kHidden) * sizeof(float));
        return ggml_rope_ext(ctx, heads, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NORMAL, 0, 10000.0f,
                             1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    return {rotated(0), ggml_cpu_transpose_frames(ctx, ggml_reshape_3d(ctx, rotated(1), kHidden, frames, kRows))};
}

// The position convolution of x [T, H, 2] with its Mish: one direct convolution per group over a
// column slice and their joins in a balanced tree, then softplus, tanh and a product; or one node.
std::vector<ggml_tensor*> position_conv(ggml_context* ctx, std::int64_t frames, bool one_node) {
    ggml_tensor* x = input(ctx, frames, kHidden, kRows);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kKernel, kHidden / kGroups, kHidden);
    ggml_set_input(w);
    ggml_tensor* bias = input(ctx, kHidden);
    if (one_node) {
        ggml_cpu_conv_1d_direct_extras extras{};
        extras.groups = kGroups;
        extras.mish = true;
        return {ggml_cpu_conv_1d_direct_ext(ctx, w, x, bias, 1, kKernel - 1, &extras)};
    }
    const std::int64_t width = kHidden / kGroups;
    std::vector<ggml_tensor*> parts;
    for (std::int64_t g = 0; g < kGroups; ++g) {
        const std::size_t at = static_cast<std::size_t>(g * width);
        parts.push_back(ggml_cpu_conv_1d_direct(
            ctx, ggml_view_3d(ctx, w, w->ne[0], w->ne[1], width, w->nb[1], w->nb[2], at * w->nb[2]),
            ggml_view_3d(ctx, x, x->ne[0], width, x->ne[2], x->nb[1], x->nb[2], at * x->nb[1]),
            ggml_view_1d(ctx, bias, width, at * sizeof(float)), 1, kKernel - 1));
    }
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> joined;
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
            joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 1));
        }
        if (parts.size() % 2 == 1) joined.push_back(parts.back());
        parts = std::move(joined);
    }
    ggml_tensor* y = parts.front();
    return {ggml_mul(ctx, y, ggml_tanh(ctx, ggml_softplus(ctx, y)))};
}

// A graph of what `build` gives, allocated on `backend` with its inputs filled.
struct Graph {
    ggml_context_ptr ctx;
    ggml_cgraph* graph = nullptr;
    ggml_gallocr_ptr allocator;
};

template <typename Build>
Graph make_graph(ggml_backend_t backend, Build&& build) {
    ggml_init_params params{};
    params.mem_size = std::size_t{16} << 20;
    params.no_alloc = true;
    Graph g{ggml_context_ptr(ggml_init(params)), nullptr, nullptr};
    g.graph = ggml_new_graph_custom(g.ctx.get(), 4096, false);
    for (ggml_tensor* out : build(g.ctx.get())) {
        ggml_set_output(out);
        ggml_build_forward_expand(g.graph, out);
    }
    g.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    if (!ggml_gallocr_alloc_graph(g.allocator.get(), g.graph)) {
        std::fprintf(stderr, "allocation failed\n");
        std::exit(1);
    }
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
        for (ggml_tensor* src : ggml_graph_node(g.graph, i)->src) {
            if (src == nullptr || src->op != GGML_OP_NONE) continue;
            std::vector<char> bytes(ggml_nbytes(src));
            if (src->type == GGML_TYPE_I32) {
                auto* positions = reinterpret_cast<std::int32_t*>(bytes.data());
                for (std::size_t k = 0; k < bytes.size() / 4; ++k) positions[k] = static_cast<std::int32_t>(k);
            } else {
                for (std::size_t k = 0; k < bytes.size() / 4; ++k) {
                    reinterpret_cast<float*>(bytes.data())[k] = static_cast<float>((k * 37 + 11) % 101) / 101.0f - 0.5f;
                }
            }
            ggml_backend_tensor_set(src, bytes.data(), 0, bytes.size());
        }
    }
    return g;
}

double ms_of(ggml_backend_t backend, ggml_cgraph* graph) {
    const Clock::time_point start = Clock::now();
    ggml_backend_graph_compute(backend, graph);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The chain and the one node, alternating, after one warming run of each; per evaluation (times
// `per_step` nodes).
template <typename Build>
void compare(const char* what, ggml_backend_t backend, int reps, int per_step, Build&& build) {
    Graph chain = make_graph(backend, [&](ggml_context* ctx) { return build(ctx, false); });
    Graph node = make_graph(backend, [&](ggml_context* ctx) { return build(ctx, true); });
    std::vector<double> times[2];
    for (int rep = 0; rep <= reps; ++rep) {
        for (int mode = 0; mode < 2; ++mode) {
            const double ms = ms_of(backend, mode == 0 ? chain.graph : node.graph);
            if (rep > 0) times[mode].push_back(ms * per_step);
        }
    }
    for (std::vector<double>& t : times) std::sort(t.begin(), t.end());
    std::printf("%s, per evaluation (x%d):\n", what, per_step);
    std::printf("  %-18s best %7.2f ms, median %7.2f ms of %d (%d nodes)\n", "library chain", times[0].front(),
                times[0][times[0].size() / 2], reps, ggml_graph_n_nodes(chain.graph));
    std::printf("  %-18s best %7.2f ms, median %7.2f ms of %d (%d nodes)\n", "one node", times[1].front(),
                times[1][times[1].size() / 2], reps, ggml_graph_n_nodes(node.graph));
    std::printf("  one node / chain: best %.3f, median %.3f\n", times[1].front() / times[0].front(),
                times[1][times[1].size() / 2] / times[0][times[0].size() / 2]);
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
    ggml_backend_cpu_set_use_ref(backend.get(), false);
    compare("attention frame heads [3072, T, 2], 16 heads", backend.get(), reps, kBlocks,
            [&](ggml_context* c, bool one) { return frame_heads(c, frames, one); });
    compare("position convolution and Mish [T, 1024, 2], 16 groups, kernel 31", backend.get(), reps, 2,
            [&](ggml_context* c, bool one) { return position_conv(c, frames, one); });
    return 0;
}
