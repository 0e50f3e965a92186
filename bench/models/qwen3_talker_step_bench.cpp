// Qwen3-TTS talker cached step at full size (the representative model of the whole-synthesis
// bench: hidden 1024 over 28 layers, q8_0, the session's CPU defaults): milliseconds per step
// against a bare graph of the same matrix products (bare_matvec_graph.h). The two alternate in
// blocks within one run, so a shared machine's load falls on both alike; each engine block
// imports a prompt and then steps, so the valid rows sweep prompt .. prompt + steps as a
// generation's do. Prints the medians, their ratio and both as a share of the read bandwidth
// (each block against a read probe taken just before it, the median of those shares), and the
// steps (thread hand-offs) of one engine step: the step graph computed once more on a one-thread
// back end that counts them.
// --nodes lists the step graph's computing nodes by operation and the steps the back end runs
// them in (counted at one thread, where the abort callback is asked once after each step).
// --profile times the step graph and the bare graph node by node (graph_node_profile.h).
// --engine-only runs only the engine's blocks (for a sampling profiler); --f16-cache keeps keys
// and values in F16, written by the optimized cache writes.
//
//   bench_models_qwen3_talker_step_bench [--model DIR] [--threads N] [--blocks N] [--steps N]
//                                        [--prompt N] [--nodes] [--profile] [--engine-only] [--f16-cache]
//   (defaults: the whole-synthesis bench's model in this build tree, 8 threads, 12 blocks of 100
//   steps after a 40-row prompt)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/models/bare_matvec_graph.h"
#include "bench/models/memory_bandwidth.h"
#include "bench/support/graph_node_profile.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"

