// One Qwen3 speech decoder graph at the released width (random weights), timed whole and then
// node by node (each node's fastest of --reps passes over the graph in order): the node times
// summed per kind of work (convolutions, transposed convolutions, SnakeBeta, residual adds, the
// transformer, layout copies) and per operation and shape. Per-node times include one dispatch
// each, so their sum exceeds the whole graph. --stateful times a
// stateful graph of the given length (its caches hold zeros) instead of a whole-decode one.
// --kept F keeps only the samples of frames F onwards, as a windowed stream's context graph
// does with F context frames (the waveform side computes only what those samples need).
//
//   bench_codecs_qwen3_decoder_profile [--threads N] [--frames T] [--stateful] [--reps R]
//                                      [--nodes 0|1] [--top K] [--kept F]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/graph_node_profile.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/qwen3_decoder_graph.h"
#include "engine/codecs/qwen3_decoder_weights.h"
#include "engine/core/backend.h"
#include "ggml-backend.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the whole process: on a loaded machine the work a run did, where its wall
// time also counts the waits for a core.
double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The kind of work a node does, by what it is and where it sits: the transformer's nodes have
// rows of hidden_size or of heads, everything after it is the waveform side.
std::string kind_of(const ggml_tensor* node, bool after_transformer) {
    const std::string name = ggml_get_name(node);
    if (node->op == GGML_OP_CUSTOM && !name.empty()) return name;
    switch (node->op) {
        case GGML_OP_CONT:
        case GGML_OP_CPY:
        case GGML_OP_CONCAT:
        case GGML_OP_PAD:
        case GGML_OP_PAD_REFLECT_1D:
            return after_transformer ? "layout copies (waveform side)" : "layout copies (transformer side)";
        case GGML_OP_ADD:
            return after_transformer ? "adds (waveform side)" : "transformer";
        case GGML_OP_IM2COL:
            return "im2col";
        case GGML_OP_CONV_TRANSPOSE_1D:
            return "conv_transpose_1d (library)";
        default:
            return after_transformer ? std::string("other waveform: ") + ggml_op_desc(node) : "transformer";
    }
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    std::int64_t frames = 40;
    bool stateful = false;
    int reps = 3;
    bool per_node = true;
    int top = 25;
    std::int64_t kept = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stateful") {
            stateful = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", arg.c_str());
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--threads") threads = std::atoi(value);
        else if (arg == "--frames") frames = std::atoll(value);
        else if (arg == "--reps") reps = std::atoi(value);
        else if (arg == "--nodes") per_node = std::atoi(value) != 0;
        else if (arg == "--top") top = std::atoi(value);
        else if (arg == "--kept") kept = std::atoll(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    std::printf("load average at start: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");

    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_qwen3_decoder_profile");
    std::filesystem::create_directories(dir);
    const model_writers::Qwen3SpeechDecoderSizes sizes = model_writers::qwen3_tts_representative_model().decoder;
    model_writers::write_qwen3_speech_decoder_weights(dir / "model.safetensors", sizes, 5);
    const codecs::Qwen3AudioTokenizerDecoderConfig config =
        codecs::parse_qwen3_audio_tokenizer_decoder_config(model_writers::qwen3_speech_tokenizer_config_json(sizes));
    const auto source = assets::open_tensor_source(dir / "model.safetensors");

    core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, ""});
    const auto weights = codecs::qwen3::load_weights(*source, config, context.backend(), context.backend_type(),
                                                     assets::TensorStorageType::f32, assets::TensorStorageType::f32);
    core::ConstantTensorCache constants(context.backend(), threads, "profile.constants", 64ul << 20);
    std::unique_ptr<codecs::Qwen3SpeechDecoderStreamState> state;
    if (stateful) state = std::make_unique<codecs::Qwen3SpeechDecoderStreamState>(256ul << 20);
    const Clock::time_point build_start = Clock::now();
    codecs::Qwen3SpeechTokenizerDecoderGraph graph(weights, frames, context, constants, 256ul << 20, false,
                                                   state.get());
    const double build_ms = ms_since(build_start);

    model_writers::SeededValues values(99);
    std::vector<std::int32_t> codes;
    for (std::int64_t i = 0; i < frames * config.num_quantizers; ++i) {
        const std::uint64_t code = values.next_u64() % static_cast<std::uint64_t>(config.codebook_size);
        codes.push_back(static_cast<std::int32_t>(code));
    }
    // the limits the timed runs upload stay for the node-by-node passes
    const auto run = [&]() { graph.run_frames(codes.data(), codes.size(), kept); };
    const Clock::time_point first_start = Clock::now();
    run();
    std::printf("graph build %.1f ms, first run %.1f ms\n", build_ms, ms_since(first_start));
    double best = 1e30;
    double best_cpu = 1e30;
    for (int rep = 0; rep < reps; ++rep) {
        const Clock::time_point start = Clock::now();
        const double cpu_start = process_cpu_ms();
        run();
        best = std::min(best, ms_since(start));
        best_cpu = std::min(best_cpu, process_cpu_ms() - cpu_start);
    }
    ggml_cgraph* cgraph = graph.graph();
    const int n = ggml_graph_n_nodes(cgraph);
    std::printf(
        "decoder graph: frames %lld%s kept from %lld threads %d nodes %d  best of %d %.1f ms (%.2f ms per frame), "
        "processor time %.1f ms\n",
        static_cast<long long>(frames), stateful ? " stateful" : "", static_cast<long long>(kept), threads, n, reps, best,
        best / static_cast<double>(frames), best_cpu);
    if (!per_node) {
        std::filesystem::remove_all(dir);
        return 0;
    }

    // The transformer ends at its output projection: the first node with latent_dim rows
    // transposed to channels-first is where the waveform side begins; found as the first
    // transposed convolution (or its input copy).
    int waveform_begin = n;
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* node = ggml_graph_node(cgraph, i);
        if (node->op == GGML_OP_CONV_TRANSPOSE_1D ||
            (node->op == GGML_OP_CUSTOM && std::strcmp(ggml_get_name(node), "conv_transpose_1d_direct") == 0)) {
            waveform_begin = i;
            break;
        }
    }

    // The inputs are written again before every node-by-node pass (see time_graph_nodes).
    const std::int64_t position = stateful ? state->position() : 0;
    const auto upload_inputs = [&]() {
        for (int i = 0; i < n; ++i) {
            for (ggml_tensor* src : ggml_graph_node(cgraph, i)->src) {
                if (src == nullptr || (src->flags & GGML_TENSOR_FLAG_INPUT) == 0 || src->view_src != nullptr) continue;
                if (src->type == GGML_TYPE_I32 && src->ne[1] == config.num_quantizers) {
                    std::vector<std::int32_t> major(codes.size());
                    for (std::int64_t f = 0; f < frames; ++f) {
                        for (std::int64_t q = 0; q < config.num_quantizers; ++q) {
                            major[static_cast<std::size_t>(q * frames + f)] =
                                codes[static_cast<std::size_t>(f * config.num_quantizers + q)];
                        }
                    }
                    ggml_backend_tensor_set(src, major.data(), 0, ggml_nbytes(src));
                } else if (src->type == GGML_TYPE_I32) {
                    std::vector<std::int32_t> positions(static_cast<std::size_t>(frames));
                    for (std::int64_t f = 0; f < frames; ++f) {
                        positions[static_cast<std::size_t>(f)] = static_cast<std::int32_t>(position + f);
                    }
                    ggml_backend_tensor_set(src, positions.data(), 0, ggml_nbytes(src));
                } else if (src->type == GGML_TYPE_F32 && src->ne[1] == frames && src->ne[0] >= frames) {
                    const std::vector<float> mask =
                        codecs::qwen3::decoder_attention_mask(frames, config.sliding_window, stateful, position);
                    ggml_backend_tensor_set(src, mask.data(), 0, ggml_nbytes(src));
                }
            }
        }
    };
    ggml_backend_t backend = context.backend();
    core::set_backend_threads(backend, threads);
    bench_support::print_node_profile(cgraph, bench_support::time_graph_nodes(backend, cgraph, reps, upload_inputs), top,
                                      [&](int i, const ggml_tensor* node) { return kind_of(node, i >= waveform_begin - 1); });
    std::filesystem::remove_all(dir);
    return 0;
}
