// ConvTranspose1d on the CPU's generic path (ggml's transposed convolution per item, unpadded
// and cropped) against the column path built for Vulkan (one product and an overlap-add per
// item) computed on the CPU, at vocoder and codec upsampling shapes; Conv2d channel-first
// (im2col), channel-last through transposes and channel-last by the channel-last im2col product,
// at a speech-enhancement shape. 1 and 8 threads, each next to torch's CPU form on the same input
// (module_bench_harness.h). No thresholds yet.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/modules/module_bench_harness.h"
#include "engine/modules/conv/conv2d_module.h"
#include "engine/modules/conv/conv_transpose1d_modules.h"
#include "engine/modules/conv/cpu_direct_conv1d.h"

namespace engine::modules {
namespace {

using core::BackendType;
using core::TensorShape;
using core::TensorValue;

// One transposed convolution case. `name` is the key into `data()` and the name of the torch case
// as well, so it must be unique and free of spaces, which separate the fields of the case line.
struct UpsampleShape {
    const char* name;
    std::int64_t in_channels;
    std::int64_t frames;
    std::int64_t out_channels;
    std::int64_t kernel;
    std::int32_t stride;
    // Both shapes use (kernel - stride) / 2, which makes the output exactly stride times the
    // input. For the first: (200 - 1) * 8 + 16 - 2 * 4 = 1600 = 200 * 8.
    std::int32_t padding;
};

// A vocoder's first upsampling by 8 and a codec decoder's upsampling by 4.
constexpr UpsampleShape kUpsamples[] = {{"vocoder_up8", 512, 200, 256, 16, 8, 4},
                                        {"codec_up4", 256, 400, 128, 8, 4, 2}};

// The Conv2d case, with as many output as input channels. Kernel 3 with padding 1 keeps the
// plane's size: 100 + 2 * 1 - 3 + 1 = 100 rows, and likewise 128 columns.
struct PlaneShape {
    std::int64_t channels = 64;
    std::int64_t height = 100;  // frames
    std::int64_t width = 128;   // frequency bins
    std::int64_t kernel = 3;
    std::int32_t padding = 1;
};

constexpr PlaneShape kPlane;

// Host buffers of one case. `input_channel_last` holds the same values as `input` in another order
// and is filled for the Conv2d case alone; the upsampling cases leave it empty.
struct CaseData {
    std::vector<float> input;
    std::vector<float> weight;
    std::vector<float> bias;
    std::vector<float> input_channel_last;
};

// The inputs of every case, made once and shared with the torch script.
const std::map<std::string, CaseData>& data() {
    // The lambda runs once, on the first call, and the map is constant from then on. Benchmarks
    // and torch cases can therefore hold references and pointers into it.
    static const std::map<std::string, CaseData> shared = [] {
        std::map<std::string, CaseData> cases;
        // Counts on through the cases, three seeds each: 1 to 3, 4 to 6, then 7 to 9 for the
        // plane. Braced lists are evaluated left to right, so the order is fixed, but inserting or
        // reordering a shape changes the noise of those after it.
        unsigned seed = 1;
        for (const UpsampleShape& s : kUpsamples) {
            cases[s.name] = {bench::noise(static_cast<std::size_t>(s.in_channels * s.frames), seed++),
                             bench::noise(static_cast<std::size_t>(s.in_channels * s.out_channels * s.kernel), seed++),
                             bench::noise(static_cast<std::size_t>(s.out_channels), seed++),
                             {}};
        }
        const PlaneShape& p = kPlane;
        CaseData plane{bench::noise(static_cast<std::size_t>(p.channels * p.height * p.width), seed++),
                       bench::noise(static_cast<std::size_t>(p.channels * p.channels * p.kernel * p.kernel), seed++),
                       bench::noise(static_cast<std::size_t>(p.channels), seed++),
                       {}};
        // The loops below write by index, so the buffer needs its full size first.
        plane.input_channel_last.resize(plane.input.size());
        // Moves channel c at position i from c * 12800 + i to i * 64 + c. For c = 2 and i = 5 that
        // is from 25605 to 322. Rows and columns are handled as one run of 100 * 128 positions
        // because their order does not change.
        for (std::int64_t c = 0; c < p.channels; ++c) {
            for (std::int64_t i = 0; i < p.height * p.width; ++i) {
                plane.input_channel_last[static_cast<std::size_t>(i * p.channels + c)] =
                    plane.input[static_cast<std::size_t>(c * p.height * p.width + i)];
            }
        }
        cases["conv2d"] = std::move(plane);
        return cases;
    }();
    return shared;
}

std::vector<bench::TorchCase> torch_cases() {
    std::vector<bench::TorchCase> cases;
    // Hands out pointers, not copies, so it may be given only cases that live in `data()`. The
    // channel-last copy is left out: the torch script gets the channel-first input for each Conv2d
    // row.
    const auto files = [](const CaseData& d) {
        return std::vector<std::pair<std::string, const std::vector<float>*>>{
            {".input", &d.input}, {".weight", &d.weight}, {".bias", &d.bias}};
    };
    for (const UpsampleShape& s : kUpsamples) {
        // The first shape gives "conv_transpose1d vocoder_up8 1 512 200 256 16 8 4". The literal 1
        // is the batch and has to agree with the leading 1 of the input tensor in
        // `conv_transpose1d`.
        cases.push_back({"conv_transpose1d " + std::string(s.name) + " 1 " + std::to_string(s.in_channels) + ' ' +
                             std::to_string(s.frames) + ' ' + std::to_string(s.out_channels) + ' ' +
                             std::to_string(s.kernel) + ' ' + std::to_string(s.stride) + ' ' +
                             std::to_string(s.padding),
                         s.name, files(data().at(s.name))});
    }
    const PlaneShape& p = kPlane;
    // Gives "conv2d conv2d 1 64 100 128 64 3 3 1 1". The channel count appears as input and
    // output, and the square kernel and its padding are written once for height and once for
    // width.
    cases.push_back({"conv2d conv2d 1 " + std::to_string(p.channels) + ' ' + std::to_string(p.height) + ' ' +
                         std::to_string(p.width) + ' ' + std::to_string(p.channels) + ' ' + std::to_string(p.kernel) +
                         ' ' + std::to_string(p.kernel) + ' ' + std::to_string(p.padding) + ' ' +
                         std::to_string(p.padding),
                     "conv2d", files(data().at("conv2d"))});
    return cases;
}

// `torch_cases` is passed as a function, not called here, so the list is not built on each lookup.
const std::map<std::string, double>& torch_times(int threads) {
    return bench::cached_torch_times(threads, torch_cases);
}

// state.range(1) picks the shape; the Vulkan build takes the column path.
void conv_transpose1d(benchmark::State& state, BackendType backend) {
    // Both references point at data with static lifetime, so the lambda below can capture them by
    // reference.
    const UpsampleShape& s = kUpsamples[state.range(1)];
    const CaseData& d = data().at(s.name);
    // The backend decides which form the module builds, while the torch anchor is the same CPU
    // time for both, so the two rows can be compared directly.
    bench::run(state, backend, torch_times, s.name, [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
        const TensorValue x =
            bench::input(context, uploads, TensorShape::from_dims({1, s.in_channels, s.frames}), d.input);
        ConvTranspose1dWeights weights;
        // A transposed convolution's weight puts the input channels first, the reverse of the
        // order an ordinary convolution uses. Swapping the two would keep the element count and so
        // be easy to miss.
        weights.weight =
            bench::input(context, uploads, TensorShape::from_dims({s.in_channels, s.out_channels, s.kernel}), d.weight);
        weights.bias = bench::input(context, uploads, TensorShape::from_dims({s.out_channels}), d.bias);
        return ConvTranspose1dModule({.in_channels = s.in_channels,
                                      .out_channels = s.out_channels,
                                      .kernel_size = s.kernel,
                                      .stride = s.stride,
                                      .padding = s.padding,
                                      .dilation = 1,
                                      .use_bias = true})
            .build(context, x, weights);
    });
}

void BM_ConvTranspose1dGenericCpu(benchmark::State& state) { conv_transpose1d(state, BackendType::cpu); }

// The CPU's direct transposed convolution computes the whole unpadded result: the same products
// as the padded one of the anchor, a few frames more.
void BM_ConvTranspose1dCpuDirect(benchmark::State& state) {
    const UpsampleShape& s = kUpsamples[state.range(1)];
    const CaseData& d = data().at(s.name);
    bench::run(state, BackendType::cpu, torch_times, s.name,
               [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
                   const TensorValue x =
                       bench::input(context, uploads, TensorShape::from_dims({1, s.in_channels, s.frames}), d.input);
                   const TensorValue weight = bench::input(
                       context, uploads, TensorShape::from_dims({s.in_channels, s.out_channels, s.kernel}), d.weight);
                   const TensorValue bias =
                       bench::input(context, uploads, TensorShape::from_dims({s.out_channels}), d.bias);
                   // The last argument is the full output length: (200 - 1) * 8 + 16 = 1608 frames
                   // for the first shape and (400 - 1) * 4 + 8 = 1604 for the second. The padded
                   // forms give 1600, so the surplus is twice the padding.
                   return cpu_direct_conv_transpose1d(context, x, weight, bias, s.stride,
                                                      (s.frames - 1) * s.stride + s.kernel);
               });
}
void BM_ConvTranspose1dCol2imVulkanBuilt(benchmark::State& state) { conv_transpose1d(state, BackendType::vulkan); }

// layout ChannelFirst, or ChannelLast with cpu_lowering 0 (transposes) or 1 (channel-last product).
void conv2d(benchmark::State& state, Conv2dLayout layout, std::int32_t cpu_lowering) {
    const PlaneShape& p = kPlane;
    const CaseData& d = data().at("conv2d");
    bench::run(state, BackendType::cpu, torch_times, "conv2d",
               [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
                   // Picks the shape and the buffer together. Both layouts hold 64 * 100 * 128 =
                   // 819,200 floats, so a shape paired with the wrong buffer would not show up in
                   // the element count.
                   const bool last = layout == Conv2dLayout::ChannelLast;
                   const TensorValue x =
                       last ? bench::input(context, uploads, TensorShape::from_dims({1, p.height, p.width, p.channels}),
                                           d.input_channel_last)
                            : bench::input(context, uploads, TensorShape::from_dims({1, p.channels, p.height, p.width}),
                                           d.input);
                   // The weight keeps the order output channels, input channels, height, width in
                   // both layouts; only the input is rearranged.
                   const Conv2dWeights weights{
                       bench::input(context, uploads,
                                    TensorShape::from_dims({p.channels, p.channels, p.kernel, p.kernel}), d.weight),
                       bench::input(context, uploads, TensorShape::from_dims({p.channels}), d.bias)};
                   const Conv2dConfig config{.in_channels = p.channels,
                                             .out_channels = p.channels,
                                             .kernel_h = p.kernel,
                                             .kernel_w = p.kernel,
                                             .padding_h = p.padding,
                                             .padding_w = p.padding,
                                             .use_bias = true,
                                             .cpu_lowering = cpu_lowering};
                   // The layout goes to `build` and not into the config, so it has to match the
                   // shape chosen for `x` above.
                   return Conv2dModule(config).build(context, x, weights, layout);
               });
}

void BM_Conv2dChannelFirst(benchmark::State& state) { conv2d(state, Conv2dLayout::ChannelFirst, 0); }
void BM_Conv2dChannelLastTransposed(benchmark::State& state) { conv2d(state, Conv2dLayout::ChannelLast, 0); }
void BM_Conv2dChannelLastIm2col(benchmark::State& state) { conv2d(state, Conv2dLayout::ChannelLast, 1); }

// Argument 0 is the thread count and argument 1 an index into `kUpsamples`, which the transposed
// convolution benchmarks read as `state.range(1)`. Two thread counts and two shapes give four runs
// per benchmark.
void upsample_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "shape"});
    for (const int threads : {1, 8}) {
        for (int shape = 0; shape < static_cast<int>(std::size(kUpsamples)); ++shape) {
            b->Args({threads, shape});
        }
    }
    // Wall time, since the calling thread's CPU time would not include the work of other threads.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ConvTranspose1dGenericCpu)->Apply(upsample_args);
BENCHMARK(BM_ConvTranspose1dCpuDirect)->Apply(upsample_args);
BENCHMARK(BM_ConvTranspose1dCol2imVulkanBuilt)->Apply(upsample_args);
// Conv2d has a single plane shape and reads no second argument, so the plain thread list is
// enough.
BENCHMARK(BM_Conv2dChannelFirst)->Apply(bench::thread_args);
BENCHMARK(BM_Conv2dChannelLastTransposed)->Apply(bench::thread_args);
BENCHMARK(BM_Conv2dChannelLastIm2col)->Apply(bench::thread_args);

}  // namespace
}  // namespace engine::modules

// Defines `main`, hence its place outside both namespaces.
BENCHMARK_MAIN();
