// Qwen3-TTS end to end on a model of representative full size with random weights (talker
// hidden 1024 over 28 layers of 16 query / 8 key-value heads of 128, MLP 3072, 16 code groups;
// code predictor 5 layers of the same width; decoder of 16 codebooks of 2048, hidden 512 over 8
// layers, decoder width 1536), matrices in q8_0, greedy with an end token that never wins, so
// every run makes exactly the same number of frames. Each thread count first runs one offline
// call of the same length (graphs built, buffers sized), then times a second one and prints:
//   - offline real-time factor (wall time / audio time);
//   - per component, ms per frame, bytes read as a share of the read bandwidth measured in the
//     same run, and minor page faults per frame: the talker's cached step, the code predictor's
//     G - 1 passes, the whole talker loop with its host work, the speech decoder;
//   - the talker step and the code predictor's passes against a bare graph of the same matrix
//     products (bare_matvec_graph.h) timed right after: their ratio is what the layers add; and
//     the code predictor's bare passes, and a plain read of its weight bytes as many times
//     (the floor on this machine), against the talker's step;
//   - the per-phase timing keys of the last offline call;
//   - unless --no-streaming, streaming time to the first event, windowed and stateful (each also
//     after a first call of the same length), with the same components per frame and the minor
//     page faults per frame of the streaming call.
// Then load time and peak RSS. The model is written once into the build tree and reused.
//
//   bench_models_qwen3_tts_bench [--frames N] [--threads 1,4,8] [--no-streaming] [--model DIR]
//                                [--option qwen3_tts.KEY=VALUE]... [--warmup-frames N]
// (--warmup-frames: a first call of another length, as a server's previous request would be.)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/models/bare_matvec_graph.h"
#include "bench/models/memory_bandwidth.h"
#include "engine/debug/logging.h"
#include "engine/models/qwen3_tts/qwen3_tts_loader.h"
#include "engine/families/default_loaders.h"
#include "engine/runtime/voice_task_session.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The timing lines of the engine, kept by name (the last value of each, and the sum of all: a
// streaming call logs the speech decoder's lines once per event).
std::map<std::string, double> timings;
std::map<std::string, double> timing_sums;
std::vector<std::string> timing_order;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Minor page faults when the talker's first timing line arrives: the talker logs its timings
// when its loop is done, before the speech decoder runs.
long faults_at_talker_end = -1;

void keep_timing(debug::LogLevel, const char* text, void*) {
    std::string line(text);
    const std::size_t tag = line.find("[TIMING");
    if (tag == std::string::npos) return;
    if (faults_at_talker_end < 0 && line.find("qwen3_tts.talker.") != std::string::npos) {
        faults_at_talker_end = minor_faults();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::size_t value_at = line.rfind(' ');
    const std::size_t name_at = line.rfind(' ', value_at - 1);
    if (value_at == std::string::npos || name_at == std::string::npos) return;
    const std::string name = line.substr(name_at + 1, value_at - name_at - 1);
    if (!timings.contains(name)) timing_order.push_back(name);
    timings[name] = std::atof(line.c_str() + value_at + 1);
    timing_sums[name] += timings[name];
}

runtime::TaskRequest request(std::int64_t frames) {
    runtime::TaskRequest r;
    r.text = runtime::Transcript{"The quick brown fox jumps over the lazy dog near the river bank.", ""};
    r.options = {{"max_tokens", std::to_string(frames)}, {"do_sample", "false"}, {"subtalker_do_sample", "false"},
                 {"voice_id", "aria"}};
    return r;
}

std::vector<int> parse_threads(const std::string& text) {
    std::vector<int> threads;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) threads.push_back(std::atoi(item.c_str()));
    return threads;
}

struct WeightBytes {
    double talker_step = 0.0;      // per frame: the talker layers and codec head
    double predictor_pass = 0.0;   // per code-predictor pass: its layers and one head
    double kv_per_position = 0.0;  // talker cache bytes per cached position (all layers)
};

