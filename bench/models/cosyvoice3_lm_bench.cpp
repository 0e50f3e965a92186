// CosyVoice3 speech-token language model at the real width (H 896, the real 151936-row text
// table, 24 layers), weights from the synthetic package's value formula in demo mode (so no
// control id ends generation early), for q8_0 and f16 matrices:
//   - decode: tokens per second of the whole loop (decoder step, log-softmax, stable sort,
//     nucleus draw) and the effective weight bandwidth it implies (every matrix of the decoder
//     and the logits head read once per token), against the streaming read bandwidth measured
//     in the same run; the goal is at least 80 % of it at 8 threads;
//   - q8_0 only: the decode loop per token against a bare graph of the same matrix products
//     (bare_matvec_graph.h: q8_0 rows of the same shapes and nothing else), alternating in blocks
//     so that a shared machine's load falls on both alike, each block beside its own read probe:
//     the medians, their ratio and both as a share of the read bandwidth;
//   - the thread hand-offs (graph steps) of one decode step, counted at one thread (the abort
//     callback is asked once after each step), in all and per layer;
//   - prefill: wall time of a 200-row prompt.
//
//   bench_models_cosyvoice3_lm_bench [--threads N] [--tokens N] [--types q8_0,f16] [--blocks N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/models/bare_matvec_graph.h"
#include "bench/models/cosyvoice3_lm_step_bytes.h"
#include "bench/models/memory_bandwidth.h"
#include "bench/support/timing_lines.h"
#include "engine/debug/logging.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"

namespace {

using namespace engine;
using namespace engine::models::cosyvoice3;
using bench_support::logged_timings;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Milliseconds per token of one generation's decode loop (step and sampling).
double decode_ms_per_token(CosyVoice3Qwen2ARRuntime& runtime, const CosyVoice3ARRequest& request) {
    runtime.generate(request);
    // The loop feeds every sampled token but the last.
    return logged_timings()["cosyvoice3.ar.decode.total_ms"] / static_cast<double>(request.max_tokens - 1);
}

// The decode loop against the bare products of its step, block by block.
void compare_with_bare_products(CosyVoice3Qwen2ARRuntime& runtime, const CosyVoice3ARRequest& request,
                                const CosyVoice3Assets& a, double bytes, int threads, int blocks) {
    const bench_support::DecoderShape shape{a.hidden_size,       a.num_heads,  a.num_kv_heads, a.head_dim,
                                            a.intermediate_size, a.num_layers, a.speech_rows()};
    bench_support::BareMatvecGraph anchor(shape, threads);
    anchor.mean_ms(10);
    std::vector<double> engine_ms, bare_ms, probes;
    for (int b = 0; b < blocks; ++b) {
        probes.push_back(bench_support::measure_read_bandwidth(threads));
        engine_ms.push_back(decode_ms_per_token(runtime, request));
        bare_ms.push_back(anchor.mean_ms(static_cast<int>(request.max_tokens)));
    }
    const auto share = [&](const std::vector<double>& ms) {
        std::vector<double> shares;
        for (std::size_t b = 0; b < ms.size(); ++b) shares.push_back(bytes / (ms[b] / 1e3) / 1e9 / probes[b]);
        return 100.0 * median(shares);
    };
    double load[1] = {0.0};
    getloadavg(load, 1);
    const double e = median(engine_ms);
    const double bare = median(bare_ms);
    std::printf("q8_0 decode against its bare products, %d blocks of %lld tokens, load %.2f, read bandwidth %.1f GB/s "
                "(median of the blocks' probes):\n",
                blocks, static_cast<long long>(request.max_tokens), load[0], median(probes));
    std::printf("  decode loop per token %7.3f ms (median), %.0f%% of bandwidth (%.1f MB of weights)\n", e, share(engine_ms),
                bytes / 1e6);
    std::printf("  bare matvec graph     %7.3f ms (median), %.0f%% of bandwidth; decode loop %.3fx\n", bare,
                share(bare_ms), e / bare);
}

// Graph steps of one decode step: a generation of three tokens against one of two, on a runtime of
// its own at one thread (the abort callback is asked once after each step only there).
void print_steps_per_token(const std::shared_ptr<const CosyVoice3Assets>& assets, assets::TensorStorageType type,
                           CosyVoice3ARRequest request) {
    core::ExecutionContext one_thread({core::BackendType::cpu, 0, 1, ""});
    CosyVoice3Qwen2ARRuntime runtime(assets, one_thread, std::size_t{256} << 20, std::size_t{8} << 20, type);
    const auto steps_generating = [&](std::int64_t tokens) {
        request.min_tokens = tokens;
        request.max_tokens = tokens;
        return tensor_ext_test::count_cpu_steps(one_thread.backend(), [&] { runtime.generate(request); });
    };
    const int steps = steps_generating(3) - steps_generating(2);
    std::printf("  decode step: %d graph steps (thread hand-offs), %.2f per layer over %lld layers\n", steps,
                static_cast<double>(steps) / static_cast<double>(assets->num_layers),
                static_cast<long long>(assets->num_layers));
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    std::int64_t tokens = 128;
    std::string types = "q8_0,f16";
    int blocks = 6;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--threads") {
            threads = std::atoi(argv[i + 1]);
        } else if (flag == "--tokens") {
            tokens = std::atoll(argv[i + 1]);
        } else if (flag == "--types") {
            types = argv[i + 1];
        } else if (flag == "--blocks") {
            blocks = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--threads N] [--tokens N] [--types q8_0,f16] [--blocks N]\n", argv[0]);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
    debug::set_log_callback(&bench_support::keep_timing, nullptr);
    const double bandwidth = bench_support::measure_read_bandwidth(threads);
    std::printf("streaming read bandwidth: %.1f GB/s (%d threads)\n", bandwidth, threads);

