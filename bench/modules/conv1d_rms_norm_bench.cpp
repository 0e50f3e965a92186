// The Conv1d lowerings (plain im2col, per tap, BF16-rounded im2col) and the two RMSNorm forms
// (one rms_norm node, the fixed-order vectorised reduction) at codec-like shapes with 1 and 8
// threads. Each case runs next to torch's CPU form on the same input in the same run, through
// torch_reference.py under /usr/bin/python3 when torch is there: counters torch_ms and
// ratio = this graph's ms / torch's ms. No thresholds yet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "ggml-alloc.h"

namespace engine::modules {
namespace {

using core::TensorShape;
using core::TensorValue;

struct ConvShape {
    std::int64_t batch = 1;
    std::int64_t in_channels = 512;
    std::int64_t frames = 2000;
    std::int64_t out_channels = 512;
    std::int64_t kernel = 7;
};

struct NormShape {
    std::int64_t rows;
    std::int64_t hidden;
};

constexpr ConvShape kConv;
constexpr NormShape kNorms[] = {{2000, 512}, {2000, 1000}};
constexpr float kEps = 1e-6f;

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(n);
    for (float& v : values) {
        v = normal(generator);
    }
    return values;
}

// The inputs of every case, made once and shared with the torch script.
struct Inputs {
    std::vector<float> conv_input = noise(static_cast<std::size_t>(kConv.batch * kConv.in_channels * kConv.frames), 1);
    std::vector<float> conv_weight =
        noise(static_cast<std::size_t>(kConv.out_channels * kConv.in_channels * kConv.kernel), 2);
    std::vector<float> conv_bias = noise(static_cast<std::size_t>(kConv.out_channels), 3);
    std::map<std::int64_t, std::vector<float>> norm_input;
    std::map<std::int64_t, std::vector<float>> norm_weight;

