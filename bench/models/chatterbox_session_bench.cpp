// Chatterbox sessions on the synthetic package (q8_0, demo mode, so T3 generates exactly
// max_tokens speech tokens; every network at its real shape, about 0.8 G values), per thread
// count:
//   - the first preparation per stage: the components' loads and the conditionals (voice encoder,
//     two tokenizer runs, CAM++, prompt mel);
//   - one voice-clone chunk: conditionals, T3 tokens per second, S3Gen token-to-mel and vocoder
//     wall time, and the real-time factor of the whole run (wall time over audio duration);
//   - the token-to-mel step against the multiply-add peak, from the fastest of the session's four
//     chunks (the peak, too, is the best of its passes), with each chunk's step;
//   - the cost of a second run whose request carries the same reference (a conditionals-cache
//     hit) next to a run that has to make the conditionals;
//   - the fixed costs of a chunk with a new voice, in milliseconds and as shares of its run:
//     the conditionals, the T3 prefix rebuild (what the previous chunk released: the prefix
//     through T3, the prefill graph and the decode graph), next to token-to-mel and the vocoder;
//   - the whole chunk with a new voice by component, each in ms and as a share of the run: the
//     conditionals, T3 (prefix with its host conditioning, prefill, decode per token with the
//     weights' effective bandwidth as a share of a read bandwidth measured in the same run,
//     sampling), S3Gen (flow encoder, token-to-mel estimator, the host's Euler updates) and HiFT,
//     and the rest (text, trim fade, joining); the server's own share (HTTP, the request's
//     checks, reading the reference, writing the WAV) is what bench_tts_server_synthesis prints
//     as the server's cost over the C interface;
//   - one voice conversion of 5 s of source: target preparation, the run's wall time and RTF.
// Stage times come from the engine's timing log. The package is written once into the build
// tree and reused.
//
// With --prepare-only N, only the first preparation is measured, N times with a new session each
// (for profiling the loads and the conditionals, and alternating builds).
//
// With --conditionals N, one session per thread count is prepared and then given N references of
// new voices: only the conditionals are made, each printed per stage with their median last (for
// profiling them apart from the loads).
//
//   bench_models_chatterbox_session_bench [--tokens N] [--threads 1,8] [--model DIR] [--prepare-only N]
//                                         [--conditionals N]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/models/fma_peak.h"
#include "bench/models/memory_bandwidth.h"
#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/debug/logging.h"
#include "engine/models/chatterbox/chatterbox_assets.h"
#include "engine/models/chatterbox/chatterbox_loader.h"
#include "engine/models/chatterbox/chatterbox_session.h"
#include "tests/support/model_writers/chatterbox_package_writer.h"

namespace {

namespace fs = std::filesystem;
namespace cb = engine::models::chatterbox;
namespace rt = engine::runtime;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The last value of each TIMING key since the last take.
class TimingLog {
public:
    TimingLog() { engine::debug::set_log_callback(&TimingLog::receive, this); }
    ~TimingLog() { engine::debug::set_log_callback(nullptr, nullptr); }
    std::map<std::string, double> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(values_, {});
    }

private:
    static void receive(engine::debug::LogLevel, const char* text, void* self) {
        const std::string line(text);
        const std::size_t tag = line.find("[TIMING");
        const std::size_t start = tag == std::string::npos ? tag : line.find("] ", tag);
        if (start == std::string::npos) return;
        std::istringstream fields(line.substr(start + 2));
        std::string key;
        double value = 0.0;
        if (!(fields >> key >> value)) return;
        auto* log = static_cast<TimingLog*>(self);
        std::lock_guard lock(log->mutex_);
        log->values_[key] = value;
    }
    std::mutex mutex_;
    std::map<std::string, double> values_;
};

// A voice-like tone with a slow vibrato.
rt::AudioBuffer tone(std::int32_t rate, double seconds, double pitch) {
    rt::AudioBuffer audio{rate, 1, std::vector<float>(static_cast<std::size_t>(rate * seconds))};
    for (std::size_t n = 0; n < audio.samples.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        const double f = pitch * (1.0 + 0.03 * std::sin(2 * M_PI * 4.0 * t));
        audio.samples[n] = static_cast<float>(0.3 * std::sin(2 * M_PI * f * t) + 0.1 * std::sin(6 * M_PI * f * t));
    }
    return audio;
}

