// Qwen3-TTS code predictor at its released size (width 1024, 5 layers, 16 code groups, q8_0):
// milliseconds per frame of greedy codes, chosen one computation per
// code (upload, compute, read-back and host argmax for each) and in one chained computation.
// The two alternate in blocks of frames within one run, so a shared machine's load falls on both
// alike; the ratio of their medians is the figure to compare. A third block runs the chain with
// every node as a step of its own (no fused row steps), for what the fused steps save.
// --nodes lists the computing nodes of one step graph in order (views and reshapes left out),
// their count by operation, and the steps the back end runs them in (after its fusions; counted at
// one thread, where the abort callback is asked once after each step) for one step graph and for
// a whole chained frame. --profile times one step graph node by node (graph_node_profile.h; each
// node is a compute of its own, so every time includes a compute's fixed cost).
//
//   bench_models_qwen3_code_predictor_bench [--threads N] [--frames N] [--nodes] [--profile]
//   (8 threads, 200 frames)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/graph_node_profile.h"
#include "engine/models/qwen3_tts/qwen3_code_predictor_graph.h"
#include "engine/models/qwen3_tts/qwen3_talker.h"
#include "engine/models/qwen3_tts/qwen3_talker_prompt.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "ggml-cpu.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using namespace engine::models::qwen3_tts;
using Clock = std::chrono::steady_clock;

// The representative model's talker and code predictor; one talker layer and a small speech
// decoder keep it quick to write, since only the predictor runs.
model_writers::Qwen3TTSTinyModel released_predictor_model() {
    model_writers::Qwen3TTSTinyModel model = model_writers::qwen3_tts_representative_model();
    const model_writers::Qwen3SpeechDecoderSizes released = model.decoder;
    model.decoder = model_writers::tiny_qwen3_speech_decoder_sizes();
    model.decoder.codebook_size = released.codebook_size;
    model.decoder.num_quantizers = released.num_quantizers;
    model.talker.num_hidden_layers = 1;
    return model;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    int frames = 200;
    bool nodes = false;
    bool profile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (arg == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else if (arg == "--nodes") {
            nodes = true;
        } else if (arg == "--profile") {
            profile = true;
        } else {
            std::fprintf(stderr, "usage: bench_models_qwen3_code_predictor_bench [--threads N] [--frames N] [--nodes] [--profile]\n");
            return 2;
        }
    }
    const std::filesystem::path directory =
        bench_support::scratch_path("qwen3_code_predictor_bench");
    model_writers::write_qwen3_tts_model(directory, released_predictor_model());
    const auto assets = load_qwen3_tts_assets(directory);
    std::filesystem::remove_all(directory);

    core::BackendConfig config;
    config.threads = nodes ? 1 : threads;
    const auto runtime = std::make_shared<const Qwen3TalkerWeightsRuntime>(
        assets, config, std::size_t{64} << 20, std::size_t{16} << 20, std::size_t{16} << 20,
        assets::TensorStorageType::q8_0, Qwen3TTSPerfMode::mixed, 1, true, GGML_TYPE_F16, true, false);
    CodePredictorGraph graph(runtime);
    const std::int64_t H = runtime->config().talker.hidden_size;
    const std::int64_t G = runtime->config().talker.num_code_groups;
    const auto& tables = runtime->weights().code_predictor_codec_embeddings;
    const std::vector<float> rows = model_writers::SeededValues(7).uniform(2 * H, 1.0f);
    std::vector<float> logits;
    std::vector<float> row(static_cast<std::size_t>(H));
    std::vector<std::int32_t> codes;
    const CodePredictorGraph::CodeChooser greedy = [](const std::vector<float>& values) {
        return argmax_index(values);
    };
    if (nodes) {
        std::printf("one step graph:\n");
        bench_support::print_computing_nodes(graph.step_graph(1), 1 << 30);
        graph.run_prefill(rows, logits);
        embedding_row_into(tables.at(0), H, argmax_index(logits), row.data());
        const int step_graph_steps =
            tensor_ext_test::count_cpu_steps(runtime->backend(), [&] { graph.run_step(1, row, logits); });
        const int steps =
            tensor_ext_test::count_cpu_steps(runtime->backend(), [&] { graph.run_chain(rows, greedy, codes); });
        std::printf("back end steps: one step graph %d, one chained frame %d\n", step_graph_steps, steps);
        return 0;
    }
    if (profile) {
        graph.run_prefill(rows, logits);
        embedding_row_into(tables.at(0), H, argmax_index(logits), row.data());
        graph.run_step(1, row, logits);
        std::printf("one step graph, node by node:\n");
        bench_support::print_node_profile(
            graph.step_graph(1), bench_support::time_graph_nodes(runtime->backend(), graph.step_graph(1), 20, [] {}),
            12);
        return 0;
    }
    const auto per_code = [&] {
        codes.clear();
        graph.run_prefill(rows, logits);
        codes.push_back(static_cast<std::int32_t>(argmax_index(logits)));
        for (std::int64_t j = 1; j + 1 < G; ++j) {
            embedding_row_into(tables.at(static_cast<std::size_t>(j - 1)), H, codes.back(), row.data());
            graph.run_step(j, row, logits);
            codes.push_back(static_cast<std::int32_t>(argmax_index(logits)));
        }
    };
    const auto chained = [&] { graph.run_chain(rows, greedy, codes); };
    // The back end's reference mode runs every node as a step of its own (no fused steps); the
    // products of one column take the same kernels either way.
    const auto chained_unfused = [&] {
        ggml_backend_cpu_set_use_ref(runtime->backend(), true);
        graph.run_chain(rows, greedy, codes);
        ggml_backend_cpu_set_use_ref(runtime->backend(), false);
    };

    for (int i = 0; i < 5; ++i) {
        per_code();
        chained();
        chained_unfused();
    }
    std::vector<double> per_code_ms;
    std::vector<double> chained_ms;
    std::vector<double> unfused_ms;
    constexpr int kBlock = 10;
    for (int done = 0; done < frames; done += kBlock) {
        for (auto* run : {&per_code_ms, &chained_ms, &unfused_ms}) {
            for (int i = 0; i < kBlock; ++i) {
                const auto start = Clock::now();
                if (run == &per_code_ms) {
                    per_code();
                } else if (run == &chained_ms) {
                    chained();
                } else {
                    chained_unfused();
                }
                run->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
    }
    double load[3] = {0.0, 0.0, 0.0};
    getloadavg(load, 3);
    const double a = median(per_code_ms);
    const double b = median(chained_ms);
    std::printf("qwen3 code predictor (released size, q8_0), %d threads, %d frames each, load %.2f\n", threads,
                frames, load[0]);
    std::printf("  one computation per code   %8.2f ms/frame (median)\n", a);
    std::printf("  one chained computation    %8.2f ms/frame (median), %.3fx the per-code time\n", b, b / a);
    const double c = median(unfused_ms);
    std::printf("  the same, no fused steps   %8.2f ms/frame (median), fused steps %.3fx its time\n", c, b / c);
    return 0;
}
