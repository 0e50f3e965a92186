// One CosyVoice3 DiT velocity evaluation (both guidance branches, as each Euler step runs it) on the
// synthetic estimator's weights at their real shape, timed whole and then node by node
// (bench_support::print_node_profile): where a flow step's time goes. The whole step is also given
// as work against this processor (a multiply-add counts two): its float work (the float products
// and convolutions as the graph holds them, the attention's two products per head) against the
// multiply-add peak, and its q8_0 products' work, whose sums run on 8-bit dot instructions where
// the processor has them, against the 8-bit dot peak, both peaks of one thread and of --threads
// measured in the same run: the time the work takes at those peaks as a share of the step's.
//
//   bench_models_cosyvoice3_flow_profile [--threads 8|1,4,8] [--frames 200] [--reps 5] [--nodes 0|1]
//                                        [--top 30] [--weights q8_0|f16|f32] [--list 0]
//                                        [--modulation bank|step] [--apart 0|N]
// Every run prints the graph's computing nodes (and, at one thread, the steps the graph loop takes
// for them, where it runs several nodes as one); --list N lists the first N computing nodes in order
// with their count by operation. The step reads its modulation rows from a bank input, as a
// request's steps gather them from the bank its sampling computed once (--modulation bank); with
// --modulation step it computes them itself from the time features (every layer's projection).
// With the node profile it also prints each kind of work's throughput over its own nodes' times
// against its peak (the float work's, the q8_0 products'). With several thread counts (--threads 1,4,8) the node profiles become one table per
// operation class (products by shape, attention, convolutions, norms/elementwise): time, share of
// the step and of the same run's peak, thread scaling, and the reason for a class under half of the
// peak (bench_support::print_op_scaling).
// With --apart N, N pairs of runs alternate the step as it runs with the same step where the
// q8_0 products' columns are stored before them: every norm and GELU result a product reads is
// also marked a result of the graph, so it is written, and the product packs it in a pass of its
// own (the norm in a step of its own, the GELU's result stored): what computing those columns
// inside the products' steps saves, measured against itself in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/models/fma_peak.h"
#include "bench/models/int8_dot_peak.h"
#include "bench/support/graph_node_profile.h"
#include "bench/support/op_work_shares.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_transfer.h"
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"
#include "engine/modules/dit/dit_module.h"
#include "ggml-cpu.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"
#include "tests/support/model_writers/seeded_values.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

core::TensorValue input(const core::ModuleBuildContext& build, ggml_type type, std::initializer_list<std::int64_t> dims) {
    core::TensorValue value = core::make_tensor(build, type, core::TensorShape::from_dims(dims));
    ggml_set_input(value.tensor);
    return value;
}

// The work of one evaluation in billions of operations (a multiply-add counts two): every product
// and direct convolution of the graph, plus the attention's scores and weighted sums (two
// products of frames x frames x head width per head and row). The q8_0 products' sums run on
// 8-bit dot instructions where the processor has them (`on_dot`): theirs is counted apart, to be
// read against the 8-bit dot peak, and the rest against the multiply-add peak.
struct StepWork {
    double float_gflop = 0.0;
    double int8_gop = 0.0;
};

