// Qwen3-TTS talker: frames per second of greedy generation over 256 frames on a mid-size model
// (hidden 1024, 8 layers, 16 code groups; random weights whose end token never wins), for F32
// and q8_0 matrices, with the effective weight bandwidth of the talker's per-frame step and the
// per-phase timings of the last call. Then one cached step over the same 16 valid rows in caches
// of 80 and of 4160 rows: a step attends over the valid rows, so the two should cost the same.
//
//   bench_models_qwen3_talker_bench [--quick] [--threads N]   (--quick: 64 frames, F32 only; 1 thread unless
//   given: on a shared machine worker threads spin at every node of the small code-predictor graphs)

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/debug/logging.h"
#include "engine/models/qwen3_tts/qwen3_talker.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using namespace engine::models::qwen3_tts;
using Clock = std::chrono::steady_clock;

model_writers::Qwen3TTSTinyModel bench_model() {
    model_writers::Qwen3TTSTinyModel model;
    model.seed = 3;
    model.decoder.codebook_size = 2048;
    model.decoder.num_quantizers = 16;
    model_writers::Qwen3TalkerSizes& t = model.talker;
    t.hidden_size = 1024;
    t.text_hidden_size = 1024;
    t.intermediate_size = 2048;
    t.num_hidden_layers = 8;
    t.num_attention_heads = 16;
    t.num_key_value_heads = 8;
    t.head_dim = 64;
    t.code_predictor_hidden_size = 512;
    t.code_predictor_intermediate_size = 1536;
    t.code_predictor_layers = 4;
    t.code_predictor_attention_heads = 8;
    t.code_predictor_key_value_heads = 4;
    t.code_predictor_head_dim = 64;
    t.num_code_groups = 16;
    t.end_token = model_writers::Qwen3TalkerEndToken::never;
    return model;
}

std::string timing_lines;

void keep_timing(debug::LogLevel, const char* text, void*) {
    const std::string line(text);
    if (line.find("[TIMING") != std::string::npos && line.find("qwen3_tts.talker.") != std::string::npos) {
        timing_lines += line;
        if (line.empty() || line.back() != '\n') {
            timing_lines += '\n';
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int threads = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_models_qwen3_talker_bench [--quick] [--threads N]\n");
            return 2;
        }
    }
    const std::int64_t frames = quick ? 64 : 256;
    const std::filesystem::path directory =
        bench_support::scratch_path("qwen3_talker_bench");
    const model_writers::Qwen3TTSTinyModel model = bench_model();
    model_writers::write_qwen3_tts_model(directory, model);
    const auto assets = load_qwen3_tts_assets(directory);

    Qwen3TalkerPrefill prefill;
    prefill.model_type = Qwen3TTSModelType::custom_voice;
    prefill.input_ids = {1, 2, 3};
    for (int i = 0; i < 24; ++i) {
        prefill.input_ids.push_back(10 + i);
    }
    prefill.input_ids.insert(prefill.input_ids.end(), {4, 5, 6, 7, 8});
    prefill.speaker = "aria";
    prefill.language = "english";
    Qwen3TTSGenerationOptions options;
    options.max_tokens = frames;
    options.do_sample = false;
    options.subtalker_do_sample = false;

    const Qwen3TTSTalkerConfig& t = assets->config.talker;
    const double talker_params =
        static_cast<double>(t.num_hidden_layers) *
            static_cast<double>(t.hidden_size * (t.num_attention_heads + 2 * t.num_key_value_heads) * t.head_dim +
                                t.num_attention_heads * t.head_dim * t.hidden_size +
                                3 * t.hidden_size * t.intermediate_size) +
        static_cast<double>(t.vocab_size * t.hidden_size);

    std::printf("qwen3 talker, %lld frames, %d threads\n", static_cast<long long>(frames), threads);
    std::printf("%-6s %12s %12s %14s\n", "matrix", "frames/s", "ms/frame", "talker GB/s");
    const Qwen3Talker talker(t);
    for (const auto type : {assets::TensorStorageType::f32, assets::TensorStorageType::q8_0}) {
        if (quick && type != assets::TensorStorageType::f32) {
            continue;
        }
        core::BackendConfig config;
        config.threads = threads;
        const auto weights = talker.create_weights_runtime(
            assets, config, std::size_t{256} << 20, std::size_t{64} << 20, std::size_t{64} << 20, type,
            Qwen3TTSPerfMode::mixed, 1, true, GGML_TYPE_F16, true, false);
        const auto runtime = talker.create_step_runtime(weights, 1024, frames);
        runtime->generate(prefill, options, 1.05f, {});  // builds every graph
        debug::reset_logging();
        debug::set_log_callback(&keep_timing, nullptr);
        timing_lines.clear();
        const auto start = Clock::now();
        const Qwen3TalkerCodes codes = runtime->generate(prefill, options, 1.05f, {});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        debug::reset_logging();
        const double bytes_per_param = type == assets::TensorStorageType::f32 ? 4.0 : 34.0 / 32.0;
        const double per_frame = seconds / static_cast<double>(codes.codes.frames);
        std::printf("%-6s %12.2f %12.2f %14.2f\n", type == assets::TensorStorageType::f32 ? "f32" : "q8_0",
                    1.0 / per_frame, per_frame * 1000.0, talker_params * bytes_per_param / per_frame / 1e9);
        std::fflush(stdout);
    }
    std::printf("phases of the last call:\n%s", timing_lines.c_str());

    // One step after a 16-row prompt, the prompt imported again before every step so that the
    // valid rows stay 16 while only the capacity changes.
    core::BackendConfig config;
    config.threads = threads;
    const auto weights = talker.create_weights_runtime(assets, config, std::size_t{256} << 20, std::size_t{64} << 20,
                                                       std::size_t{64} << 20, assets::TensorStorageType::q8_0,
                                                       Qwen3TTSPerfMode::mixed, 1, false, GGML_TYPE_F32, false, false);
    constexpr std::int64_t kValidRows = 16;
    TalkerPrefillGraph prefill_graph(weights, kValidRows);
    const TalkerPrefillGraph::OutputWithCache prompt =
        prefill_graph.run_with_state(std::vector<float>(static_cast<std::size_t>(kValidRows * t.hidden_size), 0.01f));
    const std::vector<float> row(static_cast<std::size_t>(t.hidden_size), 0.01f);
    std::vector<float> logits;
    std::vector<float> hidden;
    std::printf("cached step over %lld valid rows, q8_0:\n", static_cast<long long>(kValidRows));
    for (const std::int64_t capacity : {std::int64_t{80}, std::int64_t{4160}}) {
        TalkerCachedStepGraph step(weights, capacity);
        for (int pass = 0; pass < 2; ++pass) {  // the first pass warms up
            step.durations() = {};
            const int steps = quick ? 8 : 32;
            for (int i = 0; i < steps; ++i) {
                step.import_prefill_state(prompt, nullptr);
                step.step(row, logits, hidden);
            }
            if (pass == 1) {
                std::printf("  capacity %5lld rows: %8.3f ms per step\n", static_cast<long long>(capacity),
                            step.durations().compute_ms / steps);
            }
        }
    }
    std::filesystem::remove_all(directory);
    return 0;
}
