// Chatterbox T3 on the full-width q8_0 model (formula values, no file): prefill of a 34-position
// prefix plus 60 positions, decode milliseconds per token at batch 1 and 2 with the effective
// bandwidth against a read bandwidth measured in the same run (the weights, and the weights with
// the f32 keys and values a step attends to), the decode step against a bare graph of its matrix
// products (q8_0 rows of the same shapes and nothing else, bare_matvec_graph.h; as many columns
// as the batch has rows), timed in alternating blocks, and against the floor of all it reads (the
// bare products plus its cached keys and values at the read bandwidth), the graph steps (thread
// hand-offs) of a decode step counted at one thread, host conditioning time, graph rebuilds of
// repeated generations (expected 0), and a generation after the runtime cache was dropped (as
// every chunk on the CPU back end): prefix, prefill and the whole call.
//
//   bench_models_chatterbox_t3_generation_bench [--threads N ...] [--batch B ...] [--steps S]
//   (defaults: threads 8 and 1, batches 1 and 2, 32 decode steps)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>


#include "bench/models/bare_matvec_graph.h"
#include "engine/models/chatterbox/t3_conditioning.h"
#include "engine/models/chatterbox/t3_host_compute.h"
#include "engine/models/chatterbox/t3_inference_component.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"

namespace {

using namespace engine::models::chatterbox;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Read bandwidth of the machine: threads summing disjoint parts of a 512 MiB buffer.
double read_bandwidth_gbs(int threads) {
    const std::size_t count = (std::size_t{512} << 20) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> data(count, 1);
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                const std::size_t begin = count * t / threads, end = count * (t + 1) / threads;
                sums[t] = std::accumulate(data.begin() + begin, data.begin() + end, std::uint64_t{0});
            });
        for (auto& w : workers) w.join();
        best = std::max(best, static_cast<double>(count * sizeof(std::uint64_t)) / (ms_since(start) * 1e6));
    }
    if (std::accumulate(sums.begin(), sums.end(), std::uint64_t{0}) != count) std::printf("bad sum\n");
    return best;
}

// The process's resident kilobytes ("VmRSS") or its peak since the last reset ("VmHWM").
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    return 0;
}

// Starts a new resident peak at the present size.
void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t step_weight_bytes(const T3InferenceWeights& w) {
    std::size_t bytes = ggml_nbytes(w.speech_head.value.tensor) + ggml_nbytes(w.norm.tensor);
    for (const auto& l : w.layers) {
        for (const auto* g : {&l.input_layernorm, &l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.post_attention_layernorm,
                              &l.gate_proj, &l.up_proj, &l.down_proj})
            if (g->value.valid()) bytes += ggml_nbytes(g->value.tensor);
        for (const auto* stacked : {&l.qkv_proj, &l.gate_up_proj})
            if (stacked->valid()) bytes += ggml_nbytes(stacked->tensor);
    }
    return bytes;
}

// Graph steps (thread hand-offs) of one decode step at `batch` rows, on a runner of its own at
// one thread (the abort callback is asked once after each step only there; the runner's graph
// plan takes the callback the back end has when the runner is made).
int decode_steps_per_token(const std::shared_ptr<const T3InferenceWeights>& weights, std::int64_t batch) {
    engine::core::ExecutionContext one_thread{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 1, ""}};
    int steps = 0;
    ggml_backend_cpu_set_abort_callback(one_thread.backend(), &tensor_ext_test::count_step, &steps);
    auto owner = std::make_shared<T3DecodeBackendOwner>();
    owner->config = one_thread.config();
    owner->execution_context = &one_thread;
    T3DecodeBackendRunner runner(owner, weights, batch, 8, 1);
    const std::vector<float> row(static_cast<std::size_t>(batch * weights->hidden_size), 0.05f);
    runner.step(row, 0);
    steps = 0;
    runner.step(row, 1);
    return steps;
}