rt::TaskRequest clone_request(const rt::AudioBuffer& reference, int tokens) {
    rt::TaskRequest request;
    request.text = rt::Transcript{"Hello from the benchmark.", "en"};
    request.voice = rt::VoiceCondition{rt::VoiceReference{reference, std::nullopt}, std::nullopt};
    request.options = {{"seed", "7"}, {"max_tokens", std::to_string(tokens)}};
    return request;
}

std::unique_ptr<rt::IVoiceTaskSession> open(const cb::ChatterboxLoadedModel& model, rt::VoiceTaskKind task,
                                            int threads) {
    rt::SessionOptions options;
    options.backend = engine::core::BackendConfig{engine::core::BackendType::cpu, 0, threads, ""};
    return model.create_task_session({task, rt::RunMode::offline}, options);
}

double audio_seconds(const rt::TaskResult& result) {
    return static_cast<double>(result.audio->samples.size()) / result.audio->sample_rate;
}

// A new session's first preparation, timed and printed per stage; the session is kept for the runs.
std::unique_ptr<rt::IVoiceTaskSession> bench_first_preparation(const cb::ChatterboxLoadedModel& model, int threads,
                                                               const rt::TaskRequest& request, TimingLog& log,
                                                               double& prepare_s) {
    auto session = open(model, rt::VoiceTaskKind::clon, threads);
    auto& offline = dynamic_cast<cb::ChatterboxSession&>(*session);
    log.take();
    const auto start = Clock::now();
    offline.prepare(rt::build_preparation_request(request));
    prepare_s = seconds_since(start);
    std::map<std::string, double> prepared = log.take();
    std::printf(
        "threads %d  first preparation %.2f s: loads t3 %.0f, voice encoder %.0f, "
        "S3 tokenizer %.0f, S3Gen %.0f (flow encoder %.0f, decoder %.0f, vocoder %.0f), CAM++ %.0f ms; conditionals: prompt mel %.1f, CAM++ %.1f, "
        "S3Gen tokenizer %.1f, voice encoder %.1f, T3 tokenizer %.1f ms\n",
        threads, prepare_s, prepared["chatterbox.load.t3_ms"],
        prepared["chatterbox.load.voice_encoder_ms"], prepared["chatterbox.load.s3_tokenizer_ms"],
        prepared["chatterbox.load.s3gen_ms"], prepared["s3gen.load.encoder_ms"], prepared["s3gen.load.decoder_ms"],
        prepared["s3gen.load.vocoder_ms"], prepared["chatterbox.load.campplus_ms"],
        prepared["chatterbox.voice_clone.prepare.gen.prompt_mel_ms"], prepared["chatterbox.voice_clone.prepare.gen.speaker_ms"],
        prepared["chatterbox.voice_clone.prepare.gen.tokenizer_ms"], prepared["chatterbox.voice_clone.prepare.voice_encoder_ms"],
        prepared["chatterbox.voice_clone.prepare.tokenizer_ms"]);
    return session;
}

// Multiply-adds (counted as two operations) of one estimator step over `frames` frames of one
// batch element, at the default S3Gen architecture: every convolution and linear layer per frame,
// and attention's two products, whose cost grows with the frame count itself.
double estimator_step_flops(std::int64_t frames) {
    const engine::codecs::s3gen::S3GenConfig c;
    const double t = static_cast<double>(frames);
    const double d = static_cast<double>(c.decoder_channels);
    const double inner = static_cast<double>(c.decoder_heads * c.decoder_head_dim);
    const double ff = static_cast<double>(c.decoder_ff_dim);
    const double transformer = 2.0 * t * (4.0 * inner * d + 2.0 * ff * d) + 2.0 * 2.0 * t * t * inner;
    const auto resnet = [&](double in) { return 2.0 * t * (3.0 * in * d + 3.0 * d * d + in * d); };
    const double blocks = static_cast<double>(c.decoder_blocks_per_stage);
    const double mids = static_cast<double>(c.decoder_mid_blocks);
    const double conv3 = 2.0 * t * 3.0 * d * d;
    return resnet(static_cast<double>(c.decoder_in_channels)) + blocks * transformer + conv3 +
           mids * (resnet(d) + blocks * transformer) + resnet(2.0 * d) + blocks * transformer + conv3 + conv3 +
           2.0 * t * d * static_cast<double>(c.mel_channels);
}

// One chunk's guided Euler steps of the token-to-mel flow: the frames each step runs at (prompt and
// generated, two batch elements), a step's mean time and the flow encoder's time before them.
struct Token2MelSteps {
    std::int64_t frames = 0;
    double step_ms = 0.0;
    double encoder_ms = 0.0;
};

