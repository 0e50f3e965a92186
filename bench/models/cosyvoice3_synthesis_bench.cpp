// CosyVoice3 per-component time for one chunk, on the synthetic package's weights (value formula,
// demo mode, language model at the real width H 896, every network at its real shape, matrices
// in q8_0), at each thread count:
//   - language model: tokens per second of a 100-token generation;
//   - flow decoder: the token graph and one Euler step (both guidance branches; wall and processor
//     time) at T = 200 and 1000 frames, from two runs of 1 and 3 steps (the difference is two
//     steps), whether a second chunk of the same token count reused the token graph and the DiT
//     graphs, and the first 1-step run of each length (which builds them) against the later ones;
//   - vocoder: real-time factor on 10 s of mel (500 frames), and the first run of that length (after a
//     shorter warm-up), which builds its graphs, split into graph build, placement and compute; then
//     a new shorter length's first run and its repeat;
//   - whole (not in the default parts): one synthesis through the C interface on a package written
//     once into the build tree (language model at H 896, q8_0, demo mode, so min_tokens and
//     max_tokens fix the length), a spoken-like reference as long as the target (--reference sets
//     its seconds instead) and the flow's default steps: wall time, audio time, real-time factor
//     and the stages the engine logs (front end, language model, flow, vocoder), after a shorter
//     warm-up run, three times: the first run of this length builds its graphs, the second reuses
//     them (the same voice: its front-end features come from the session's cache), the third
//     brings a voice not heard before (the same recording at another gain), which the front end
//     encodes; with the language model's decode per token, its effective weight bandwidth and
//     that as a share of the read bandwidth measured just before each run. The
//     reference is a prompt of every stage after the front end: its speech tokens are prefilled
//     and its frames go through every DiT step with the target's, so a short text costs more per
//     second of audio with a long reference.
// The torch companion (cosyvoice3_flow_torch.py) times the token graph and one DiT step on the
// same input for a ratio.
//
//   bench_models_cosyvoice3_synthesis_bench [--threads 1,8] [--frames 200,1000] [--tokens 100]
//                                           [--parts lm,flow,vocoder,whole] [--repeats 1] [--reference S]
// --tokens is the language model's generation and the whole run's target length (and the
// reference's, at 25 tokens a second, unless --reference gives its seconds);
// --parts picks the components; --repeats times the flow's 1- and 3-step runs that often and
// prints the medians (a shared machine's noise).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/models/cosyvoice3_lm_step_bytes.h"
#include "bench/models/memory_bandwidth.h"
#include "bench/support/timing_lines.h"
#include "engine/capi/vocalith.h"
#include "engine/debug/logging.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_hift_runtime.h"
#include "tests/support/model_writers/cosyvoice3_package_writer.h"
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
        // The first run of a length builds its graphs and touches their memory for the first time.
        std::clock_t first_cpu = std::clock();
        auto first_start = Clock::now();
        flow.generate(flow_request(frames, 1));
        const double first_ms = ms_since(first_start);
        const double first_cpu_ms = cpu_ms_since(first_cpu);
        const std::uint64_t condition_builds = flow.condition_graph_builds();
        const std::uint64_t dit_builds = flow.dit_graph_builds();
        std::vector<double> ones, conditions, threes, cpu_ones, cpu_threes, wall_ones;
        for (int r = 0; r < repeats; ++r) {
            std::clock_t cpu = std::clock();
            const auto wall = Clock::now();
            flow.generate(flow_request(frames, 1));
            wall_ones.push_back(ms_since(wall));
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
            "graphs %s; first 1-step run of the length %.1f ms (processor %.1f ms), again %.1f ms (processor %.1f ms)\n",
            frames, condition, (three - one) / 2.0, one, cpu_step, reused ? "reused" : "REBUILT", first_ms, first_cpu_ms,
            median(wall_ones), median(cpu_ones));
    }
}

