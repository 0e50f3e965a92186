// One S3Gen estimator step at the default architecture (random weights), timed whole and then
// node by node, the node times summed per operation and per operation and shape: where a step's
// time goes (bench_support::print_node_profile). Per-node times include one dispatch each, so their
// sum exceeds the whole step. With several thread counts (--threads 1,4,8) it prints instead, per
// operation class (products by shape, attention, convolutions, norms/elementwise), the time, the
// share of the step and of the same run's multiply-add peak and the thread scaling at each count,
// with the reason for a class under half of the peak (bench_support::print_op_scaling). With
// --encoder N it times the flow encoder over N tokens instead.
//
//   bench_codecs_s3gen_estimator_profile [--threads N|1,4,8] [--frames T] [--batch B] [--mode 0|1]
//                                        [--reps R] [--nodes 0|1] [--top K] [--encoder N]
//                                        [--weights f32|f16|q8_0] [--mask 0|1]
// (--mask 0: no key mask, as when every frame is valid)
// The step's node count and time are printed beside those of the same step built with a node for
// each step after the convolutions (norm, Mish, sums), a transposed copy of the frames before the
// transformer blocks, a node for each transformer layer norm and a transposed copy of the keys, run
// in turn with it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/models/fma_peak.h"
#include "bench/support/graph_node_profile.h"
#include "bench/support/op_work_shares.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/codecs/s3gen/s3_flow_decoder_network.h"
#include "engine/codecs/s3gen/s3_flow_decoder_weights.h"
#include "engine/codecs/s3gen/s3gen_runtime.h"
#include "engine/core/tensor_transfer.h"
#include "ggml-backend.h"
#include "tests/support/model_writers/s3gen_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::int64_t a, std::int64_t b, std::int64_t c = 1,
                   std::int64_t d = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    ggml_set_input(t);
    return t;
}