StepWork step_work(ggml_cgraph* graph, const modules::DitConfig& dit, std::int64_t rows, std::int64_t frames,
                   bool on_dot) {
    StepWork work;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_MUL_MAT) {
            const double ops = 2.0 * static_cast<double>(node->src[0]->ne[0]) * static_cast<double>(ggml_nelements(node));
            (on_dot && node->src[0]->type == GGML_TYPE_Q8_0 ? work.int8_gop : work.float_gflop) += ops / 1e9;
        } else if (std::string(ggml_get_name(node)) == "conv_1d_direct") {
            // kernel [K, IC, OC]: K * IC multiply-adds per output
            work.float_gflop += 2.0 * static_cast<double>(node->src[0]->ne[0] * node->src[0]->ne[1]) *
                                static_cast<double>(ggml_nelements(node)) / 1e9;
        }
    }
    const double t = static_cast<double>(frames);
    const double width = static_cast<double>(dit.attention.heads * dit.attention.head_dim);
    work.float_gflop += static_cast<double>(dit.num_layers * rows) * 2.0 * 2.0 * t * t * width / 1e9;
    return work;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> thread_counts = {8};
    std::int64_t frames = 200;
    int reps = 5;
    int top = 30;
    int listed = 0;
    bool per_node = true;
    bool banked = true;
    int apart_pairs = 0;
    assets::TensorStorageType weight_type = assets::TensorStorageType::q8_0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--threads") {
            thread_counts.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(std::max(1, std::atoi(item.c_str())));
        }
        else if (arg == "--frames") frames = std::atoll(argv[i + 1]);
        else if (arg == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--top") top = std::atoi(argv[i + 1]);
        else if (arg == "--list") listed = std::atoi(argv[i + 1]);
        else if (arg == "--nodes") per_node = std::atoi(argv[i + 1]) != 0;
        else if (arg == "--weights") weight_type = assets::parse_tensor_storage_type(argv[i + 1]);
        else if (arg == "--modulation") banked = std::string(argv[i + 1]) != "step";
        else if (arg == "--apart") apart_pairs = std::max(0, std::atoi(argv[i + 1]));
    }
    model_writers::CosyVoice3PackageOptions options;
    options.demo = true;
    const auto flow_assets = model_writers::cosyvoice3_flow_assets(options);
    const modules::DitRuntimeConfig config =
        models::cosyvoice3::cosyvoice3_dit_config(*flow_assets, weight_type, std::size_t{1} << 30, std::size_t{16} << 20);
    const modules::DitConfig& dit = config.dit;

    std::vector<bench_support::StepProfile> profiles;
    for (const int threads : thread_counts) {
        core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, {}});
        core::BackendWeightStore store(context.backend(), context.backend_type(), "profile.weights",
                                       config.weight_context_bytes);
        const modules::DitModule module(dit);
        const modules::DitWeights weights =
            modules::load_dit_weights(store, *flow_assets->flow_weights, dit,
                                      models::cosyvoice3::cosyvoice3_dit_weight_names(dit, context.backend_type()),
                                      weight_type, context.backend_type());
        store.upload();

        // Two rows (conditional and unconditional): the sampling graph's shapes.
        constexpr std::int64_t kRows = 2;
        const std::int64_t mel = dit.out_channels;
        core::PreparedGraph graphs(context, {"profile", config.graph_context_bytes, config.graph_nodes, 0});
        const core::ModuleBuildContext& build = graphs.build_context();
        modules::DitForwardInputs forward;
        forward.latent = input(build, GGML_TYPE_F32, {kRows, frames, mel});
        if (banked) {
            forward.modulations = input(build, GGML_TYPE_F32, {kRows, (6 * dit.num_layers + 2) * dit.hidden_size});
        } else {
            forward.time_features = input(build, GGML_TYPE_F32, {kRows, dit.time_frequency_width});
        }
        forward.frame_conditions = {input(build, GGML_TYPE_F32, {kRows, frames, mel}),
                                    input(build, GGML_TYPE_F32, {kRows, frames, mel})};
        forward.vector_conditions = {input(build, GGML_TYPE_F32, {kRows, mel})};
        forward.positions = input(build, GGML_TYPE_I32, {frames});
        core::ModuleBuildContext mutable_build = build;
        const core::TensorValue out =
            core::ensure_backend_addressable_layout(mutable_build, module.build(mutable_build, forward, weights, graphs.graph(0)));
        ggml_set_output(out.tensor);
        ggml_build_forward_expand(graphs.graph(0), out.tensor);
        graphs.allocate();

        // The same inputs before every run: a run writes over some of them.
        const auto write_inputs = [&]() {
            model_writers::SeededValues values(7);
            for (const core::TensorValue& t :
                 {forward.latent, banked ? forward.modulations : forward.time_features, forward.frame_conditions[0],
                  forward.frame_conditions[1], forward.vector_conditions[0]}) {
                core::write_tensor_f32(t, values.uniform(ggml_nelements(t.tensor), 1.0f));
            }
            std::vector<std::int32_t> positions(static_cast<std::size_t>(frames));
            for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i);
            core::write_tensor_i32(forward.positions, positions);
        };
        write_inputs();

        ggml_cgraph* graph = graphs.graph(0);
        const int n = ggml_graph_n_nodes(graph);
        if (listed > 0) bench_support::print_computing_nodes(graph, listed);
        graphs.compute(0);
        std::vector<double> times;
        const std::uint64_t tiled = ggml_cpu_q8_0_tiled_products_run();
        const std::uint64_t epilogues = ggml_cpu_q8_0_product_epilogues_run();
        const std::uint64_t packing = ggml_cpu_q8_0_next_columns_packed_run();
        const std::uint64_t unstored = ggml_cpu_q8_0_results_left_unstored();
        for (int rep = 0; rep < reps; ++rep) {
            // A run may leave its inputs' memory to later nodes: write them again, outside the timing.
            write_inputs();
            const Clock::time_point start = Clock::now();
            graphs.compute(0);
            times.push_back(ms_since(start));
        }
        std::sort(times.begin(), times.end());
        // Which paths the q8_0 products took, per step.
        const auto per_step = [&](std::uint64_t now, std::uint64_t before) {
            return static_cast<unsigned long long>((now - before) / static_cast<std::uint64_t>(reps));
        };
        std::printf("threads %d  q8_0 products a step: %llu tiled, %llu with their bias (and GELU) as they store, "
                    "%llu packing the next product's columns, %llu of these leaving their own result unstored\n",
                    threads, per_step(ggml_cpu_q8_0_tiled_products_run(), tiled),
                    per_step(ggml_cpu_q8_0_product_epilogues_run(), epilogues),
                    per_step(ggml_cpu_q8_0_next_columns_packed_run(), packing),
                    per_step(ggml_cpu_q8_0_results_left_unstored(), unstored));
        std::printf("DiT step: %s weights, modulation %s, frames %lld rows %lld threads %d nodes %d  best %.1f ms, "
                    "median %.1f ms of %d\n",
                    std::string(assets::tensor_storage_type_name(weight_type)).c_str(), banked ? "bank" : "step",
                    static_cast<long long>(frames),
                    static_cast<long long>(kRows), threads, n, times.front(), times[times.size() / 2], reps);
        // Nodes that compute, and the steps the graph loop takes for them where it runs some
        // together (counted at one thread).
        std::printf("threads %d  DiT step: %d computing nodes", threads, bench_support::count_computing_nodes(graph));
        if (threads == 1) {
            std::printf(", %d steps of the graph loop",
                        bench_support::count_cpu_loop_steps(context.backend(), [&] {
                            ggml_backend_graph_compute(context.backend(), graph);
                        }));
        }
        std::printf("\n");
        const double step_ms = times[times.size() / 2];
        // Both peaks, of one thread and of the run's threads: the float work is read against the
        // multiply-add peak, the q8_0 products' 8-bit work against the 8-bit dot peak.
        const double fma_one = bench_support::measure_fma_peak(1);
        const double fma_all = bench_support::measure_fma_peak(threads);
        const double dot_one = bench_support::measure_int8_dot_peak(1);
        const double dot_all = bench_support::measure_int8_dot_peak(threads);
        {
            const StepWork work = step_work(graph, dit, kRows, frames, dot_all > 0.0);
            const double float_ms = fma_all > 0.0 ? 1000.0 * work.float_gflop / fma_all : 0.0;
            const double int8_ms = dot_all > 0.0 ? 1000.0 * work.int8_gop / dot_all : 0.0;
            double load[1] = {0.0};
            getloadavg(load, 1);
            std::printf("threads %d  DiT step: %.1f GFLOP float + %.1f GOP 8-bit (q8_0 products on dot instructions) "
                        "per step, step %.1f ms (median); multiply-add peak %.0f GFLOP/s at 1 thread, %.0f at %d; "
                        "8-bit dot peak %.0f GOP/s at 1 thread, %.0f at %d; load %.2f\n",
                        threads, work.float_gflop, work.int8_gop, step_ms, fma_one, fma_all, threads, dot_one, dot_all,
                        threads, load[0]);
            std::printf("threads %d  DiT step's work at those peaks: float %.1f ms + 8-bit %.1f ms = %.1f ms, "
                        "%.0f %% of the step\n",
                        threads, float_ms, int8_ms, float_ms + int8_ms, 100.0 * (float_ms + int8_ms) / step_ms);
        }
        if (apart_pairs > 0) {
            // the columns of the q8_0 products that a norm or a GELU computes (through reshapes)
            std::vector<ggml_tensor*> columns;
            for (int i = 0; i < n; ++i) {
                const ggml_tensor* node = ggml_graph_node(graph, i);
                if (node->op != GGML_OP_MUL_MAT || node->src[0]->type != GGML_TYPE_Q8_0) continue;
                ggml_tensor* c = node->src[1];
                while (c->op == GGML_OP_RESHAPE) c = c->src[0];
                if (c->op == GGML_OP_ADD || c->op == GGML_OP_UNARY) columns.push_back(c);
            }
            std::vector<double> fused_ms, apart_ms;
            for (int pair = 0; pair < apart_pairs; ++pair) {
                for (const bool apart : {pair % 2 == 0, pair % 2 != 0}) {
                    for (ggml_tensor* c : columns) {
                        c->flags = apart ? (c->flags | GGML_TENSOR_FLAG_OUTPUT) : (c->flags & ~GGML_TENSOR_FLAG_OUTPUT);
                    }
                    write_inputs();
                    const Clock::time_point start = Clock::now();
                    graphs.compute(0);
                    (apart ? apart_ms : fused_ms).push_back(ms_since(start));
                }
            }
            for (ggml_tensor* c : columns) c->flags &= ~GGML_TENSOR_FLAG_OUTPUT;
            std::sort(fused_ms.begin(), fused_ms.end());
            std::sort(apart_ms.begin(), apart_ms.end());
            double load[1] = {0.0};
            getloadavg(load, 1);
            std::printf("threads %d  DiT step, %zu product columns computed in the products' steps vs stored before "
                        "them, %d pairs alternating: median %.1f vs %.1f ms (%.3f), best %.1f vs %.1f ms (%.3f); "
                        "load %.2f\n",
                        threads, columns.size(), apart_pairs, fused_ms[fused_ms.size() / 2],
                        apart_ms[apart_ms.size() / 2], fused_ms[fused_ms.size() / 2] / apart_ms[apart_ms.size() / 2],
                        fused_ms.front(), apart_ms.front(), fused_ms.front() / apart_ms.front(), load[0]);
        }
        if (per_node) {
            const std::vector<double> node_ms = bench_support::time_graph_nodes(context.backend(), graph, 3, write_inputs);
            if (thread_counts.size() == 1) bench_support::print_node_profile(graph, node_ms, top);
            bench_support::StepProfile profile;
            profile.ops = bench_support::op_shares(graph, node_ms);
            profile.peak_gflops = fma_all;
            profile.int8_peak_gops = dot_all;
            // each kind of work against its own peak, over its nodes' own times
            for (const bool int8 : {false, true}) {
                double work = 0.0, ms = 0.0;
                for (const auto& [key, op] : profile.ops) {
                    if (op.gflop == 0.0 || (op.int8 && dot_all > 0.0) != int8) continue;
                    work += op.gflop;
                    ms += op.ms;
                }
                const double peak = int8 ? dot_all : fma_all;
                const double rate = ms > 0.0 ? work / (ms / 1000.0) : 0.0;
                std::printf("threads %d  %s: %.1f %s in %.1f ms = %.0f %s/s, %.0f %% of the %s peak at %d\n", threads,
                            int8 ? "q8_0 products (8-bit dots)" : "float products, convolutions and attention", work,
                            int8 ? "GOP" : "GFLOP", ms, rate, int8 ? "GOP" : "GFLOP",
                            peak > 0.0 ? 100.0 * rate / peak : 0.0, int8 ? "8-bit dot" : "multiply-add", threads);
                if (dot_all == 0.0) break;
            }
            profile.threads = threads;
            profile.step_ms = step_ms;
            for (const double node : node_ms) profile.node_sum_ms += node;
            getloadavg(&profile.load, 1);
            profiles.push_back(std::move(profile));
        }
    }
    if (profiles.size() > 1) {
        bench_support::print_op_scaling(profiles, static_cast<double>(std::thread::hardware_concurrency()));
    }
    return 0;
}