void bench_vocoder(const std::shared_ptr<const CosyVoice3Assets>& assets, core::ExecutionContext& context) {
    CosyVoice3HiftRuntime vocoder(assets, context, kType);
    constexpr std::int64_t kFrames = 500;  // 10 s at 50 frames per second
    std::vector<float> mel(static_cast<std::size_t>(80 * kFrames));
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = -4.0f + 2.5f * std::sin(0.05f * static_cast<float>(i));
    vocoder.synthesize(std::vector<float>(mel.begin(), mel.begin() + 80 * 100), 100, 1);  // warm-up: weights touched
    auto start = Clock::now();
    vocoder.synthesize(mel, kFrames, 1);  // the first run of this length builds its graphs
    const double first_ms = ms_since(start);
    const modules::HiftStageTimes first = vocoder.component().runner()->last_stage_times();
    start = Clock::now();
    const runtime::AudioBuffer audio = vocoder.synthesize(mel, kFrames, 1);
    const double ms = ms_since(start);
    const modules::HiftStageTimes again = vocoder.component().runner()->last_stage_times();
    const double seconds = static_cast<double>(audio.samples.size()) / audio.sample_rate;
    std::printf("  vocoder: %.1f s of audio in %.1f ms, real-time factor %.4f (first run of the length %.1f ms)\n",
                seconds, ms, ms / 1e3 / seconds, first_ms);
    // Where the first run's extra time goes: graph build and placement, then each stage's compute.
    std::printf("  vocoder first run: graph build %.1f  placement %.1f  source %.1f  f0+generator compute %.1f ms"
                " (again: source %.1f  f0+generator %.1f ms)\n",
                first.build, first.allocate, first.source, first.f0 + first.generator - first.build - first.allocate,
                again.source, again.f0 + again.generator);
    // A shorter new length (8 s) after it, as a server's next request: its activations fit in
    // pages the longer run touched.
    constexpr std::int64_t kShorter = 400;
    const std::vector<float> shorter(mel.begin(), mel.begin() + 80 * kShorter);
    start = Clock::now();
    vocoder.synthesize(shorter, kShorter, 1);
    const double shorter_first_ms = ms_since(start);
    start = Clock::now();
    vocoder.synthesize(shorter, kShorter, 1);
    std::printf("  vocoder 8 s after 10 s: first run %.1f ms, again %.1f ms\n", shorter_first_ms, ms_since(start));
}

std::string engine_text() {
    const char* text = vocalith_last_error();
    return text == nullptr ? std::string("(no message)") : std::string(text);
}

// The real-width demo package, written on first use and kept.
model_writers::CosyVoice3PackageOptions whole_package_options() {
    model_writers::CosyVoice3PackageOptions options;
    options.hidden_size = 896;
    options.weight_type = assets::TensorStorageType::q8_0;
    options.demo = true;
    return options;
}

std::filesystem::path whole_package() {
    const std::filesystem::path directory =
        std::filesystem::path(QUILLMARSH_GENERATED_MODELS_DIR) / "cosyvoice3_seed1_h896_q8_0_demo";
    const std::filesystem::path gguf = directory / "cosyvoice3-q8_0.gguf";
    if (std::filesystem::exists(gguf)) return gguf;
    const model_writers::CosyVoice3PackageOptions options = whole_package_options();
    const auto start = Clock::now();
    model_writers::write_cosyvoice3_package(directory, options);
    std::printf("  package written in %.1f s\n", ms_since(start) / 1e3);
    return gguf;
}

// A voiced-like reference: harmonics of a gliding pitch under a syllable-rate envelope.
std::vector<float> reference_audio(int sample_rate, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(sample_rate * seconds));
    double phase = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / sample_rate;
        phase += 2.0 * 3.141592653589793 * (120.0 + 30.0 * std::sin(2.0 * 3.141592653589793 * 0.7 * t)) / sample_rate;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * 3.141592653589793 * 4.0 * t);
        samples[i] = static_cast<float>(0.15 * envelope * v);
    }
    return samples;
}

