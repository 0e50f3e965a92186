// The Conv1d lowerings (plain im2col, per tap, BF16-rounded im2col, the CPU's direct
// convolution) and the two RMSNorm forms
// (one rms_norm node, the fixed-order vectorised reduction) at codec-like shapes with 1 and 8
// threads, each next to torch's CPU form on the same input (module_bench_harness.h). No
// thresholds yet.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/modules/module_bench_harness.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/conv/cpu_direct_conv1d.h"
#include "engine/modules/normalization/layer_norm_modules.h"

namespace engine::modules {
namespace {

using core::TensorShape;
using core::TensorValue;

// The single convolution case, held as default member values. Inputs are laid out as batch,
// channels, frames, and the weight as output channels, input channels, kernel.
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

// With the defaults above the input holds 1 * 512 * 2000 = 1,024,000 floats and the weight 512 *
// 512 * 7 = 1,835,008.
constexpr ConvShape kConv;
// The second benchmark argument indexes this array. `hidden` is also the map key in `Inputs` and
// part of the torch case name, so two entries must not share it: the later one would overwrite the
// earlier one's buffers.
constexpr NormShape kNorms[] = {{2000, 512}, {2000, 1000}};
constexpr float kEps = 1e-6f;

// The inputs of every case, made once and shared with the torch script.
struct Inputs {
    // The last argument is the seed. Input, weight and bias take different ones, so the buffers do
    // not repeat each other.
    std::vector<float> conv_input =
        bench::noise(static_cast<std::size_t>(kConv.batch * kConv.in_channels * kConv.frames), 1);
    std::vector<float> conv_weight =
        bench::noise(static_cast<std::size_t>(kConv.out_channels * kConv.in_channels * kConv.kernel), 2);
    std::vector<float> conv_bias = bench::noise(static_cast<std::size_t>(kConv.out_channels), 3);
    std::map<std::int64_t, std::vector<float>> norm_input;
    std::map<std::int64_t, std::vector<float>> norm_weight;

    Inputs() {
        for (const NormShape& s : kNorms) {
            norm_input[s.hidden] = bench::noise(static_cast<std::size_t>(s.rows * s.hidden), 4);
            norm_weight[s.hidden] = bench::noise(static_cast<std::size_t>(s.hidden), 5);
        }
    }
};

// Built on the first call and kept until the program ends. The torch cases keep pointers to these
// vectors, so they have to stay in place and unchanged.
const Inputs& inputs() {
    static const Inputs shared;
    return shared;
}

// Gives "rms_norm_512" for 512. `torch_cases` registers this name and `rms_norm` looks its time up
// by it, so both go through this function.
std::string norm_name(std::int64_t hidden) { return "rms_norm_" + std::to_string(hidden); }

// Each case is a text line of operation, name and sizes, then the name again as the lookup key,
// then file suffixes with the buffers behind them. The convolution line reads "conv1d conv1d 1 512
// 2000 512 7".
std::vector<bench::TorchCase> torch_cases() {
    std::vector<bench::TorchCase> cases;
    cases.push_back(
        {"conv1d conv1d " + std::to_string(kConv.batch) + ' ' + std::to_string(kConv.in_channels) + ' ' +
             std::to_string(kConv.frames) + ' ' + std::to_string(kConv.out_channels) + ' ' +
             std::to_string(kConv.kernel),
         "conv1d",
         {{".input", &inputs().conv_input}, {".weight", &inputs().conv_weight}, {".bias", &inputs().conv_bias}}});
    for (const NormShape& s : kNorms) {
        const std::string name = norm_name(s.hidden);
        cases.push_back(
            {"rms_norm " + name + ' ' + std::to_string(s.rows) + ' ' + std::to_string(s.hidden),
             name,
             {{".input", &inputs().norm_input.at(s.hidden)}, {".weight", &inputs().norm_weight.at(s.hidden)}}});
    }
    return cases;
}

void run(benchmark::State& state, const std::string& torch_case, const bench::GraphBuilder& build) {
    // The explicit return type matters: without it the lambda would return a copy of the map
    // instead of the cached one.
    const auto torch_times = [](int threads) -> const std::map<std::string, double>& {
        return bench::cached_torch_times(threads, torch_cases);
    };
    bench::run(state, core::BackendType::cpu, torch_times, torch_case, build);
}

using bench::input;

// With both flags false this is the plain im2col form; each flag switches on one alternative. The
// tensors and the torch case stay the same, so the rows differ by lowering alone.
void conv1d(benchmark::State& state, bool per_tap, bool bf16_round) {
    run(state, "conv1d", [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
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

void BM_Conv1dCpuDirect(benchmark::State& state) {
    // Calls the direct convolution without going through `Conv1dModule`, but on the same three
    // buffers as `conv1d`, which is why the "conv1d" torch time applies here too.
    run(state, "conv1d", [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
        const TensorValue x =
            input(context, uploads, TensorShape::from_dims({kConv.batch, kConv.in_channels, kConv.frames}),
                  inputs().conv_input);
        const TensorValue weight = input(
            context, uploads, TensorShape::from_dims({kConv.out_channels, kConv.in_channels, kConv.kernel}),
            inputs().conv_weight);
        const TensorValue bias =
            input(context, uploads, TensorShape::from_dims({kConv.out_channels}), inputs().conv_bias);
        return cpu_direct_conv1d(context, x, weight, bias, 1);
    });
}
void BM_Conv1dPerTap(benchmark::State& state) { conv1d(state, true, false); }
void BM_Conv1dBf16Im2col(benchmark::State& state) { conv1d(state, false, true); }

void rms_norm(benchmark::State& state, RMSNormLowering lowering) {
    // Argument 0 is the thread count and argument 1 the shape, in the order `norm_args` registers
    // them. A benchmark registered with `thread_args` could not use this function, since it reads
    // a second argument.
    const NormShape shape = kNorms[state.range(1)];
    run(state, norm_name(shape.hidden), [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
        const TensorValue x = input(context, uploads, TensorShape::from_dims({shape.rows, shape.hidden}),
                                    inputs().norm_input.at(shape.hidden));
        // Filled by position, so a change to the field order of `NormWeights` has to be followed
        // here. The empty braces leave the third field at its default.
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

// Registers the full product of threads and shapes: {1,0}, {1,1}, {8,0} and {8,1}. A new entry in
// `kNorms` is picked up through `std::size`.
void norm_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "shape"});
    for (const int threads : {1, 8}) {
        for (int shape = 0; shape < static_cast<int>(std::size(kNorms)); ++shape) {
            b->Args({threads, shape});
        }
    }
    // Wall time is the measure because by default the library goes by the CPU time of the calling
    // thread, which leaves out work done on other threads.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The convolutions have one shape, so they need no shape argument, unlike the norms below.
BENCHMARK(BM_Conv1dPlain)->Apply(bench::thread_args);
BENCHMARK(BM_Conv1dCpuDirect)->Apply(bench::thread_args);
BENCHMARK(BM_Conv1dPerTap)->Apply(bench::thread_args);
BENCHMARK(BM_Conv1dBf16Im2col)->Apply(bench::thread_args);
BENCHMARK(BM_RMSNormStandard)->Apply(norm_args);
BENCHMARK(BM_RMSNormVectorized)->Apply(norm_args);

}  // namespace
}  // namespace engine::modules

// Expands to `main`, so it has to stand outside the namespaces to be the program's entry point.
BENCHMARK_MAIN();