    model_writers::CosyVoice3PackageOptions options;
    options.hidden_size = 896;
    options.demo = true;
    const std::shared_ptr<const CosyVoice3Assets> assets = model_writers::cosyvoice3_language_model_assets(options);
    core::ExecutionContext context({core::BackendType::cpu, 0, threads, ""});
    std::stringstream list(types);
    for (std::string name; std::getline(list, name, ',');) {
        const assets::TensorStorageType type =
            name == "f16" ? assets::TensorStorageType::f16 : assets::TensorStorageType::q8_0;
        const auto load_start = std::chrono::steady_clock::now();
        CosyVoice3Qwen2ARRuntime runtime(assets, context, std::size_t{256} << 20, std::size_t{8} << 20, type);
        std::printf("%s runtime built in %.1f s\n", name.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count());

        CosyVoice3ARRequest request;
        request.target_text_tokens.assign(10, 1000);
        request.seed = 1;
        request.min_tokens = tokens;
        request.max_tokens = tokens;
        runtime.generate(request);  // warm-up: graphs and caches
        const std::vector<std::int32_t> out = runtime.generate(request);
        const double decode_ms = logged_timings()["cosyvoice3.ar.decode.total_ms"];
        // The loop feeds every sampled token but the last.
        const double per_second = static_cast<double>(tokens - 1) / (decode_ms / 1e3);
        const double bytes = bench_support::cosyvoice3_lm_step_bytes(options, type == assets::TensorStorageType::q8_0);
        const double effective = bytes * per_second / 1e9;
        std::printf("%s decode: %lld tokens (%zu returned), %.1f tokens/s, %.1f GB/s effective = %.0f %% of %.1f GB/s\n",
                    name.c_str(), static_cast<long long>(tokens), out.size(), per_second, effective,
                    100.0 * effective / bandwidth, bandwidth);
        print_steps_per_token(assets, type, request);
        if (type == assets::TensorStorageType::q8_0) compare_with_bare_products(runtime, request, *assets, bytes, threads, blocks);

        CosyVoice3ARRequest prefill;
        prefill.target_text_tokens.assign(198, 2000);  // + sos and task: 200 rows
        runtime.prompt_logits(prefill);
        runtime.prompt_logits(prefill);
        std::printf("%s prefill of 200 rows: %.1f ms\n", name.c_str(),
                    logged_timings()["cosyvoice3.ar.prefill.total_ms"]);
        for (const auto& [key, value] : logged_timings()) std::printf("  %s %.3f\n", key.c_str(), value);
    }
    return 0;
}
