// Chatterbox reference-audio path: the S3 speech tokenizer's real-time factor on 10 s of 16 kHz
// audio at 1 and 8 threads with the graph built once, the runner build time, and the prompt-mel
// and CAM++ filterbank front ends' real-time factors. Weights are the full-size formula weights
// of the tests (1280 wide, 6 blocks, F32), made in memory.
//
//   bench_models_chatterbox_s3_tokenizer_bench            (front ends, then 1 and 8 threads)
//   bench_models_chatterbox_s3_tokenizer_bench THREADS    (a new voice's two runs, see below)
//
// For the ratios, run the same encoder and front ends in torch on the same input in the same
// session: /usr/bin/python3 bench/models/chatterbox_s3_tokenizer_torch.py

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/models/fma_peak.h"
#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/reference_audio_frontends.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "tests/engine/models/chatterbox/chatterbox_test_audio.h"
#include "tests/engine/models/chatterbox/s3_tokenizer_formula_source.h"

namespace {

using namespace engine::models::chatterbox;
using Clock = std::chrono::steady_clock;
using chatterbox_test::fixture_signal;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void bench_tokenizer(std::int32_t threads, const engine::runtime::AudioBuffer& audio) {
    const engine::core::ExecutionContext context({engine::core::BackendType::cpu, 0, threads, ""});
    auto start = Clock::now();
    const S3TokenizerComponent tokenizer = *chatterbox_test::load_formula_tokenizer(context);
    const double load_ms = ms_since(start);
    start = Clock::now();
    const S3TokenCodes first = tokenizer.tokenize(audio);  // builds the runner
    const double first_ms = ms_since(start);
    const int reps = 3;
    start = Clock::now();
    for (int r = 0; r < reps; ++r) tokenizer.tokenize(audio);
    const double run_ms = ms_since(start) / reps;
    const double seconds = static_cast<double>(audio.samples.size()) / 16000.0;
    // The first call builds the runner; on a busy machine compare it with the later calls only
    // as a rough bound of the build time.
    std::printf("s3 tokenizer, %d thread(s): load %.0f ms, first call (runner build + run) %.1f ms, then %.1f ms "
                "per %.0f s (%lld tokens), RTF %.4f\n",
                threads, load_ms, first_ms, run_ms, seconds, static_cast<long long>(first.count),
                run_ms / 1000.0 / seconds);
}

void bench_frontends() {
    const engine::runtime::AudioBuffer a24{24000, 1, fixture_signal(240000, 24000)};
    const engine::runtime::AudioBuffer a16{16000, 1, fixture_signal(160000, 16000)};
    components::compute_s3_prompt_mel(a24);
    components::compute_campplus_fbank(a16);
    const int reps = 10;
    auto start = Clock::now();
    for (int r = 0; r < reps; ++r) components::compute_s3_prompt_mel(a24);
    const double mel_ms = ms_since(start) / reps;
    start = Clock::now();
    for (int r = 0; r < reps; ++r) components::compute_campplus_fbank(a16);
    const double fbank_ms = ms_since(start) / reps;
    std::printf("prompt mel: %.2f ms per 10 s at 24 kHz, RTF %.5f\n", mel_ms, mel_ms / 10000.0);
    std::printf("campplus fbank: %.2f ms per 10 s at 16 kHz, RTF %.5f\n", fbank_ms, fbank_ms / 10000.0);
}

// The encoder's multiply-adds for `tokens` output tokens (the convolutions' inputs at 4 and 2
// frames per token), counted two operations each: the products and convolutions, not the
// attention (about 1 % of them at 250 tokens) nor the element-wise steps.
double encoder_gflop(std::int64_t tokens) {
    using W = S3TokenizerV2Weights;
    const double t = static_cast<double>(tokens);
    const double conv = 2.0 * t * W::kMels * 3 * W::kWidth + t * W::kWidth * 3 * W::kWidth;
    const double block = static_cast<double>(4 * W::kWidth * W::kWidth + 2 * W::kWidth * W::kFeedForward);
    return 2.0 * (conv + t * W::kBlocks * block + t * W::kWidth * W::kQuantizerDim) / 1e9;
}

// A new voice's two tokenizer runs as the conditionals make them: the S3Gen reference (10 s,
// 250 tokens) and then the T3 prompt (6 s cut to 150 tokens), so the two lengths alternate and
// each run builds its runner. Each figure includes the log-mel, the encoder and the quantiser.
void bench_conditionals_pattern(std::int32_t threads) {
    // The peak is measured before and after the runs and the higher taken: on a shared machine
    // one pass can land beside another process's vector work.
    const double peak_before = bench_support::measure_fma_peak(threads);
    const engine::core::ExecutionContext context({engine::core::BackendType::cpu, 0, threads, ""});
    const S3TokenizerComponent tokenizer = *chatterbox_test::load_formula_tokenizer(context);
    const engine::runtime::AudioBuffer gen{16000, 1, fixture_signal(160000, 16000)};
    const engine::runtime::AudioBuffer t3{16000, 1, fixture_signal(96000, 16000)};
    tokenizer.tokenize(gen);
    tokenizer.tokenize(t3, 150);
    const int reps = 4;
    double gen_ms = 0.0;
    double t3_ms = 0.0;
    for (int r = 0; r < reps; ++r) {
        auto start = Clock::now();
        tokenizer.tokenize(gen);
        gen_ms += ms_since(start);
        start = Clock::now();
        tokenizer.tokenize(t3, 150);
        t3_ms += ms_since(start);
    }
    // The same two runs with the runner kept: what the alternating lengths add.
    double kept_gen_ms = 0.0;
    double kept_t3_ms = 0.0;
    for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        tokenizer.tokenize(gen);
        kept_gen_ms += ms_since(start);
    }
    for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        tokenizer.tokenize(t3, 150);
        kept_t3_ms += ms_since(start);
    }
    // The log-mel front end's share of those runs (both inputs, whole).
    double mel_ms = 0.0;
    for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        components::compute_s3tokenizer_log_mel(gen);
        components::compute_s3tokenizer_log_mel(t3);
        mel_ms += ms_since(start);
    }
    std::printf("conditionals pattern, %d thread(s): S3Gen run %.1f ms, T3 run %.1f ms, both %.1f ms per voice "
                "(of which the two log-mels %.1f ms); with the runner kept %.1f + %.1f = %.1f ms\n",
                threads, gen_ms / reps, t3_ms / reps, (gen_ms + t3_ms) / reps, mel_ms / reps, kept_gen_ms / reps,
                kept_t3_ms / reps, (kept_gen_ms + kept_t3_ms) / reps);
    const double gflop = encoder_gflop(250) + encoder_gflop(150);
    const double rate = gflop / ((gen_ms + t3_ms) / reps / 1000.0);
    const double peak = std::max(peak_before, bench_support::measure_fma_peak(threads));
    std::printf("  %.1f GFLOP per voice = %.0f GFLOP/s; multiply-add peak at %d thread(s) %.0f GFLOP/s, measured "
                "in this run (%.0f %% of it); the two runs at that peak %.0f ms\n",
                gflop, rate, threads, peak, peak > 0.0 ? 100.0 * rate / peak : 0.0,
                peak > 0.0 ? gflop / peak * 1000.0 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        bench_conditionals_pattern(static_cast<std::int32_t>(std::atoi(argv[1])));
        return 0;
    }
    bench_frontends();
    const engine::runtime::AudioBuffer audio{16000, 1, fixture_signal(160000, 16000)};
    for (std::int32_t threads : {1, 8}) bench_tokenizer(threads, audio);
    return 0;
}