void fill(ggml_tensor* t, model_writers::SeededValues& values) {
    const std::int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32) {
        const std::vector<float> v = values.uniform(n, 1.0f);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<ggml_fp16_t> v(static_cast<std::size_t>(n), ggml_fp32_to_fp16(0.0f));
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> thread_counts = {8};
    std::int64_t frames = 200;
    std::int64_t batch = 2;
    int top = 30;
    int flow_mode = 0;
    int reps = 5;
    std::int64_t encoder_tokens = 0;
    bool per_node = true;
    bool masked = true;
    assets::TensorStorageType weight_type = assets::TensorStorageType::f32;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--threads") {
            thread_counts.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(std::max(1, std::atoi(item.c_str())));
        }
        else if (arg == "--frames") frames = std::atoll(argv[i + 1]);
        else if (arg == "--batch") batch = std::atoll(argv[i + 1]);
        else if (arg == "--top") top = std::atoi(argv[i + 1]);
        else if (arg == "--mode") flow_mode = std::atoi(argv[i + 1]);
        else if (arg == "--reps") reps = std::atoi(argv[i + 1]);
        else if (arg == "--encoder") encoder_tokens = std::atoll(argv[i + 1]);
        else if (arg == "--nodes") per_node = std::atoi(argv[i + 1]) != 0;
        else if (arg == "--mask") masked = std::atoi(argv[i + 1]) != 0;
        else if (arg == "--weights") weight_type = assets::parse_tensor_storage_type(argv[i + 1]);
    }
    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_s3gen_profile");
    std::filesystem::create_directories(dir);
    const std::filesystem::path model = dir / "s3gen.safetensors";
    codecs::s3gen::S3GenConfig config;
    config.flow_mode = 1;
    model_writers::write_s3gen_weights(model, config, 5);
    config.flow_mode = flow_mode;

    auto source = assets::open_tensor_source(model);
    std::vector<bench_support::StepProfile> profiles;
    for (const int threads : thread_counts) {
        core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, {}});
        if (encoder_tokens > 0) {
            codecs::s3gen::S3GenRuntimeOptions options;
            options.weight_type = weight_type;
            const codecs::s3gen::S3GenRuntime runtime(source, context, config, options, codecs::s3gen::S3GenWeightBinding{});
            model_writers::SeededValues values(3);
            const std::vector<float> embeddings = values.uniform(encoder_tokens * config.encoder_dim, 1.0f);
            double best = 1e30;
            double first = 0.0;  // with the graphs built and their memory first touched, as each request pays
            for (int rep = 0; rep <= reps; ++rep) {
                const Clock::time_point start = Clock::now();
                runtime.encode(embeddings, encoder_tokens, encoder_tokens, config.encoder_dim);
                if (rep > 0) best = std::min(best, ms_since(start));
                else first = ms_since(start);
            }
            std::printf("encoder: tokens %lld threads %d  first %.1f ms, best of %d %.1f ms\n",
                        static_cast<long long>(encoder_tokens), threads, first, reps, best);
            continue;
        }
        const Clock::time_point load_start = Clock::now();
        const std::clock_t load_cpu = std::clock();
        auto weights = codecs::s3gen::load_s3_flow_decoder_weights(*source, context, config, "flow.", weight_type);
        std::printf("estimator weights loaded in %.1f ms (%.1f ms of processor time)\n", ms_since(load_start),
                    1000.0 * static_cast<double>(std::clock() - load_cpu) / CLOCKS_PER_SEC);
        // The step as the runtime builds it, and with a node for each step of the convolution
        // blocks' tails and each transformer norm (the same bits): their node counts and times side
        // by side, run in turn.
        const codecs::s3gen::S3FlowDecoderWeights separate_weights = codecs::s3gen::with_unfused_block_tails(*weights);
        struct Step {
            codecs::s3gen::StageGraph stage;
            codecs::s3gen::S3FlowDecoderGraphInputs in;
            double best = 1e30;
        };
        Step fused;
        Step separate;
        constexpr std::size_t kNodes = 262144;
        const auto build = [&](Step& step, const codecs::s3gen::S3FlowDecoderWeights& w) {
            ggml_context* ctx = step.stage.begin(context, kNodes, "context");
            codecs::s3gen::S3FlowDecoderGraphInputs& in = step.in;
            const std::int64_t c = config.mel_channels;
            in.x = input(ctx, GGML_TYPE_F32, frames, c, batch);
            in.mu = input(ctx, GGML_TYPE_F32, frames, c, batch);
            in.t = input(ctx, GGML_TYPE_F32, config.decoder_in_channels, batch);
            if (w.meanflow) in.r = input(ctx, GGML_TYPE_F32, config.decoder_in_channels, batch);
            in.spks = input(ctx, GGML_TYPE_F32, c, batch);
            in.cond = input(ctx, GGML_TYPE_F32, frames, c, batch);
            if (masked) in.mask = input(ctx, GGML_TYPE_F16, frames, frames, config.decoder_heads, batch);
            const auto out = codecs::s3gen::build_s3_flow_decoder_estimator(ctx, w, in, step.stage.constants);
            step.stage.finish({out.output}, kNodes, "allocation");
        };
        build(fused, *weights);
        build(separate, separate_weights);
        // The same inputs before every run: a run, whole or node by node, writes over some of them.
        const auto write_step_inputs = [&](const codecs::s3gen::S3FlowDecoderGraphInputs& in) {
            model_writers::SeededValues values(7);
            for (ggml_tensor* t : {in.x, in.mu, in.t, in.r, in.spks, in.cond, in.mask}) {
                if (t != nullptr) fill(t, values);
            }
        };
        const auto write_inputs = [&]() { write_step_inputs(fused.in); };
        write_inputs();
        write_step_inputs(separate.in);
        codecs::s3gen::StageGraph& stage = fused.stage;
        ggml_cgraph* graph = stage.graph;
        const int n = ggml_graph_n_nodes(graph);
        stage.compute("compute");
        separate.stage.compute("compute");
        for (int rep = 0; rep < reps; ++rep) {
            for (Step* step : {&fused, &separate}) {
                // A run leaves its inputs overwritten (the allocator gives their memory to later
                // nodes): a step on what the last one left there computes on NaNs after a few runs,
                // and NaN lanes take the library's scalar calls in the activations.
                write_step_inputs(step->in);
                const Clock::time_point start = Clock::now();
                step->stage.compute("compute");
                step->best = std::min(step->best, ms_since(start));
            }
        }
        for (Step* step : {&fused, &separate}) {
            // Nodes that compute, and the steps the graph loop takes for them where it runs some
            // together (counted at one thread).
            std::printf("threads %d  estimator step%s: %d computing nodes", threads,
                        step == &fused ? "" : " with a node for each step of the block tails and norms",
                        bench_support::count_computing_nodes(step->stage.graph));
            if (threads == 1) {
                // on fresh inputs too: this run is untimed, but a profile of the program samples it
                write_step_inputs(step->in);
                std::printf(", %d steps of the graph loop", bench_support::count_cpu_loop_steps(context.backend(), [&] {
                                ggml_backend_graph_compute(context.backend(), step->stage.graph);
                            }));
            }
            std::printf("\n");
        }
        const double best = fused.best;
        double load = 0.0;
        getloadavg(&load, 1);
        std::printf("estimator step: %s weights, frames %lld batch %lld threads %d nodes %d  best of %d %.1f ms; "
                    "with a node for each step of the convolution blocks' tails and each transformer norm and transposed copies: nodes %d, %.1f ms; load %.2f\n",
                    std::string(assets::tensor_storage_type_name(weight_type)).c_str(), static_cast<long long>(frames),
                    static_cast<long long>(batch), threads, n, reps, best, ggml_graph_n_nodes(separate.stage.graph),
                    separate.best, load);
        if (!per_node) continue;

        const std::vector<double> node_ms = bench_support::time_graph_nodes(context.backend(), graph, 3, write_inputs);
        if (thread_counts.size() == 1) bench_support::print_node_profile(graph, node_ms, top);
        bench_support::StepProfile profile;
        profile.threads = threads;
        profile.step_ms = best;
        for (const double ms : node_ms) profile.node_sum_ms += ms;
        profile.ops = bench_support::op_shares(graph, node_ms);
        profile.peak_gflops = bench_support::measure_fma_peak(threads);
        getloadavg(&profile.load, 1);
        double gflop = 0.0;
        for (const auto& [key, op] : profile.ops) gflop += op.gflop;
        std::printf("threads %d  estimator step: %.1f GFLOP, %.0f GFLOP/s = %.0f %% of the multiply-add peak (%.0f); "
                    "load %.2f\n",
                    threads, gflop, gflop / (best / 1000.0), 100.0 * gflop / (best / 1000.0) / profile.peak_gflops,
                    profile.peak_gflops, profile.load);
        profiles.push_back(std::move(profile));
    }
    if (profiles.size() > 1) {
        bench_support::print_op_scaling(profiles, static_cast<double>(std::thread::hardware_concurrency()));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