constexpr int kToken2MelSteps = 10;  // the family's step count; guided, so two batch elements

Token2MelSteps token2mel_steps(std::map<std::string, double>& stages) {
    return {static_cast<std::int64_t>(stages["s3gen.token2mel.frames"]),
            stages["chatterbox.voice_clone.s3gen.token2mel.cfm.total_ms"] / kToken2MelSteps,
            stages["chatterbox.voice_clone.s3gen.token2mel.encoder_ms"]};
}

// The token-to-mel flow against this processor: the fastest of the session's chunks (the machine's
// other work slows some: the multiply-add peak below is likewise the best of its passes), its
// operations, the achieved rate and the multiply-add peak of one thread and of all the run's
// threads, measured now; with every chunk's step.
void print_token2mel_work(int threads, const std::vector<Token2MelSteps>& chunks) {
    if (chunks.empty()) return;
    const Token2MelSteps& best = *std::min_element(
        chunks.begin(), chunks.end(), [](const Token2MelSteps& a, const Token2MelSteps& b) { return a.step_ms < b.step_ms; });
    std::string each;
    for (const Token2MelSteps& chunk : chunks) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.1f", each.empty() ? "" : ", ", chunk.step_ms);
        each += text;
    }
    const double step_gflop = 2.0 * estimator_step_flops(best.frames) / 1e9;
    const double one = bench_support::measure_fma_peak(1);
    const double all = bench_support::measure_fma_peak(threads);
    std::printf(
        "threads %d  token2mel: %lld frames per step (batch 2), %.1f GFLOP per step, step %.1f ms (the fastest of "
        "%zu chunks' mean steps: %s ms) = %.0f GFLOP/s; encoder %.1f ms; multiply-add peak %.0f GFLOP/s at 1 thread, "
        "%.0f at %d (%.0f %% of it); the %d steps at that peak %.0f ms\n",
        threads, static_cast<long long>(best.frames), step_gflop, best.step_ms, chunks.size(), each.c_str(),
        step_gflop / (best.step_ms / 1000.0), best.encoder_ms, one, all, threads,
        100.0 * step_gflop / (best.step_ms / 1000.0) / all, kToken2MelSteps,
        kToken2MelSteps * step_gflop / all * 1000.0);
}

// What making the conditionals of a new voice took inside a run.
double conditionals_ms(std::map<std::string, double>& stages) {
    return stages["chatterbox.voice_clone.prepare.gen.total_ms"] + stages["chatterbox.voice_clone.prepare.voice_encoder_ms"] +
           stages["chatterbox.voice_clone.prepare.tokenizer_ms"];
}

// The fixed costs of one chunk with a new voice against its run time.
void print_fixed_costs(int threads, double run_ms, std::map<std::string, double> stages) {
    const double conditionals = conditionals_ms(stages);
    const double prefix = stages["chatterbox.voice_clone.t3.prefix_cache.build_ms"];
    const double prefill_graph = stages["chatterbox.t3.prefill.graph.rebuild_ms"];
    const double decode_graph = stages["chatterbox.t3.decode.graph.rebuild_ms"];
    const double rebuild = prefix + prefill_graph + decode_graph;
    const double token2mel = stages["chatterbox.voice_clone.s3gen.token2mel.total_ms"];
    const double vocoder = stages["chatterbox.voice_clone.s3gen.vocoder_ms"];
    const auto share = [&](double ms) { return 100.0 * ms / run_ms; };
    double load[1] = {0.0};
    getloadavg(load, 1);
    std::printf(
        "threads %d  chunk with a new voice (load average %.2f): run %.0f ms; conditionals %.1f ms (%.1f %%: prompt mel "
        "%.1f, CAM++ %.1f, "
        "S3Gen tokenizer %.1f, voice encoder %.1f, T3 tokenizer %.1f), T3 prefix rebuild %.1f ms (%.1f %%: prefix %.1f, "
        "prefill graph %.1f, decode graph %.1f), fixed together %.1f %%; token2mel %.1f ms (%.1f %%), vocoder %.1f ms "
        "(%.1f %%)\n",
        threads, load[0], run_ms, conditionals, share(conditionals), stages["chatterbox.voice_clone.prepare.gen.prompt_mel_ms"],
        stages["chatterbox.voice_clone.prepare.gen.speaker_ms"], stages["chatterbox.voice_clone.prepare.gen.tokenizer_ms"],
        stages["chatterbox.voice_clone.prepare.voice_encoder_ms"], stages["chatterbox.voice_clone.prepare.tokenizer_ms"],
        rebuild, share(rebuild), prefix, prefill_graph, decode_graph, share(conditionals + rebuild), token2mel,
        share(token2mel), vocoder, share(vocoder));
}