WeightBytes weight_bytes(const models::qwen3_tts::Qwen3TTSConfig& config) {
    const auto& t = config.talker;
    const auto& p = config.code_predictor;
    const double q8 = 34.0 / 32.0;
    const auto layer = [](double hidden, double heads, double kv_heads, double head_dim, double mlp) {
        return hidden * (heads + 2 * kv_heads) * head_dim + heads * head_dim * hidden + 3 * hidden * mlp;
    };
    WeightBytes bytes;
    bytes.talker_step = q8 * (static_cast<double>(t.num_hidden_layers) *
                                  layer(t.hidden_size, t.num_attention_heads, t.num_key_value_heads, t.head_dim,
                                        t.intermediate_size) +
                              static_cast<double>(t.vocab_size * t.hidden_size));
    bytes.predictor_pass = q8 * (static_cast<double>(p.num_hidden_layers) *
                                     layer(p.hidden_size, p.num_attention_heads, p.num_key_value_heads, p.head_dim,
                                           p.intermediate_size) +
                                 static_cast<double>(p.vocab_size * p.hidden_size));
    bytes.kv_per_position = 2.0 * static_cast<double>(t.num_hidden_layers * t.num_key_value_heads * t.head_dim) * 4.0;
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::int64_t frames = 256;
    std::int64_t warmup_frames = -1;  // the timed length unless given
    std::vector<int> thread_counts{1, 4, 8};
    bool streaming = true;
    std::filesystem::path directory = std::filesystem::path(QUILLMARSH_GENERATED_MODELS_DIR) / "qwen3_tts_bench";
    runtime::OptionMap session_options = {{"qwen3_tts.talker_weight_type", "q8_0"},
                                          {"qwen3_tts.speech_decoder_weight_type", "q8_0"}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            frames = std::atoll(argv[++i]);
        } else if (arg == "--threads" && i + 1 < argc) {
            thread_counts = parse_threads(argv[++i]);
        } else if (arg == "--warmup-frames" && i + 1 < argc) {
            warmup_frames = std::atoll(argv[++i]);
        } else if (arg == "--no-streaming") {
            streaming = false;
        } else if (arg == "--model" && i + 1 < argc) {
            directory = argv[++i];
        } else if (arg == "--option" && i + 1 < argc && std::string(argv[i + 1]).find('=') != std::string::npos) {
            const std::string option = argv[++i];
            const std::size_t equals = option.find('=');
            session_options[option.substr(0, equals)] = option.substr(equals + 1);
        } else {
            std::fprintf(stderr,
                         "usage: bench_models_qwen3_tts_bench [--frames N] [--threads 1,4,8] [--no-streaming] "
                         "[--model DIR] [--option qwen3_tts.KEY=VALUE]... [--warmup-frames N]\n");
            return 2;
        }
    }

    const auto write_start = Clock::now();
    if (model_writers::write_qwen3_tts_representative_model_once(directory)) {
        std::printf("wrote the model in %.1f s\n", seconds_since(write_start));
    }
    const runtime::ModelRegistry registry = runtime::make_default_registry(std::nullopt);
    auto load_start = Clock::now();
    const std::unique_ptr<runtime::ILoadedVoiceModel> loaded = registry.load(directory);
    const double load_seconds = seconds_since(load_start);
    const auto assets = models::qwen3_tts::load_qwen3_tts_assets(directory);
    const WeightBytes bytes = weight_bytes(assets->config);
    const double audio_seconds = static_cast<double>(frames) * 1920.0 / 24000.0;
    const std::int64_t groups = assets->config.talker.num_code_groups;
    std::printf("qwen3_tts: %lld frames (%.2f s of audio); weights read per frame: talker %.0f MB, code predictor "
                "%lld x %.0f MB\n",
                static_cast<long long>(frames), audio_seconds, bytes.talker_step / 1e6,
                static_cast<long long>(groups - 1), bytes.predictor_pass / 1e6);
    std::printf("model load through the registry (files and configuration) %.2f s; weights load with each session\n",
                load_seconds);

    const auto& talker_config = assets->config.talker;
    const auto& predictor_config = assets->config.code_predictor;
    const bench_support::DecoderShape talker_shape{talker_config.hidden_size,         talker_config.num_attention_heads,
                                                   talker_config.num_key_value_heads, talker_config.head_dim,
                                                   talker_config.intermediate_size,   talker_config.num_hidden_layers,
                                                   talker_config.vocab_size};
    const bench_support::DecoderShape predictor_shape{
        predictor_config.hidden_size,       predictor_config.num_attention_heads, predictor_config.num_key_value_heads,
        predictor_config.head_dim,          predictor_config.intermediate_size,   predictor_config.num_hidden_layers,
        predictor_config.vocab_size};
    debug::set_log_callback(&keep_timing, nullptr);
    for (const int threads : thread_counts) {
        const double bandwidth = bench_support::measure_read_bandwidth(threads);
        runtime::SessionOptions options;
        options.backend.threads = threads;
        options.options = session_options;
        const auto session_start = Clock::now();
        auto session = loaded->create_task_session({runtime::VoiceTaskKind::tts, runtime::RunMode::offline}, options);
        const double session_seconds = seconds_since(session_start);
        session->prepare({});
        auto& offline = dynamic_cast<runtime::IOfflineVoiceTaskSession&>(*session);
        offline.run(request(warmup_frames < 0 ? frames : warmup_frames));  // builds the graphs, sizes the buffers
        timings.clear();
        timing_order.clear();
        faults_at_talker_end = -1;
        const long faults_before = minor_faults();
        const auto start = Clock::now();
        offline.run(request(frames));
        const double wall = seconds_since(start);
        const long faults_after = minor_faults();

        const double prefill_ms = timings["qwen3_tts.talker.prefill_ms"] + timings["qwen3_tts.talker.prompt_state_ms"];
        const double loop_ms = timings["qwen3_tts.talker.total_ms"] - prefill_ms;
        const double step_ms = timings["qwen3_tts.talker.cached_step.graph.compute_ms"];
        const double predictor_ms = timings["qwen3_tts.talker.code_predictor.graph.compute_ms"];
        const double decoder_ms = timings["qwen3_tts.speech_decoder.graph.compute_ms"];
        const double positions = 40.0 + static_cast<double>(frames) / 2.0;  // prompt plus half the frames, on average
        const double step_bytes = bytes.talker_step + positions * bytes.kv_per_position;
        const double predictor_bytes = static_cast<double>(groups - 1) * bytes.predictor_pass;
        const double n = static_cast<double>(frames);
        const auto share = [&](double bytes_per_frame, double ms) {
            return 100.0 * bytes_per_frame * n / (ms / 1000.0) / 1e9 / bandwidth;
        };
        const double talker_faults =
            faults_at_talker_end < 0 ? 0.0 : static_cast<double>(faults_at_talker_end - faults_before);
        const double decoder_faults = static_cast<double>(faults_after - faults_before) - talker_faults;

        bench_support::BareMatvecGraph talker_anchor(talker_shape, threads);
        bench_support::BareMatvecGraph predictor_anchor(predictor_shape, threads);
        const double talker_anchor_ms = talker_anchor.mean_ms(21);
        const double predictor_anchor_ms = predictor_anchor.mean_ms(61) * static_cast<double>(groups - 1);
        const double predictor_read_ms = bench_support::measure_repeated_read_ms(
            static_cast<std::size_t>(bytes.predictor_pass), static_cast<int>(groups - 1), threads);

        double load_average[1] = {0.0};
        getloadavg(load_average, 1);
        std::printf("\nthreads %d: session creation (weights to q8_0) %.2f s, read bandwidth %.1f GB/s, load %.1f\n",
                    threads, session_seconds, bandwidth, load_average[0]);
        std::printf("  offline: wall %.2f s, RTF %.3f, %.1f ms/frame, %.1f minor page faults/frame\n", wall,
                    wall / audio_seconds, 1000.0 * wall / n, static_cast<double>(faults_after - faults_before) / n);
        std::printf("  %-34s %9s %11s %12s %14s\n", "component", "ms/frame", "bandwidth", "faults/frame",
                    "x bare matvecs");
        std::printf("  %-34s %9.2f %10.0f%% %12s %14.2f\n", "talker cached step (graph)", step_ms / n,
                    share(step_bytes, step_ms), "", step_ms / n / talker_anchor_ms);
        std::printf("  %-34s %9.2f %10.0f%% %12s %14.2f\n",
                    ("code predictor, " + std::to_string(groups - 1) + " passes (graphs)").c_str(), predictor_ms / n,
                    share(predictor_bytes, predictor_ms), "", predictor_ms / n / predictor_anchor_ms);
        std::printf("  %-34s %9.2f %10.0f%% %12.1f\n", "talker loop with host work", loop_ms / n,
                    share(step_bytes + predictor_bytes, loop_ms), talker_faults / n);
        std::printf("  %-34s %9.2f %11s %12.1f\n", "speech decoder (graphs)", decoder_ms / n, "", decoder_faults / n);
        const double talker_step_ms = step_ms / n;
        // The code predictor's passes read its weights G - 1 times a frame: their products alone,
        // and a plain read of as many bytes as often, against the talker's whole step.
        std::printf("  bare matvec graphs: talker step %.2f ms (%.0f%% of bandwidth), code predictor %lld passes %.2f ms"
                    " (%.2fx the talker's cached step)\n",
                    talker_anchor_ms, 100.0 * bytes.talker_step / (talker_anchor_ms / 1000.0) / 1e9 / bandwidth,
                    static_cast<long long>(groups - 1), predictor_anchor_ms, predictor_anchor_ms / talker_step_ms);
        std::printf("  the code predictor's weight bytes read %lld times, nothing computed: %.2f ms (%.2fx the talker's"
                    " cached step)\n",
                    static_cast<long long>(groups - 1), predictor_read_ms, predictor_read_ms / talker_step_ms);
        std::printf("  phases (ms):");
        for (const std::string& name : timing_order) {
            if (name.find("_ms") != std::string::npos) std::printf("\n    %-56s %10.1f", name.c_str(), timings[name]);
        }
        std::printf("\n");
        if (!streaming) continue;
        for (const char* decoder : {"windowed", "stateful"}) {
            runtime::SessionOptions stream_options = options;
            stream_options.options["qwen3_tts.stream_decoder"] = decoder;
            auto stream_session =
                loaded->create_task_session({runtime::VoiceTaskKind::tts, runtime::RunMode::streaming}, stream_options);
            stream_session->prepare({});
            auto& stream = dynamic_cast<runtime::IStreamingVoiceTaskSession&>(*stream_session);
            Clock::time_point stream_start;
            double first_event = -1.0;
            stream.set_stream_event_sink([&](const runtime::StreamEvent&) {
                if (first_event < 0.0) first_event = seconds_since(stream_start);
            });
            stream_start = Clock::now();
            // As the offline call: builds the graphs of every chunk length and sizes their buffer.
            stream.start_stream(request(warmup_frames < 0 ? frames : warmup_frames));
            stream.finalize();
            first_event = -1.0;
            timings.clear();
            timing_sums.clear();
            const long stream_faults_before = minor_faults();
            stream_start = Clock::now();
            stream.start_stream(request(frames));
            stream.finalize();
            const double stream_wall = seconds_since(stream_start);
            const double stream_faults = static_cast<double>(minor_faults() - stream_faults_before);
            std::printf("  streaming %-8s: first event %.3f s, wall %.2f s, RTF %.3f\n", decoder, first_event,
                        stream_wall, stream_wall / audio_seconds);
            // Where a streaming frame's time goes beside the offline one's: the decoder's share is
            // what chunked decoding adds (its graphs run once per event, over a chunk and its context).
            const double stream_decoder_ms = timing_sums["qwen3_tts.speech_decoder.graph.compute_ms"];
            const double stream_step_ms = timing_sums["qwen3_tts.talker.cached_step.graph.compute_ms"];
            const double stream_predictor_ms = timing_sums["qwen3_tts.talker.code_predictor.graph.compute_ms"];
            std::printf("    ms/frame: talker step %.2f, code predictor %.2f, speech decoder %.2f (%.0f graph "
                        "builds), rest %.2f; %.1f minor page faults/frame\n",
                        stream_step_ms / n, stream_predictor_ms / n, stream_decoder_ms / n,
                        timing_sums["qwen3_tts.speech_decoder.graph.rebuilds"],
                        (1000.0 * stream_wall - stream_step_ms - stream_predictor_ms - stream_decoder_ms) / n,
                        stream_faults / n);
        }
    }
    debug::reset_logging();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\npeak RSS %.0f MB (the read-bandwidth buffer holds 1074 MB of it)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
