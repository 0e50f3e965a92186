// The workloads scripts/lane-share.py measures under qemu-aarch64: the flow products (the CPU frame
// linear over f32 panels, its normed form, the feed-forward node, the direct convolution, and
// ggml_mul_mat over f32, f16 and q8_0 weights), the frame attention node, and one Qwen3-TTS talker
// cached step (q8_0, the representative model's layer and head sizes over two layers, so the
// emulated load stays short), and the row steps around them: SnakeBeta as a node and as FlashSR's
// activation applies it (the engine's resampling around it is not counted), and the frame
// transposition; for these the count in place of the multiply-adds is of values, with rows that
// end past whole vectors. Each runs on one thread, once unmarked (so what a first compute
// prepares is not counted) and once between lane_share_begin and lane_share_end, after a line
// "workload <name> <multiply-adds>" on stdout; the script counts the instructions executed between
// the two marks. Small shapes: instructions per multiply-add do not depend on them much, and every
// instruction is logged. Run by itself it just computes them.
//
//   bench_models_lane_share_workloads [--only NAME] [--model DIR]
//   (DIR: where the talker's model is written once; default: under the system's temporary folder)

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/models/enhancement/flashsr_dsp.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-frames.h"
#include "ggml-cpu-ext-products.h"
#include "ggml-cpu-ext-snake.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"

// The marks the script finds by their symbols; each stores its own value, so no two fold into one.
volatile int lane_share_mark = 0;
extern "C" __attribute__((noinline)) void lane_share_begin() { lane_share_mark = 1; }
extern "C" __attribute__((noinline)) void lane_share_end() { lane_share_mark = 2; }

namespace {

using namespace engine;

struct Workload {
    std::string name;
    double multiply_adds;
    std::function<void()> run;  // one compute
};

void marked(const Workload& w) {
    w.run();
    std::printf("workload %s %.0f\n", w.name.c_str(), w.multiply_adds);
    std::fflush(stdout);
    lane_share_begin();
    w.run();
    lane_share_end();
}

// A graph over tensors of one context, computed on a one-thread CPU back end.
class OneThreadGraph {
public:
    OneThreadGraph() : backend_(ggml_backend_cpu_init()) {
        ggml_backend_cpu_set_n_threads(backend_.get(), 1);
        const ggml_init_params params{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        context_.reset(ggml_init(params));
        graph_ = ggml_new_graph(context_.get());
    }
    ggml_context* ctx() { return context_.get(); }
    ggml_tensor* operand(ggml_type type, std::int64_t a, std::int64_t b, std::int64_t c = 1, std::int64_t d = 1) {
        operands_.push_back(ggml_new_tensor_4d(context_.get(), type, a, b, c, d));
        return operands_.back();
    }
    // Allocates and fills the operands with values of unit spread; call once the graph is built.
    void finish(ggml_tensor* out) {
        ggml_build_forward_expand(graph_, out);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_.get()));
        std::mt19937 random(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (ggml_tensor* t : operands_) {
            std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)));
            for (float& v : values) v = normal(random);
            if (t->type == GGML_TYPE_F32) {
                ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
            } else {
                std::vector<char> converted(ggml_nbytes(t));
                ggml_quantize_chunk(t->type, values.data(), converted.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
                ggml_backend_tensor_set(t, converted.data(), 0, ggml_nbytes(t));
            }
        }
    }
    void compute() { ggml_backend_graph_compute(backend_.get(), graph_); }

private:
    ggml_backend_ptr backend_;
    ggml_context_ptr context_;
    ggml_backend_buffer_ptr buffer_;
    ggml_cgraph* graph_ = nullptr;
    std::vector<ggml_tensor*> operands_;
};

// The frame linear's weight as the engine loads it: as the tiles' panels where the outputs allow.
ggml_tensor* frame_linear_weight(OneThreadGraph& g, std::int64_t in, std::int64_t out) {
    const std::int64_t width = ggml_cpu_frame_linear_panel_width(out);
    return width > 0 ? g.operand(GGML_TYPE_F32, width, in, out / width) : g.operand(GGML_TYPE_F32, out, in);
}

constexpr std::int64_t kFrames = 64;
constexpr std::int64_t kWidth = 256;
constexpr std::int64_t kHidden = 1024;

// Builds the workload's graph and runs it marked, when its name is wanted.
using Wanted = std::function<bool(const std::string&)>;