// The bytes a T3 decode step reads of the weights as the package stores them: every transformer
// matrix, norm and the speech head.
double t3_step_weight_bytes(const fs::path& package) {
    double bytes = 0.0;
    for (const auto& tensor : cb::load_chatterbox_assets(package)->t3_english_weights->tensors()) {
        const bool layer = tensor.name.rfind("tfmr.", 0) == 0;
        if (!layer && tensor.name != "speech_head.weight") continue;
        double elements = 1.0;
        for (const std::int64_t d : tensor.shape) elements *= static_cast<double>(d);
        // Matrices in q8_0 (34 bytes per 32 values), vectors in f32.
        bytes += tensor.shape.size() >= 2 ? elements * 34.0 / 32.0 : elements * 4.0;
    }
    return bytes;
}

// The chunk with a new voice by component, in ms and as shares of its run.
void print_request_breakdown(const fs::path& package, int threads, int tokens, double run_ms,
                             std::map<std::string, double> stages) {
    const double conditionals = conditionals_ms(stages);
    const double prefix = stages["chatterbox.voice_clone.t3.prefix_cache.build_ms"];
    const double prefill = stages["chatterbox.voice_clone.t3.prefill_runner_ms"];
    const double decode_graph = stages["chatterbox.t3.decode.graph.rebuild_ms"];
    const double decode = stages["chatterbox.voice_clone.t3.decode_runner_ms"];
    const double t3 = stages["chatterbox.voice_clone.t3.total_ms"];
    const double encoder = stages["chatterbox.voice_clone.s3gen.token2mel.encoder_ms"];
    const double estimator = stages["chatterbox.voice_clone.s3gen.token2mel.cfm.decoder.conditioned.graph.total_ms"];
    const double token2mel = stages["chatterbox.voice_clone.s3gen.token2mel.total_ms"];
    const double hift = stages["chatterbox.voice_clone.s3gen.vocoder_ms"];
    const double per_token = decode / tokens;  // one step per token, the last one's included
    const double bytes = t3_step_weight_bytes(package);
    const double gbs = bytes / (per_token * 1e6);
    const double anchor = bench_support::measure_read_bandwidth(threads);
    const double rest = run_ms - conditionals - t3 - token2mel - hift;
    const auto share = [&](double ms) { return 100.0 * ms / run_ms; };
    std::printf(
        "threads %d  chunk of %d tokens with a new voice by component: run %.0f ms = conditionals %.0f (%.1f %%) + T3 "
        "%.0f (%.1f %%: prefix %.0f with host conditioning %.0f, prefill %.0f, decode graph %.0f, decode %.0f = %.2f "
        "ms/token reading %.0f MB of weights at %.1f GB/s = %.0f %% of the same run's read bandwidth %.1f GB/s, "
        "sampling %.0f, next embeddings %.0f) + token2mel %.0f (%.1f %%: flow encoder %.0f, estimator %.0f, host "
        "updates %.0f) + HiFT %.0f (%.1f %%) + the rest %.0f (%.1f %%)\n",
        threads, tokens, run_ms, conditionals, share(conditionals), t3, share(t3), prefix,
        stages["chatterbox.t3.prefix.host_conditioning_ms"], prefill, decode_graph, decode, per_token, bytes / 1e6, gbs,
        100.0 * gbs / anchor, anchor, stages["chatterbox.voice_clone.t3.sampling_ms"],
        stages["chatterbox.voice_clone.t3.next_embed_ms"], token2mel, share(token2mel), encoder, estimator,
        stages["chatterbox.voice_clone.s3gen.token2mel.cfm.host_update_ms"], hift, share(hift), rest, share(rest));
}