void bench_whole(int threads, std::int64_t tokens, double reference_seconds) {
    const std::string path = whole_package().string();
    vocalith_registry* registry = nullptr;
    if (vocalith_registry_create(nullptr, &registry) != VOCALITH_OK) {
        std::printf("  whole: registry failed: %s\n", engine_text().c_str());
        return;
    }
    const std::unique_ptr<vocalith_registry, decltype(&vocalith_registry_free)> owned_registry(registry,
                                                                                               &vocalith_registry_free);
    const vocalith_load_settings load_settings{"cosyvoice3", nullptr, nullptr, nullptr};
    vocalith_model* model = nullptr;
    auto start = Clock::now();
    if (vocalith_model_load(registry, path.c_str(), &load_settings, nullptr, &model) != VOCALITH_OK) {
        std::printf("  whole: load failed: %s\n", engine_text().c_str());
        return;
    }
    const std::unique_ptr<vocalith_model, decltype(&vocalith_model_free)> owned_model(model, &vocalith_model_free);
    const vocalith_session_settings session_settings{"best", 0, threads};
    vocalith_session* session = nullptr;
    if (vocalith_session_create(model, "tts", "offline", &session_settings, nullptr, &session) != VOCALITH_OK) {
        std::printf("  whole: session failed: %s\n", engine_text().c_str());
        return;
    }
    const std::unique_ptr<vocalith_session, decltype(&vocalith_session_free)> owned_session(session,
                                                                                             &vocalith_session_free);
    const double load_ms = ms_since(start);
    debug::set_log_callback(&bench_support::keep_timing, nullptr);

    constexpr int kReferenceRate = 16000;
    const std::vector<float> recording = reference_audio(kReferenceRate, reference_seconds);
    std::vector<float> reference = recording;
    const auto run = [&](std::int64_t count, double& audio_seconds) {
        const std::unique_ptr<vocalith_request, decltype(&vocalith_request_free)> request(vocalith_request_create(),
                                                                                         &vocalith_request_free);
        const std::string n = std::to_string(count);
        bool filled =
            request &&
            vocalith_request_set_text(request.get(), "Good morning to you all. The river runs past the old mill.",
                                      nullptr) == VOCALITH_OK &&
            vocalith_request_set_voice_audio(request.get(), reference.data(), reference.size(), kReferenceRate, 1) ==
                VOCALITH_OK &&
            vocalith_request_set_option(request.get(), "seed", "7") == VOCALITH_OK &&
            vocalith_request_set_option(request.get(), "min_tokens", n.c_str()) == VOCALITH_OK &&
            vocalith_request_set_option(request.get(), "max_tokens", n.c_str()) == VOCALITH_OK;
        vocalith_result* raw = nullptr;
        if (!filled || vocalith_session_run(session, request.get(), &raw) != VOCALITH_OK) return false;
        const std::unique_ptr<vocalith_result, decltype(&vocalith_result_free)> result(raw, &vocalith_result_free);
        const float* samples = nullptr;
        std::size_t frames = 0;
        int rate = 0, channels = 0;
        if (vocalith_result_audio(result.get(), &samples, &frames, &rate, &channels) != VOCALITH_OK || rate <= 0) {
            return false;
        }
        audio_seconds = static_cast<double>(frames) / rate;
        return true;
    };
    double audio_seconds = 0.0;
    if (!run(2, audio_seconds)) {  // warm-up: weights touched, graphs built
        std::printf("  whole: synthesis failed: %s\n", engine_text().c_str());
        return;
    }
    const double step_bytes = bench_support::cosyvoice3_lm_step_bytes(whole_package_options(), true);
    // The first run of this length builds the graphs of its frame count (the warm-up's differ), as
    // a request of a new length does; the second run of the same length reuses them; the third
    // brings a new voice.
    struct Round {
        const char* label;
        float gain;
    };
    for (const Round& round : {Round{"first run of this length", 1.0f}, Round{"same length again, same voice", 1.0f},
                               Round{"same length, new voice", 0.8f}}) {
        for (std::size_t i = 0; i < recording.size(); ++i) reference[i] = round.gain * recording[i];
        // A shared machine's memory speed moves within a minute: each round gets its own probe.
        const double bandwidth = bench_support::measure_read_bandwidth(threads);
        logged_timings().clear();
        start = Clock::now();
        if (!run(tokens, audio_seconds)) {
            std::printf("  whole: synthesis failed: %s\n", engine_text().c_str());
            return;
        }
        const double ms = ms_since(start);
        std::printf("  whole (C interface, %s): load %.0f ms; %.2f s of audio (%.1f s reference) in %.0f ms, "
                    "real-time factor %.3f\n",
                    round.label, load_ms, audio_seconds, reference_seconds, ms, ms / 1e3 / audio_seconds);
        // The last value each stage logged during the timed run.
        const std::map<std::string, double> stages = logged_timings();
        for (const auto& [key, value] : stages) {
            const bool ms_key = key.size() > 3 && key.compare(key.size() - 3, 3, "_ms") == 0;
            if (ms_key && (key.rfind("cosyvoice3.", 0) == 0 || key.rfind("session.", 0) == 0)) {
                std::printf("    %-40s %9.1f ms\n", key.c_str(), value);
            }
        }
        // The decode loop feeds every token but the last to the model.
        const auto found = stages.find("cosyvoice3.ar.decode.total_ms");
        if (found != stages.end() && tokens > 1) {
            const double per_token = found->second / static_cast<double>(tokens - 1);
            const double effective = step_bytes / (per_token / 1e3) / 1e9;
            std::printf("    language model decode %.2f ms a token (step and sampling), %.1f GB/s of weights (%.0f MB a "
                        "step) = %.0f %% of the read bandwidth %.1f GB/s\n",
                        per_token, effective, step_bytes / 1e6, 100.0 * effective / bandwidth, bandwidth);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string threads = "1,8";
    std::string frames = "200,1000";
    std::int64_t tokens = 100;
    std::string parts = "lm,flow,vocoder";
    int repeats = 1;
    double reference_seconds = 0.0;  // 0: as long as the target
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
        } else if (flag == "--reference") {
            reference_seconds = std::atof(argv[i + 1]);
            if (!(reference_seconds > 0.0 && reference_seconds <= 30.0)) {
                std::fprintf(stderr, "--reference takes seconds above 0, at most 30\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--threads 1,8] [--frames 200,1000] [--tokens 100] [--parts lm,flow,vocoder,whole] [--repeats 1] [--reference S]\n",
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
    const bool components = parts.find("flow") != std::string::npos || parts.find("vocoder") != std::string::npos;
    const std::shared_ptr<const CosyVoice3Assets> flow_assets =
        components ? model_writers::cosyvoice3_flow_assets(options) : nullptr;
    for (const int count : list_of(threads)) {
        // Other work on the machine slows a barrier-synchronised graph at every node: say how much there was.
        double load[3] = {0.0, 0.0, 0.0};
        getloadavg(load, 3);
        std::printf("%d thread%s, q8_0 (load average %.2f %.2f %.2f):\n", count, count == 1 ? "" : "s", load[0],
                    load[1], load[2]);
        core::ExecutionContext context({core::BackendType::cpu, 0, count, ""});
        if (parts.find("lm") != std::string::npos) bench_language_model(lm_assets, context, tokens);
        if (parts.find("flow") != std::string::npos) bench_flow(flow_assets, context, list_of(frames), repeats);
        if (parts.find("vocoder") != std::string::npos) bench_vocoder(flow_assets, context);
        if (parts.find("whole") != std::string::npos) {
            bench_whole(count, tokens, reference_seconds > 0.0 ? reference_seconds : static_cast<double>(tokens) / 25.0);
        }
    }
    return 0;
}