namespace {

using namespace engine;
using namespace engine::models::qwen3_tts;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::filesystem::path directory = std::filesystem::path(QUILLMARSH_GENERATED_MODELS_DIR) / "qwen3_tts_bench";
    int threads = 8;
    int blocks = 12;
    std::int64_t steps = 100;
    std::int64_t prompt_rows = 40;
    bool nodes = false;
    bool profile = false;
    bool engine_only = false;
    bool f16_cache = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            directory = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (arg == "--blocks" && i + 1 < argc) {
            blocks = std::atoi(argv[++i]);
        } else if (arg == "--steps" && i + 1 < argc) {
            steps = std::atoll(argv[++i]);
        } else if (arg == "--prompt" && i + 1 < argc) {
            prompt_rows = std::atoll(argv[++i]);
        } else if (arg == "--nodes") {
            nodes = true;
        } else if (arg == "--profile") {
            profile = true;
        } else if (arg == "--engine-only") {
            engine_only = true;
        } else if (arg == "--f16-cache") {
            f16_cache = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_models_qwen3_talker_step_bench [--model DIR] [--threads N] [--blocks N] "
                         "[--steps N] [--prompt N] [--nodes] [--profile] [--engine-only] [--f16-cache]\n");
            return 2;
        }
    }
    model_writers::write_qwen3_tts_representative_model_once(directory);
    const auto assets = load_qwen3_tts_assets(directory);
    const Qwen3TTSTalkerConfig& t = assets->config.talker;
    core::BackendConfig config;
    config.threads = nodes ? 1 : threads;
    // The session's CPU defaults: mixed attention, packed projections, F32 cache, no alignment.
    const ggml_type cache_type = f16_cache ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const auto runtime = std::make_shared<const Qwen3TalkerWeightsRuntime>(
        assets, config, std::size_t{256} << 20, std::size_t{64} << 20, std::size_t{64} << 20,
        assets::TensorStorageType::q8_0, Qwen3TTSPerfMode::mixed, 1, true, cache_type, f16_cache, false);
    TalkerPrefillGraph prefill(runtime, prompt_rows);
    const TalkerPrefillGraph::OutputWithCache prompt =
        prefill.run_with_state(model_writers::SeededValues(11).uniform(prompt_rows * t.hidden_size, 0.5f));
    TalkerCachedStepGraph step(runtime, prompt_rows + steps);
    const std::vector<float> row = model_writers::SeededValues(12).uniform(t.hidden_size, 0.5f);
    std::vector<float> logits;
    std::vector<float> hidden;

    if (nodes) {
        std::printf("step graph (the first layer):\n");
        bench_support::print_computing_nodes(step.graph(), 20);
        step.import_prefill_state(prompt, nullptr);
        const int counted =
            tensor_ext_test::count_cpu_steps(runtime->backend(), [&] { step.step(row, logits, hidden); });
        std::printf("back end steps: one talker step %d\n", counted);
        return 0;
    }
    const bench_support::DecoderShape shape{t.hidden_size, t.num_attention_heads, t.num_key_value_heads, t.head_dim,
                                            t.intermediate_size, t.num_hidden_layers, t.vocab_size};
    bench_support::BareMatvecGraph anchor(shape, threads);
    if (profile) {
        step.import_prefill_state(prompt, nullptr);
        for (std::int64_t i = 0; i < steps / 2; ++i) step.step(row, logits, hidden);
        std::printf("engine step graph, node by node:\n");
        bench_support::print_node_profile(
            step.graph(), bench_support::time_graph_nodes(runtime->backend(), step.graph(), 5, [] {}), 16);
        std::printf("bare matvec graph, node by node:\n");
        bench_support::print_node_profile(
            anchor.graph(), bench_support::time_graph_nodes(anchor.backend(), anchor.graph(), 5, [] {}), 8);
        return 0;
    }
    const auto engine_block = [&] {
        step.import_prefill_state(prompt, nullptr);
        step.durations() = {};
        for (std::int64_t i = 0; i < steps; ++i) step.step(row, logits, hidden);
        return step.durations().compute_ms / static_cast<double>(steps);
    };
    engine_block();
    anchor.mean_ms(10);
    // The read probe runs beside every block: this machine's memory speed can move by half
    // within a minute, so each block is set against the probe taken with it.
    std::vector<double> engine_ms;
    std::vector<double> bare_ms;
    std::vector<double> probes;
    for (int b = 0; b < blocks; ++b) {
        probes.push_back(bench_support::measure_read_bandwidth(threads));
        engine_ms.push_back(engine_block());
        if (!engine_only) bare_ms.push_back(anchor.mean_ms(static_cast<int>(steps)));
    }
    double load[1] = {0.0};
    getloadavg(load, 1);
    const double q8 = 34.0 / 32.0;
    const double products =
        q8 * (static_cast<double>(t.num_hidden_layers) *
                  static_cast<double>(t.hidden_size * (t.num_attention_heads + 2 * t.num_key_value_heads) * t.head_dim +
                                      t.num_attention_heads * t.head_dim * t.hidden_size +
                                      3 * t.hidden_size * t.intermediate_size) +
              static_cast<double>(t.vocab_size * t.hidden_size));
    // keys and values of every valid row, at the cache's own element size
    const double cache = 2.0 * static_cast<double>(t.num_hidden_layers * t.num_key_value_heads * t.head_dim) *
                         static_cast<double>(ggml_type_size(cache_type)) *
                         (static_cast<double>(prompt_rows) + static_cast<double>(steps) / 2.0);
    const double e = median(engine_ms);
    const double a = median(bare_ms);
    // Each block's share of its own probe; the median of those.
    const auto share = [&](const std::vector<double>& ms, double bytes) {
        std::vector<double> shares;
        for (std::size_t b = 0; b < ms.size(); ++b) shares.push_back(bytes / (ms[b] / 1000.0) / 1e9 / probes[b]);
        return 100.0 * median(shares);
    };
    const double bandwidth = median(probes);
    int counted = 0;
    {
        // The graph's tensors live in host memory, which any CPU back end computes on.
        const ggml_backend_ptr counter = tensor_ext_test::counting_cpu_backend(1, false, &counted);
        ggml_backend_graph_compute(counter.get(), step.graph());
    }
    std::printf("qwen3 talker step (full size, q8_0, %s cache), %d threads, %d blocks of %lld steps after %lld prompt "
                "rows, load %.2f, read bandwidth %.1f GB/s (median of the blocks' probes, %.1f to %.1f)\n",
                ggml_type_name(cache_type), threads, blocks, static_cast<long long>(steps),
                static_cast<long long>(prompt_rows), load[0],
                bandwidth, *std::min_element(probes.begin(), probes.end()),
                *std::max_element(probes.begin(), probes.end()));
    std::printf("  engine step        %7.3f ms (median), %.0f%% of bandwidth (weights and %.1f MB of cache at %zu "
                "bytes a value; median of the blocks' shares), %d steps\n",
                e, share(engine_ms, products + cache), cache / 1e6, ggml_type_size(cache_type), counted);
    if (!engine_only) {
        std::printf("  bare matvec graph  %7.3f ms (median), %.0f%% of bandwidth; engine %.3fx\n", a,
                    share(bare_ms, products), e / a);
    }
    return 0;
}