void bench_clone(const cb::ChatterboxLoadedModel& model, const fs::path& package, int threads, int tokens,
                 TimingLog& log) {
    const rt::AudioBuffer reference = tone(16000, 6.0, 140.0);
    const rt::TaskRequest request = clone_request(reference, tokens);
    double prepare_s = 0.0;
    const auto session = bench_first_preparation(model, threads, request, log, prepare_s);
    auto& offline = dynamic_cast<cb::ChatterboxSession&>(*session);
    auto start = Clock::now();
    // The request's reference is the prepared one: found in the cache.
    const rt::TaskResult first = offline.run(request);
    const double hit_s = seconds_since(start);
    std::map<std::string, double> stages = log.take();
    const double t3_ms = stages["chatterbox.voice_clone.t3.total_ms"];
    std::printf(
        "threads %d  clone chunk of %d tokens: conditionals %.1f ms "
        "(prepare %.2f s), T3 %.1f ms (%.1f tokens/s), "
        "token2mel %.1f ms, vocoder %.1f ms, run %.2f s for %.2f s of "
        "audio (RTF %.3f)\n",
        threads, tokens, offline.prepare_ms(), prepare_s, t3_ms, tokens / (t3_ms / 1000.0),
        stages["chatterbox.voice_clone.s3gen.token2mel.total_ms"], stages["chatterbox.voice_clone.s3gen.vocoder_ms"],
        hit_s, audio_seconds(first), hit_s / audio_seconds(first));
    std::vector<Token2MelSteps> token2mel{token2mel_steps(stages)};
    // What a chunk spends on rebuilding what the previous chunk released (a warm run).
    start = Clock::now();
    offline.run(request);
    const double warm_s = seconds_since(start);
    stages = log.take();
    token2mel.push_back(token2mel_steps(stages));
    const double rebuild_ms = stages["chatterbox.voice_clone.t3.prefix_cache.build_ms"] +
                              stages["chatterbox.t3.prefill.graph.rebuild_ms"] +
                              stages["chatterbox.t3.decode.graph.rebuild_ms"];
    std::printf(
        "threads %d  next chunk: run %.2f s; T3 prefix build %.1f ms, prefill %.1f ms (graph %.1f ms), "
        "decode graph %.1f ms, decode %.1f ms; rebuild share %.1f %%\n",
        threads, warm_s, stages["chatterbox.voice_clone.t3.prefix_cache.build_ms"],
        stages["chatterbox.voice_clone.t3.prefill_runner_ms"], stages["chatterbox.t3.prefill.graph.rebuild_ms"],
        stages["chatterbox.t3.decode.graph.rebuild_ms"], stages["chatterbox.voice_clone.t3.decode_runner_ms"],
        100.0 * rebuild_ms / (warm_s * 1000.0));

    // A run whose reference is new: the conditionals are made inside the run.
    rt::TaskRequest other = request;
    other.voice->reference->audio = tone(16000, 6.0, 190.0);
    start = Clock::now();
    offline.run(other);
    const double miss_s = seconds_since(start);
    stages = log.take();
    token2mel.push_back(token2mel_steps(stages));
    print_fixed_costs(threads, miss_s * 1000.0, stages);
    print_request_breakdown(package, threads, tokens, miss_s * 1000.0, stages);
    start = Clock::now();
    offline.run(other);
    const double second_hit_s = seconds_since(start);
    stages = log.take();
    token2mel.push_back(token2mel_steps(stages));
    std::printf(
        "threads %d  same reference again: %.2f s (cache hit) vs %.2f s "
        "with new conditionals\n",
        threads, second_hit_s, miss_s);
    print_token2mel_work(threads, token2mel);
}

