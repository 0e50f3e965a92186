// Seeded token draws over 4,096 logits as a generation makes them: draw k of a seed uses
// Torch's CPU generator after k earlier draws. Reports the mean and the slowest draw.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "engine/sampling/hf_sampler.h"

namespace {

using namespace engine::sampling;

constexpr std::size_t k_vocab = 4096;
constexpr std::uint64_t k_draws = 2000;
constexpr std::size_t k_rows = 16;

std::vector<std::vector<float>> make_logit_rows() {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<std::vector<float>> rows(k_rows, std::vector<float>(k_vocab));
    for (auto& row : rows) {
        for (float& x : row) {
            x = normal(rng);
        }
    }
    return rows;
}

HfSamplingOptions options_for(bool filtered) {
    HfSamplingOptions options;
    options.do_sample = true;
    if (filtered) {
        options.temperature = 0.9f;
        options.top_k = 50;
        options.top_p = 0.95f;
        options.repetition_penalty = 1.05f;
    }
    return options;
}

// One generation of 2,000 draws per iteration, with one scratch as a generation loop keeps it.
void run_generation(benchmark::State& state, bool filtered) {
    const auto rows = make_logit_rows();
    const HfSampler sampler;
    const HfSamplingOptions options = options_for(filtered);
    std::mt19937 unused;
    double slowest_us = 0.0;
    double total_us = 0.0;
    for (auto _ : state) {
        HfSamplerScratch scratch;
        scratch.reserve_vocab(k_vocab);
        std::vector<int> history;
        history.reserve(k_draws);
        for (std::uint64_t k = 0; k < k_draws; ++k) {
            HfTorchSamplingState torch_state;
            torch_state.seed = 1234;
            torch_state.draw_index = k;
            const auto start = std::chrono::steady_clock::now();
            const std::int32_t token =
                sampler.sample(rows[k % k_rows], history, options, scratch, unused, &torch_state, "bench");
            const auto elapsed = std::chrono::steady_clock::now() - start;
            const double draw_us = std::chrono::duration<double, std::micro>(elapsed).count();
            slowest_us = std::max(slowest_us, draw_us);
            total_us += draw_us;
            history.push_back(token);
            benchmark::DoNotOptimize(token);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_draws));
    state.counters["mean_draw_us"] = total_us / static_cast<double>(state.iterations() * k_draws);
    state.counters["slowest_draw_us"] = slowest_us;
}

void BM_GenerationUnfiltered(benchmark::State& state) {
    run_generation(state, false);
}
BENCHMARK(BM_GenerationUnfiltered)->Unit(benchmark::kMillisecond);

void BM_GenerationFiltered(benchmark::State& state) {
    run_generation(state, true);
}
BENCHMARK(BM_GenerationFiltered)->Unit(benchmark::kMillisecond);

// One draw at the given index with a fresh scratch: the generator is moved from its seed.
void BM_DrawWithoutKeptGenerator(benchmark::State& state) {
    const auto rows = make_logit_rows();
    const HfSampler sampler;
    const HfSamplingOptions options = options_for(false);
    std::mt19937 unused;
    HfTorchSamplingState torch_state;
    torch_state.seed = 1234;
    torch_state.draw_index = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        HfSamplerScratch scratch;
        benchmark::DoNotOptimize(sampler.sample(rows[0], {}, options, scratch, unused, &torch_state, "bench"));
    }
}
BENCHMARK(BM_DrawWithoutKeptGenerator)->Arg(0)->Arg(500)->Arg(1999)->Unit(benchmark::kMicrosecond);

// A speech model's code draws over the caller's generator, as its default request makes them
// (temperature 0.9, top-k 50, no nucleus limit), against the argmax of the same row: a draw made
// between two steps of a graph computation holds the other threads for its whole length.
void BM_CodeDraw(benchmark::State& state) {
    const auto vocab = static_cast<std::size_t>(state.range(0));
    std::mt19937 values(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<std::vector<float>> rows(k_rows, std::vector<float>(vocab));
    for (auto& row : rows) {
        for (float& x : row) x = normal(values);
    }
    HfSamplingOptions options;
    options.temperature = 0.9f;
    options.top_k = 50;
    const HfSampler sampler;
    HfSamplerScratch scratch;
    std::mt19937 rng(7);
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sample(rows[k++ % k_rows], {}, options, scratch, rng, nullptr, "bench"));
    }
}
BENCHMARK(BM_CodeDraw)->Arg(2048)->Arg(3072)->Unit(benchmark::kMicrosecond);

void BM_CodeArgmax(benchmark::State& state) {
    const auto rows = make_logit_rows();
    HfSamplingOptions options;
    options.do_sample = false;
    const HfSampler sampler;
    HfSamplerScratch scratch;
    std::mt19937 rng(7);
    std::size_t k = 0;
    for (auto _ : state) {
        const std::vector<float>& row = rows[k++ % k_rows];
        benchmark::DoNotOptimize(sampler.sample(row, {}, options, scratch, rng, nullptr, "bench"));
    }
}
BENCHMARK(BM_CodeArgmax)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