void run(int threads, const std::vector<std::int64_t>& batches, std::int64_t steps) {
    engine::core::ExecutionContext context{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, threads, ""}};
    chatterbox_test::T3FormulaSource source(chatterbox_test::T3FormulaSource::Layout{});
    source.store_matrices_as("Q8_0");
    const auto weights = load_t3_inference_weights(source, context, engine::assets::TensorStorageType::q8_0, false);
    const double bandwidth = read_bandwidth_gbs(threads);
    const double bytes = static_cast<double>(step_weight_bytes(*weights));
    const auto config = context.config();
    const std::int64_t P = 34, L = 60, D = weights->hidden_size;
    std::printf("threads %d: read bandwidth %.1f GB/s, weights per step %.0f MB\n", threads, bandwidth, bytes / 1e6);

    T3InferenceComponent::State state;
    for (const std::int64_t batch : batches) {
        const auto capture = state.get_runner(batch, P, config, weights);
        capture->set_capture(true);
        const std::vector<float> row(static_cast<std::size_t>(batch * D), 0.05f);
        for (std::int64_t i = 0; i < P; ++i) capture->step(row, i);
        const T3BackendCacheState prefix = capture->state();
        const auto prefill = state.get_prefill_runner(batch, P, L, config, weights);
        const std::vector<float> input(static_cast<std::size_t>(batch * L * D), 0.02f);
        prefill->run(input, prefix);  // warm
        auto start = Clock::now();
        const auto out = prefill->run(input, prefix);
        const double prefill_ms = ms_since(start);

        // The capacity a generation allocates: 256 positions of headroom past the prefill.
        const auto decode = state.get_runner(batch, P + L + std::max<std::int64_t>(steps, 256), config, weights);
        decode->import_state(out.cache);
        decode->step(row, P + L);  // warm
        start = Clock::now();
        for (std::int64_t i = 1; i < steps; ++i) decode->step(row, P + L + i);
        const double per_token = ms_since(start) / static_cast<double>(steps - 1);
        const double gbs = bytes / (per_token * 1e6);
        // Keys and values of every layer and row at the timed steps' mean length.
        const double positions = static_cast<double>(P + L) + static_cast<double>(steps) / 2.0;
        const double cache_bytes = 2.0 * static_cast<double>(weights->layers.size() * batch * D) * 4.0 * positions;
        const double with_cache = (bytes + cache_bytes) / (per_token * 1e6);
        std::printf("  batch %lld: prefill %lld+%lld %.1f ms, decode %.2f ms/token, weights %.1f GB/s (%.0f%% of read "
                    "bandwidth), with the cache read %.1f GB/s (%.0f%%)\n",
                    static_cast<long long>(batch), static_cast<long long>(P), static_cast<long long>(L), prefill_ms,
                    per_token, gbs, 100.0 * gbs / bandwidth, with_cache, 100.0 * with_cache / bandwidth);
        const int graph_steps = decode_steps_per_token(weights, batch);
        std::printf("  batch %lld: decode step %d graph steps (thread hand-offs), %.2f per layer over %zu layers\n",
                    static_cast<long long>(batch), graph_steps,
                    static_cast<double>(graph_steps) / static_cast<double>(weights->layers.size()), weights->layers.size());

        // The step against the bare products of its weights, block by block (the cache grows a
        // little from block to block, as in a generation).
        const bench_support::DecoderShape shape{D, weights->num_heads, weights->num_heads, weights->head_dim(),
                                                weights->intermediate_size, static_cast<std::int64_t>(weights->layers.size()),
                                                weights->speech_vocab_size};
        bench_support::BareMatvecGraph anchor(shape, threads, batch);
        anchor.mean_ms(4);
        std::vector<double> step_ms, bare_ms;
        std::int64_t position = P + L + steps;
        const std::int64_t first_filled = decode->steps();
        const std::int64_t block = std::max<std::int64_t>((decode->capacity() - decode->steps()) / 3, 1);
        for (int b = 0; b < 3 && decode->steps() + block <= decode->capacity(); ++b) {
            start = Clock::now();
            for (std::int64_t i = 0; i < block; ++i) decode->step(row, position++);
            step_ms.push_back(ms_since(start) / static_cast<double>(block));
            bare_ms.push_back(anchor.mean_ms(static_cast<int>(block)));
        }
        std::sort(step_ms.begin(), step_ms.end());
        std::sort(bare_ms.begin(), bare_ms.end());
        if (!step_ms.empty()) {
            const double step = step_ms[step_ms.size() / 2], bare = bare_ms[bare_ms.size() / 2];
            double load[1] = {0.0};
            getloadavg(load, 1);
            std::printf("  batch %lld: decode step %.2f ms against its bare products %.2f ms (%.0f MB of weights, %.0f%% "
                        "of read bandwidth): %.3fx (medians of %zu blocks of %lld steps, load %.2f)\n",
                        static_cast<long long>(batch), step, bare, anchor.weight_bytes() / 1e6,
                        100.0 * anchor.weight_bytes() / (bare * 1e6) / bandwidth, step / bare, step_ms.size(),
                        static_cast<long long>(block), load[0]);
            // What the attention adds to the reads: every layer's keys and values of every row at
            // the blocks' mean filled length, at the read bandwidth measured above.
            const double filled = static_cast<double>(first_filled + decode->steps()) / 2.0;
            const double kv_bytes = 2.0 * static_cast<double>(weights->layers.size() * batch * D) * 4.0 * filled;
            const double floor = bare + kv_bytes / (bandwidth * 1e6);
            std::printf("  batch %lld: decode step against the floor of its reads %.2f ms (the bare products and %.0f MB of "
                        "cached keys and values at the read bandwidth): %.3fx\n",
                        static_cast<long long>(batch), floor, kv_bytes / 1e6, step / floor);
        }
    }

    set_t3_host_thread_count(threads);
    ConditioningInput input;
    input.batch = 2;
    input.prompt_length = 150;
    input.speaker_embedding.assign(2 * 256, 0.1f);
    input.emotion_adv = {0.5f, 0.5f};
    for (int i = 0; i < 300; ++i) input.prompt_speech_tokens.push_back(i % 6561);
    prepare_t3_conditioning_inputs(*weights, input);
    auto start = Clock::now();
    prepare_t3_conditioning_inputs(*weights, input);
    const double conditioning_ms = ms_since(start);
    std::printf("  host conditioning (batch 2, 150 prompt tokens): %.1f ms\n", conditioning_ms);

    const T3InferenceComponent component(weights, context);
    T3GenerateRequest request;
    request.speaker_embedding.assign(256, 0.1f);
    request.prompt_speech_tokens = {1, 2, 3, 4};
    request.emotion_adv = {0.5f};
    request.text_tokens = {255, 10, 20, 30, 0};
    request.max_new_tokens = 8;
    request.stop_on_eos = false;
    request.seed = 1;
    component.generate_speech_tokens(request);
    const auto decode_runner = component.state()->decode_runner;
    const auto prefill_runner = component.state()->prefill_runner;
    component.generate_speech_tokens(request);
    const int rebuilds = (component.state()->decode_runner != decode_runner) + (component.state()->prefill_runner != prefill_runner);
    std::printf("  graph rebuilds of a repeated generation: %d\n", rebuilds);

    // What a chunk pays on a CPU back end, whose runtime cache is dropped after every chunk: the
    // prefix (host conditioning, then the transformer over its positions), a new prefill graph
    // and a new decode graph, the voice as above.
    request.prompt_speech_tokens.assign(input.prompt_speech_tokens.begin(), input.prompt_speech_tokens.begin() + 150);
    request.text_tokens.resize(40);  // a sentence of about two seconds
    for (std::size_t i = 1; i + 1 < request.text_tokens.size(); ++i) request.text_tokens[i] = static_cast<std::int32_t>(i * 7 % 700);
    request.max_new_tokens = 2;
    double best_prefix = 1e30, best_prefill = 1e30, best_total = 1e30;
    long peak_growth_kb = 0;
    for (int round = 0; round < 3; ++round) {
        component.release_runtime_cache();
        reset_resident_peak();
        const long resident = status_kb("VmRSS:");
        start = Clock::now();
        const T3GenerateResult result = component.generate_speech_tokens(request);
        best_total = std::min(best_total, ms_since(start));
        peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - resident);
        best_prefix = std::min(best_prefix, result.prefix_cache_build_ms);
        best_prefill = std::min(best_prefill, result.prefill_runner_ms);
    }
    std::printf("  after the runtime cache was dropped (batch 2, 150 prompt tokens, 40 text tokens, 2 tokens): prefix %.1f ms "
                "(host conditioning %.1f ms of it), prefill %.1f ms, whole %.1f ms (best of 3); resident memory %.0f MB "
                "above the start at its peak\n",
                best_prefix, conditioning_ms, best_prefill, best_total, static_cast<double>(peak_growth_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> thread_counts;
    std::vector<std::int64_t> batches;
    std::int64_t steps = 32;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--steps") steps = std::max<std::int64_t>(2, std::atoll(argv[i + 1]));
        if (std::string(argv[i]) == "--threads") thread_counts.push_back(std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--batch") batches.push_back(std::atoll(argv[i + 1]));
    }
    if (thread_counts.empty()) thread_counts = {8, 1};
    if (batches.empty()) batches = {1, 2};
    for (const int threads : thread_counts) run(threads, batches, steps);
    return 0;
}