void graph_workload(const Wanted& wanted, const std::string& name, double macs,
                    const std::function<ggml_tensor*(OneThreadGraph&)>& build) {
    if (!wanted(name)) return;
    OneThreadGraph g;
    g.finish(build(g));
    marked({name, macs, [&g] { g.compute(); }});
}

void flow_products(const Wanted& wanted) {
    const double linear = static_cast<double>(kFrames * kWidth * kWidth);
    graph_workload(wanted, "flow frame-linear", linear, [](OneThreadGraph& g) {
        return ggml_cpu_frame_linear(g.ctx(), g.operand(GGML_TYPE_F32, kWidth, kFrames), frame_linear_weight(g, kWidth, kWidth),
                                     nullptr, nullptr, false);
    });
    graph_workload(wanted, "flow normed-frame-linear", linear, [](OneThreadGraph& g) {
        return ggml_cpu_frame_linear_normed(g.ctx(), g.operand(GGML_TYPE_F32, kWidth, kFrames / 2, 2),
                                            g.operand(GGML_TYPE_F32, kWidth, 1), g.operand(GGML_TYPE_F32, kWidth, 1), 1e-5f,
                                            frame_linear_weight(g, kWidth, kWidth), nullptr, nullptr, false, 0, 0);
    });
    graph_workload(wanted, "flow feed-forward", 2.0 * static_cast<double>(kFrames * kWidth * kHidden), [](OneThreadGraph& g) {
        return ggml_cpu_frame_feed_forward(g.ctx(), g.operand(GGML_TYPE_F32, kWidth, kFrames / 2, 2),
                                           g.operand(GGML_TYPE_F32, kWidth, 1), g.operand(GGML_TYPE_F32, kWidth, 1), 1e-5f,
                                           frame_linear_weight(g, kWidth, kHidden), g.operand(GGML_TYPE_F32, kHidden, 1),
                                           frame_linear_weight(g, kHidden, kWidth), g.operand(GGML_TYPE_F32, kWidth, 1));
    });
    graph_workload(wanted, "flow conv3", 3.0 * linear, [](OneThreadGraph& g) {
        return ggml_cpu_conv_1d_direct(g.ctx(), g.operand(GGML_TYPE_F32, 3, kWidth, kWidth),
                                       g.operand(GGML_TYPE_F32, kFrames / 2, kWidth, 2), g.operand(GGML_TYPE_F32, kWidth, 1), 1, 2);
    });
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        graph_workload(wanted, std::string("flow mul_mat ") + ggml_type_name(type), linear, [type](OneThreadGraph& g) {
            return ggml_mul_mat(g.ctx(), g.operand(type, kWidth, kWidth), g.operand(GGML_TYPE_F32, kWidth, kFrames));
        });
    }
}

// The estimator's frame attention: 8 heads of 64 over one sequence of 128 frames, F16 mask.
void frame_attention(const Wanted& wanted) {
    constexpr std::int64_t heads = 8, dim = 64, length = 128, inner = heads * dim;
    graph_workload(wanted, "frame attention", 2.0 * static_cast<double>(length * length * dim * heads), [](OneThreadGraph& g) {
        ggml_tensor* qkv = g.operand(GGML_TYPE_F32, 3 * inner, length);
        ggml_tensor* keys_t = g.operand(GGML_TYPE_F32, length, dim, heads);
        ggml_tensor* mask = g.operand(GGML_TYPE_F16, length, length);
        const auto part = [&](std::int64_t i) {
            return ggml_view_3d(g.ctx(), qkv, inner, length, 1, qkv->nb[1], qkv->nb[2],
                                static_cast<size_t>(i * inner) * sizeof(float));
        };
        return ggml_cpu_attention(g.ctx(), part(0), keys_t, part(2), mask, 0.125f);
    });
}

