// CosyVoice3 per-component time for one chunk, on the synthetic package's weights (value formula,
// demo mode, language model at the real width H 896, every network at its real shape, matrices
// in q8_0), at each thread count:
//   - language model: tokens per second of a 100-token generation;
//   - flow decoder: the token graph and one Euler step (both guidance branches; wall and processor
//     time) at T = 200 and 1000 frames, from two runs of 1 and 3 steps (the difference is two
//     steps), and whether a second chunk of the same token count reused the token graph and the
//     DiT graphs;
//   - vocoder: real-time factor on 10 s of mel (500 frames).
// The torch companion (cosyvoice3_flow_torch.py) times the token graph and one DiT step on the
// same input for a ratio.
//
//   bench_models_cosyvoice3_synthesis_bench [--threads 1,8] [--frames 200,1000] [--tokens 100]
//                                           [--parts lm,flow,vocoder] [--repeats 1]
// --parts picks the components; --repeats times the flow's 1- and 3-step runs that often and
// prints the medians (a shared machine's noise).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/timing_lines.h"
#include "engine/debug/logging.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_hift_runtime.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"

namespace {

using namespace engine;
using namespace engine::models::cosyvoice3;
using bench_support::logged_timings;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kArena = std::size_t{1} << 30;
constexpr std::size_t kWeightContext = std::size_t{16} << 20;
constexpr auto kType = assets::TensorStorageType::q8_0;

std::vector<int> list_of(const std::string& text) {
    std::vector<int> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) values.push_back(std::atoi(item.c_str()));
    return values;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The same input as the torch companion: half the frames from prompt tokens, a prompt mel of
// as many frames, so the target is the other half.
CosyVoice3FlowRequest flow_request(std::int64_t frames, std::int64_t steps) {
    const std::int64_t tokens = frames / 2;
    CosyVoice3FlowRequest request;
    for (std::int64_t i = 0; i < tokens; ++i) {
        const auto id = static_cast<std::int32_t>((i * 1229 + 77) % 6561);
        (i < tokens / 2 ? request.prompt_speech_tokens : request.speech_tokens).push_back(id);
    }
    request.prompt_mel_frames = 2 * static_cast<std::int64_t>(request.prompt_speech_tokens.size());
    request.prompt_mel.resize(static_cast<std::size_t>(80 * request.prompt_mel_frames));
    for (std::size_t i = 0; i < request.prompt_mel.size(); ++i) request.prompt_mel[i] = 0.6f * std::cos(0.113f * i);
    request.speaker_embedding.resize(192);
    for (std::size_t i = 0; i < 192; ++i) request.speaker_embedding[i] = 0.3f * std::sin(0.7f * i + 0.1f);
    request.steps = steps;
    return request;
}

void bench_language_model(const std::shared_ptr<const CosyVoice3Assets>& assets, core::ExecutionContext& context,
                          std::int64_t tokens) {
    CosyVoice3Qwen2ARRuntime runtime(assets, context, kArena, kWeightContext, kType);
    CosyVoice3ARRequest request;
    request.target_text_tokens.assign(10, 1000);
    request.prompt_speech_tokens.assign(25, 77);
    request.seed = 1;
    request.min_tokens = tokens;
    request.max_tokens = tokens;
    runtime.generate(request);  // warm-up: graphs and caches
    const auto start = Clock::now();
    const std::vector<std::int32_t> out = runtime.generate(request);
    const double ms = ms_since(start);
    std::printf("  language model: %zu tokens in %.1f ms, %.1f tokens/s (prefill %.1f ms)\n", out.size(), ms,
                static_cast<double>(out.size()) / (ms / 1e3), logged_timings()["cosyvoice3.ar.prefill.total_ms"]);
}

// Processor time of the whole process (all threads): on a shared machine it moves less than the
// wall clock, and at one thread it is the work a step takes.
double cpu_ms_since(std::clock_t start) {
    return 1e3 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void bench_flow(const std::shared_ptr<const CosyVoice3Assets>& assets, core::ExecutionContext& context,
                const std::vector<int>& frame_counts, int repeats) {
    CosyVoice3DiTFlowRuntime flow(assets, context, kArena, kWeightContext, kType, {});
    for (const int frames : frame_counts) {
        flow.generate(flow_request(frames, 1));  // warm-up: builds the graphs of this length
        const std::uint64_t condition_builds = flow.condition_graph_builds();
        const std::uint64_t dit_builds = flow.dit_graph_builds();
        std::vector<double> ones, conditions, threes, cpu_ones, cpu_threes;
        for (int r = 0; r < repeats; ++r) {
            std::clock_t cpu = std::clock();
            flow.generate(flow_request(frames, 1));
            cpu_ones.push_back(cpu_ms_since(cpu));
            ones.push_back(logged_timings()["cosyvoice3.flow.dit_ms"]);
            conditions.push_back(logged_timings()["cosyvoice3.flow.condition_ms"]);
            cpu = std::clock();
            flow.generate(flow_request(frames, 3));
            cpu_threes.push_back(cpu_ms_since(cpu));
            threes.push_back(logged_timings()["cosyvoice3.flow.dit_ms"]);
        }
        const double one = median(ones);
        const double condition = median(conditions);
        const double three = median(threes);
        const double cpu_step = (median(cpu_threes) - median(cpu_ones)) / 2.0;
        const bool reused = flow.condition_graph_builds() == condition_builds && flow.dit_graph_builds() == dit_builds;
        std::printf(
            "  flow T=%d: token graph %.1f ms, Euler step %.1f ms (DiT of 1 step %.1f ms; processor time of a step %.1f ms), "
            "graphs %s\n",
            frames, condition, (three - one) / 2.0, one, cpu_step, reused ? "reused" : "REBUILT");
    }
}

void bench_vocoder(const std::shared_ptr<const CosyVoice3Assets>& assets, core::ExecutionContext& context) {
    CosyVoice3HiftRuntime vocoder(assets, context, kType);
    constexpr std::int64_t kFrames = 500;  // 10 s at 50 frames per second
    std::vector<float> mel(static_cast<std::size_t>(80 * kFrames));
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = -4.0f + 2.5f * std::sin(0.05f * static_cast<float>(i));
    vocoder.synthesize(mel, kFrames, 1);  // warm-up
    const auto start = Clock::now();
    const runtime::AudioBuffer audio = vocoder.synthesize(mel, kFrames, 1);
    const double ms = ms_since(start);
    const double seconds = static_cast<double>(audio.samples.size()) / audio.sample_rate;
    std::printf("  vocoder: %.1f s of audio in %.1f ms, real-time factor %.4f\n", seconds, ms, ms / 1e3 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    std::string threads = "1,8";
    std::string frames = "200,1000";
    std::int64_t tokens = 100;
    std::string parts = "lm,flow,vocoder";
    int repeats = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--threads") {
            threads = argv[i + 1];
        } else if (flag == "--frames") {
            frames = argv[i + 1];
        } else if (flag == "--tokens") {
            tokens = std::atoll(argv[i + 1]);
        } else if (flag == "--parts") {
            parts = argv[i + 1];
        } else if (flag == "--repeats") {
            repeats = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--threads 1,8] [--frames 200,1000] [--tokens 100] [--parts lm,flow,vocoder] [--repeats 1]\n",
                         argv[0]);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
    debug::set_log_callback(&bench_support::keep_timing, nullptr);

    model_writers::CosyVoice3PackageOptions options;
    options.hidden_size = 896;
    options.demo = true;
    const std::shared_ptr<const CosyVoice3Assets> lm_assets =
        parts.find("lm") != std::string::npos ? model_writers::cosyvoice3_language_model_assets(options) : nullptr;
    const std::shared_ptr<const CosyVoice3Assets> flow_assets = model_writers::cosyvoice3_flow_assets(options);
    for (const int count : list_of(threads)) {
        std::printf("%d thread%s, q8_0:\n", count, count == 1 ? "" : "s");
        core::ExecutionContext context({core::BackendType::cpu, 0, count, ""});
        if (parts.find("lm") != std::string::npos) bench_language_model(lm_assets, context, tokens);
        if (parts.find("flow") != std::string::npos) bench_flow(flow_assets, context, list_of(frames), repeats);
        if (parts.find("vocoder") != std::string::npos) bench_vocoder(flow_assets, context);
    }
    return 0;
}
