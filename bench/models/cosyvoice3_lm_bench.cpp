// CosyVoice3 speech-token language model at the real width (H 896, the real 151936-row text
// table, 24 layers), weights from the synthetic package's value formula in demo mode (so no
// control id ends generation early), for q8_0 and f16 matrices:
//   - decode: tokens per second of the whole loop (decoder step, log-softmax, stable sort,
//     nucleus draw) and the effective weight bandwidth it implies (every matrix of the decoder
//     and the logits head read once per token), against the streaming read bandwidth measured
//     in the same run; the goal is at least 80 % of it at 8 threads;
//   - prefill: wall time of a 200-row prompt.
//
//   bench_models_cosyvoice3_lm_bench [--threads N] [--tokens N] [--types q8_0,f16]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/models/memory_bandwidth.h"
#include "bench/support/timing_lines.h"
#include "engine/debug/logging.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"

namespace {

using namespace engine;
using namespace engine::models::cosyvoice3;
using bench_support::logged_timings;

// Bytes of the matrices one decode step reads: every layer's projections and the logits head.
double step_weight_bytes(const CosyVoice3Assets& a, assets::TensorStorageType type) {
    const double h = static_cast<double>(a.hidden_size);
    const double q = static_cast<double>(a.num_heads * a.head_dim);
    const double kv = static_cast<double>(a.num_kv_heads * a.head_dim);
    const double per_layer = h * (2 * q + 2 * kv + 3 * static_cast<double>(a.intermediate_size));
    const double values = per_layer * static_cast<double>(a.num_layers) + h * static_cast<double>(a.speech_rows());
    return values * (type == assets::TensorStorageType::q8_0 ? 34.0 / 32.0 : 2.0);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    std::int64_t tokens = 128;
    std::string types = "q8_0,f16";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--threads") {
            threads = std::atoi(argv[i + 1]);
        } else if (flag == "--tokens") {
            tokens = std::atoll(argv[i + 1]);
        } else if (flag == "--types") {
            types = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--threads N] [--tokens N] [--types q8_0,f16]\n", argv[0]);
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
        const double effective = step_weight_bytes(*assets, type) * per_second / 1e9;
        std::printf("%s decode: %lld tokens (%zu returned), %.1f tokens/s, %.1f GB/s effective = %.0f %% of %.1f GB/s\n",
                    name.c_str(), static_cast<long long>(tokens), out.size(), per_second, effective,
                    100.0 * effective / bandwidth, bandwidth);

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