// SnakeBeta over 32 channels of 67 frames (three past whole vectors), as the vocoders' node and
// as FlashSR's activation (its 2 x 67 upsampled values per channel), and a transposition of
// 70 x 45 frames (edges of 6 and 13 past whole blocks of 16).
void row_steps(const Wanted& wanted) {
    constexpr std::int64_t channels = engine::audio::kFlashSrChannels, frames = 67;
    graph_workload(wanted, "snake node", static_cast<double>(channels * frames), [](OneThreadGraph& g) {
        return ggml_cpu_snake_beta(g.ctx(), g.operand(GGML_TYPE_F32, frames, channels),
                                   g.operand(GGML_TYPE_F32, 1, channels), g.operand(GGML_TYPE_F32, 1, channels));
    });
    graph_workload(wanted, "frame transpose", 45.0 * 70.0, [](OneThreadGraph& g) {
        return ggml_cpu_transpose_frames(g.ctx(), g.operand(GGML_TYPE_F32, 45, 70));
    });
    if (!wanted("snake flashsr")) return;
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto values = [&](std::int64_t n) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (float& x : v) x = normal(random);
        return v;
    };
    const std::vector<float> input = values(channels * frames);
    const std::vector<float> alpha = values(channels);
    const std::vector<float> inv_beta = values(channels);
    const std::vector<float> up = values(engine::audio::kFlashSrFilterTaps);
    const std::vector<float> down = values(engine::audio::kFlashSrFilterTaps);
    std::vector<float> scratch_up(static_cast<std::size_t>(3 * frames + 10));
    std::vector<float> scratch_snake(static_cast<std::size_t>(2 * frames + 11));
    std::vector<float> output(input.size());
    marked({"snake flashsr", static_cast<double>(2 * channels * frames), [&] {
                engine::audio::activation1d_dsp(frames, input.data(), alpha.data(), inv_beta.data(), up.data(),
                                                down.data(), scratch_up.data(), scratch_snake.data(), output.data());
            }});
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    std::filesystem::path model_dir = std::filesystem::temp_directory_path() / "quillmarsh_lane_share_talker";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--only") {
            only = argv[i + 1];
        } else if (flag == "--model") {
            model_dir = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: bench_models_lane_share_workloads [--only NAME] [--model DIR]\n");
            return 2;
        }
    }
    const Wanted wanted = [&](const std::string& name) { return only.empty() || name.rfind(only, 0) == 0; };
    flow_products(wanted);
    frame_attention(wanted);
    row_steps(wanted);
    if (!wanted("talker step")) return 0;

    using namespace engine::models::qwen3_tts;
    model_writers::Qwen3TTSTinyModel model = model_writers::qwen3_tts_representative_model();
    model.talker.num_hidden_layers = 2;
    model.talker.code_predictor_layers = 1;
    model.decoder = model_writers::tiny_qwen3_speech_decoder_sizes();
    if (!std::filesystem::exists(model_dir / "config.json")) model_writers::write_qwen3_tts_model(model_dir, model);
    const auto assets = load_qwen3_tts_assets(model_dir);
    const Qwen3TTSTalkerConfig& t = assets->config.talker;
    core::BackendConfig config;
    config.threads = 1;
    const auto runtime = std::make_shared<const Qwen3TalkerWeightsRuntime>(
        assets, config, std::size_t{256} << 20, std::size_t{64} << 20, std::size_t{64} << 20,
        assets::TensorStorageType::q8_0, Qwen3TTSPerfMode::mixed, 1, true, GGML_TYPE_F32, false, false);
    constexpr std::int64_t prompt_rows = 16;
    TalkerPrefillGraph prefill(runtime, prompt_rows);
    const TalkerPrefillGraph::OutputWithCache prompt =
        prefill.run_with_state(model_writers::SeededValues(11).uniform(prompt_rows * t.hidden_size, 0.5f));
    TalkerCachedStepGraph step(runtime, prompt_rows + 4);
    step.import_prefill_state(prompt, nullptr);
    const std::vector<float> row = model_writers::SeededValues(12).uniform(t.hidden_size, 0.5f);
    std::vector<float> logits;
    std::vector<float> hidden;
    // the products of a step, and its attention over the cache (scores and weighted values)
    const double products =
        static_cast<double>(t.num_hidden_layers) *
            static_cast<double>(t.hidden_size * (t.num_attention_heads + 2 * t.num_key_value_heads) * t.head_dim +
                                t.num_attention_heads * t.head_dim * t.hidden_size + 3 * t.hidden_size * t.intermediate_size) +
        static_cast<double>(t.vocab_size * t.hidden_size);
    const double attention = 2.0 * static_cast<double>(t.num_hidden_layers * t.num_attention_heads * t.head_dim) *
                             static_cast<double>(prompt_rows + 1);
    marked({"talker step", products + attention, [&] { step.step(row, logits, hidden); }});
    return 0;
}