// N conditionals of new voices on one prepared session, per stage, then each stage's median.
void bench_conditionals(const cb::ChatterboxLoadedModel& model, int threads, int count, TimingLog& log) {
    double prepare_s = 0.0;
    const auto session =
        bench_first_preparation(model, threads, clone_request(tone(16000, 6.0, 140.0), 1), log, prepare_s);
    auto& offline = dynamic_cast<cb::ChatterboxSession&>(*session);
    const char* const keys[] = {"chatterbox.voice_clone.prepare.gen.prompt_mel_ms",
                                "chatterbox.voice_clone.prepare.gen.speaker_ms",
                                "chatterbox.voice_clone.prepare.gen.tokenizer_ms",
                                "chatterbox.voice_clone.prepare.voice_encoder_ms",
                                "chatterbox.voice_clone.prepare.tokenizer_ms"};
    constexpr std::size_t kStages = std::size(keys);
    std::vector<std::vector<double>> values(kStages + 2);  // the stages, their sum, the call's wall time
    for (int i = 0; i < count; ++i) {
        log.take();
        // A new pitch per call: every call misses the conditionals cache.
        const rt::SessionPreparationRequest next =
            rt::build_preparation_request(clone_request(tone(16000, 6.0, 150.0 + i), 1));
        const auto start = Clock::now();
        offline.prepare(next);
        values[kStages + 1].push_back(seconds_since(start) * 1000.0);
        std::map<std::string, double> stages = log.take();
        for (std::size_t k = 0; k < kStages; ++k) values[k].push_back(stages[keys[k]]);
        values[kStages].push_back(conditionals_ms(stages));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double load[1] = {0.0};
    getloadavg(load, 1);
    std::printf(
        "threads %d  conditionals of %d new voices, median (load average %.2f): %.1f ms: prompt mel %.1f, "
        "CAM++ %.1f, S3Gen tokenizer %.1f, voice encoder %.1f, T3 tokenizer %.1f ms; prepare call %.1f ms\n",
        threads, count, load[0], median(values[kStages]), median(values[0]), median(values[1]), median(values[2]),
        median(values[3]), median(values[4]), median(values[kStages + 1]));
}

void bench_vc(const cb::ChatterboxLoadedModel& model, int threads, TimingLog& log) {
    const auto session = open(model, rt::VoiceTaskKind::vc, threads);
    auto& offline = dynamic_cast<cb::ChatterboxSession&>(*session);
    offline.prepare(rt::build_preparation_request(rt::TaskRequest{}));
    rt::TaskRequest request;
    request.audio = tone(16000, 5.0, 120.0);
    request.voice = rt::VoiceCondition{rt::VoiceReference{tone(24000, 6.0, 200.0), std::nullopt}, std::nullopt};
    request.options = {{"seed", "3"}};
    log.take();
    auto start = Clock::now();
    const rt::TaskResult first = offline.run(request);
    const double first_s = seconds_since(start);
    const double target_ms = log.take()["chatterbox.vc.target_ref_ms"];
    start = Clock::now();
    offline.run(request);
    const double cached_s = seconds_since(start);
    std::printf(
        "threads %d  VC of 5 s: target %.1f ms, run %.2f s (RTF %.3f), "
        "with the target cached %.2f s "
        "(RTF %.3f)\n",
        threads, target_ms, first_s, first_s / audio_seconds(first), cached_s, cached_s / audio_seconds(first));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int tokens = 50;
    int prepare_only = 0;
    int conditionals = 0;
    std::vector<int> thread_counts{1, 8};
    fs::path directory = fs::path(QUILLMARSH_GENERATED_MODELS_DIR) / "chatterbox_seed1_demo_q8_0";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--tokens") {
            tokens = std::max(1, std::stoi(value));
        } else if (flag == "--threads") {
            thread_counts.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                thread_counts.push_back(std::max(1, std::stoi(item)));
        } else if (flag == "--model") {
            directory = value;
        } else if (flag == "--prepare-only") {
            prepare_only = std::max(1, std::stoi(value));
        } else if (flag == "--conditionals") {
            conditionals = std::max(1, std::stoi(value));
        } else {
            std::fprintf(stderr, "usage: %s [--tokens N] [--threads 1,8] [--model DIR] [--prepare-only N] [--conditionals N]\n",
                         argv[0]);
            return 2;
        }
    }
    const fs::path gguf = directory / "chatterbox-q8_0.gguf";
    if (!fs::exists(gguf)) {
        std::printf("writing the package into %s\n", directory.c_str());
        model_writers::ChatterboxPackageOptions options;
        options.weight_type = engine::assets::TensorStorageType::q8_0;
        options.demo = true;
        model_writers::write_chatterbox_package(directory, options);
    }
    auto start = Clock::now();
    const std::unique_ptr<cb::ChatterboxLoadedModel> model = cb::load_chatterbox_model(gguf);
    std::printf("load_chatterbox_model %.2f s\n", seconds_since(start));
    TimingLog log;
    if (conditionals > 0) {
        for (const int threads : thread_counts) bench_conditionals(*model, threads, conditionals, log);
        return 0;
    }
    if (prepare_only > 0) {
        const rt::AudioBuffer reference = tone(16000, 6.0, 140.0);
        for (const int threads : thread_counts) {
            for (int i = 0; i < prepare_only; ++i) {
                double prepare_s = 0.0;
                bench_first_preparation(*model, threads, clone_request(reference, tokens), log, prepare_s);
            }
        }
        return 0;
    }
    for (const int threads : thread_counts) {
        bench_clone(*model, gguf, threads, tokens, log);
        bench_vc(*model, threads, log);
    }
    return 0;
}