    Inputs() {
        for (const NormShape& s : kNorms) {
            norm_input[s.hidden] = noise(static_cast<std::size_t>(s.rows * s.hidden), 4);
            norm_weight[s.hidden] = noise(static_cast<std::size_t>(s.hidden), 5);
        }
    }
};

const Inputs& inputs() {
    static const Inputs shared;
    return shared;
}

void write_raw(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::string norm_name(std::int64_t hidden) { return "rms_norm_" + std::to_string(hidden); }

// Milliseconds per case name for one thread count; empty when torch is not available.
const std::map<std::string, double>& torch_times(int threads) {
    static std::map<int, std::map<std::string, double>> cache;
    const auto found = cache.find(threads);
    if (found != cache.end()) {
        return found->second;
    }
    std::map<std::string, double>& times = cache[threads];
    if (!std::filesystem::exists("/usr/bin/python3")) {
        return times;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quillmarsh_modules_bench";
    std::filesystem::create_directories(dir);
    std::ostringstream cases;
    cases << "conv1d conv1d " << kConv.batch << ' ' << kConv.in_channels << ' ' << kConv.frames << ' '
          << kConv.out_channels << ' ' << kConv.kernel << '\n';
    write_raw(dir / "conv1d.input", inputs().conv_input);
    write_raw(dir / "conv1d.weight", inputs().conv_weight);
    write_raw(dir / "conv1d.bias", inputs().conv_bias);
    for (const NormShape& s : kNorms) {
        const std::string name = norm_name(s.hidden);
        cases << "rms_norm " << name << ' ' << s.rows << ' ' << s.hidden << '\n';
        write_raw(dir / (name + ".input"), inputs().norm_input.at(s.hidden));
        write_raw(dir / (name + ".weight"), inputs().norm_weight.at(s.hidden));
    }
    std::ofstream(dir / "cases.txt") << cases.str();

    const std::string command = "/usr/bin/python3 '" QUILLMARSH_BENCH_MODULES_DIR "/torch_reference.py' '" +
                                dir.string() + "' " + std::to_string(threads) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char name[128];
        double ms = 0;
        while (std::fscanf(pipe, "%127s %lf", name, &ms) == 2) {
            times[name] = ms;
        }
        pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    return times;
}

// One graph on a CPU back end with the given threads: build() declares inputs with their values
// and returns the output; the loop times only graph computation.
void run(benchmark::State& state, const std::string& torch_case,
         const std::function<TensorValue(core::ModuleBuildContext&, std::vector<std::function<void()>>&)>& build) {
    const int threads = static_cast<int>(state.range(0));
    core::BackendPtr backend = core::init_backend({core::BackendType::cpu, 0, threads, ""});
    core::set_backend_threads(backend.get(), threads);
    const std::size_t nodes = 256;
    ggml_init_params params{.mem_size = nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    core::GgmlContextPtr ctx(ggml_init(params));
    core::ModuleBuildContext context;
    context.ggml = ctx.get();
    std::vector<std::function<void()>> uploads;
    const TensorValue out = build(context, uploads);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), nodes, false);
    ggml_build_forward_expand(graph, out.tensor);
    core::BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    for (const auto& upload : uploads) {
        upload();
    }

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_backend_graph_compute(backend.get(), graph));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
    const auto& torch = torch_times(threads);
    const auto found = torch.find(torch_case);
    if (found == torch.end()) {
        state.SetLabel("torch not available");
        return;
    }
    state.counters["torch_ms"] = found->second;
    state.counters["ratio"] = ms / found->second;
}

TensorValue input(core::ModuleBuildContext& context, std::vector<std::function<void()>>& uploads,
                  const TensorShape& shape, const std::vector<float>& values) {
    TensorValue value = core::make_tensor(context, GGML_TYPE_F32, shape);
    ggml_set_input(value.tensor);
    uploads.push_back([value, &values] { core::write_tensor_float(value, values); });
    return value;
}

void conv1d(benchmark::State& state, bool per_tap, bool bf16_round) {
    run(state, "conv1d", [&](core::ModuleBuildContext& context, std::vector<std::function<void()>>& uploads) {
        const Conv1dConfig config{.in_channels = kConv.in_channels,
                                  .out_channels = kConv.out_channels,
                                  .kernel_size = kConv.kernel,
                                  .use_bias = true,
                                  .bf16_round = bf16_round,
                                  .per_tap_lowering = per_tap};
        const TensorValue x =
            input(context, uploads, TensorShape::from_dims({kConv.batch, kConv.in_channels, kConv.frames}),
                  inputs().conv_input);
        const Conv1dWeights weights{
            input(context, uploads, TensorShape::from_dims({kConv.out_channels, kConv.in_channels, kConv.kernel}),
                  inputs().conv_weight),
            input(context, uploads, TensorShape::from_dims({kConv.out_channels}), inputs().conv_bias)};
        return Conv1dModule(config).build(context, x, weights);
    });
}

void BM_Conv1dPlain(benchmark::State& state) { conv1d(state, false, false); }
void BM_Conv1dPerTap(benchmark::State& state) { conv1d(state, true, false); }
void BM_Conv1dBf16Im2col(benchmark::State& state) { conv1d(state, false, true); }

void rms_norm(benchmark::State& state, RMSNormLowering lowering) {
    const NormShape shape = kNorms[state.range(1)];
    run(state, norm_name(shape.hidden),
        [&](core::ModuleBuildContext& context, std::vector<std::function<void()>>& uploads) {
            const TensorValue x = input(context, uploads, TensorShape::from_dims({shape.rows, shape.hidden}),
                                        inputs().norm_input.at(shape.hidden));
            const NormWeights weights{
                input(context, uploads, TensorShape::from_dims({shape.hidden}), inputs().norm_weight.at(shape.hidden)),
                true,
                {},
                false};
            return RMSNormModule({.hidden_size = shape.hidden, .eps = kEps, .use_weight = true}, lowering)
                .build(context, x, weights);
        });
}

void BM_RMSNormStandard(benchmark::State& state) { rms_norm(state, RMSNormLowering::Standard); }
void BM_RMSNormVectorized(benchmark::State& state) { rms_norm(state, RMSNormLowering::Vectorized); }

void conv_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads"})->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void norm_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "shape"});
    for (const int threads : {1, 8}) {
        for (int shape = 0; shape < static_cast<int>(std::size(kNorms)); ++shape) {
            b->Args({threads, shape});
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Conv1dPlain)->Apply(conv_args);
BENCHMARK(BM_Conv1dPerTap)->Apply(conv_args);
BENCHMARK(BM_Conv1dBf16Im2col)->Apply(conv_args);
BENCHMARK(BM_RMSNormStandard)->Apply(norm_args);
BENCHMARK(BM_RMSNormVectorized)->Apply(norm_args);

}  // namespace
}  // namespace engine::modules

BENCHMARK_MAIN();
