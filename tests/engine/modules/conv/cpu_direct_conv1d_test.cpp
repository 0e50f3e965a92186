#include "engine/modules/conv/cpu_direct_conv1d.h"

#include <cmath>
#include <string>

#include "tests/engine/modules/conv/conv_test_support.h"

// The direct CPU convolutions against naive loops that sum in the order the
// kernels promise: every result must agree to the bit, for shapes that reach
// each edge of the kernels' tiling (frames not filling a vector tile, channel
// counts off the register rows and the channel blocks) and for any thread
// count.

namespace engine::modules {
namespace {

using core::TensorShape;
using core::TensorValue;
using testing::ModuleGraph;
using testing::normal_values;

struct DirectCase {
    std::string name;
    std::int64_t batch, in_channels, out_channels, kernel, dilation, frames, left_padding;
    bool bias;
};

// y[b, o, t] = bias[o] + chain over c, then k, of w[o, c, k] * x[b, c, t + k d
// - left_padding], the frames before the input being zeros
std::vector<float> naive_conv(const DirectCase& c, const std::vector<float>& x, const std::vector<float>& w,
                              const std::vector<float>& bias) {
    const std::int64_t out_frames = c.frames + c.left_padding - c.dilation * (c.kernel - 1);
    std::vector<float> y(static_cast<std::size_t>(c.batch * c.out_channels * out_frames));
    for (std::int64_t b = 0; b < c.batch; ++b) {
        for (std::int64_t o = 0; o < c.out_channels; ++o) {
            for (std::int64_t t = 0; t < out_frames; ++t) {
                float sum = 0.0f;
                for (std::int64_t i = 0; i < c.in_channels; ++i) {
                    for (std::int64_t k = 0; k < c.kernel; ++k) {
                        const std::int64_t f = t + k * c.dilation - c.left_padding;
                        const float v =
                            f < 0 ? 0.0f : x[static_cast<std::size_t>((b * c.in_channels + i) * c.frames + f)];
                        sum = std::fma(w[static_cast<std::size_t>((o * c.in_channels + i) * c.kernel + k)], v, sum);
                    }
                }
                y[static_cast<std::size_t>((b * c.out_channels + o) * out_frames + t)] =
                    c.bias ? sum + bias[static_cast<std::size_t>(o)] : sum;
            }
        }
    }
    return y;
}

TEST(CpuDirectConv1d, MatchesTheSummationOrderBitForBitOnEveryThreadCount) {
    const std::vector<DirectCase> cases = {
        {"one frame, one channel", 1, 1, 1, 1, 1, 1, 0, false},
        {"frames short of a vector tile", 1, 5, 7, 3, 1, 20, 0, true},
        {"rows off the register rows, long tail", 1, 13, 13, 7, 3, 211, 0, true},
        {"channel blocks and dilation", 1, 70, 12, 7, 9, 150, 0, true},
        {"pointwise, wide", 1, 130, 50, 1, 1, 300, 0, false},
        {"batch of two", 2, 9, 8, 5, 2, 77, 0, true},
        {"causal padding over several tiles", 1, 70, 7, 7, 9, 300, 54, true},
        {"padding longer than the input", 2, 3, 4, 5, 3, 4, 12, false},
        {"padding of one tile, the widest reach", 1, 4, 2, 9, 8, 100, 64, true},
    };
    for (const DirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = normal_values(static_cast<std::size_t>(c.batch * c.in_channels * c.frames), 11);
        const std::vector<float> w =
            normal_values(static_cast<std::size_t>(c.out_channels * c.in_channels * c.kernel), 12);
        const std::vector<float> bias = normal_values(static_cast<std::size_t>(c.out_channels), 13);
        const std::vector<float> expected = naive_conv(c, x, w, bias);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            ModuleGraph graph;
            core::set_backend_threads(graph.backend(), threads);
            const TensorValue input = graph.input(TensorShape::from_dims({c.batch, c.in_channels, c.frames}), x);
            const TensorValue weight =
                graph.input(TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel}), w);
            std::optional<TensorValue> b;
            if (c.bias) {
                b = graph.input(TensorShape::from_dims({c.out_channels}), bias);
            }
            const TensorValue y = cpu_direct_conv1d(graph.context(), input, weight, b, c.dilation, c.left_padding);
            EXPECT_EQ(y.shape, TensorShape::from_dims(
                                   {c.batch, c.out_channels, c.frames + c.left_padding - c.dilation * (c.kernel - 1)}));
            const std::vector<float> got = graph.compute(y);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], expected[i]) << "element " << i;
            }
        }
    }
}

struct TransposeCase {
    std::string name;
    std::int64_t in_channels, out_channels, kernel, stride, frames, out_frames;
    bool bias;
};

// y[o, u] = bias[o] + sum, over input frames t reaching u in increasing order,
// of the chain over c of w[c, o, u - t s] * x[c, t]
std::vector<float> naive_transpose(const TransposeCase& c, const std::vector<float>& x, const std::vector<float>& w,
                                   const std::vector<float>& bias) {
    std::vector<float> y(static_cast<std::size_t>(c.out_channels * c.out_frames));
    for (std::int64_t o = 0; o < c.out_channels; ++o) {
        for (std::int64_t u = 0; u < c.out_frames; ++u) {
            float sum = 0.0f;
            for (std::int64_t t = 0; t < c.frames; ++t) {
                const std::int64_t k = u - t * c.stride;
                if (k < 0 || k >= c.kernel) {
                    continue;
                }
                float dot = 0.0f;
                for (std::int64_t i = 0; i < c.in_channels; ++i) {
                    dot = std::fma(w[static_cast<std::size_t>((i * c.out_channels + o) * c.kernel + k)],
                                   x[static_cast<std::size_t>(i * c.frames + t)], dot);
                }
                sum = sum + dot;
            }
            y[static_cast<std::size_t>(o * c.out_frames + u)] = c.bias ? sum + bias[static_cast<std::size_t>(o)] : sum;
        }
    }
    return y;
}

TEST(CpuDirectConvTranspose1d, MatchesTheSummationOrderBitForBitOnEveryThreadCount) {
    const std::vector<TransposeCase> cases = {
        {"overlapping taps, whole result", 10, 7, 16, 8, 21, 20 * 8 + 16, true},
        {"overlapping taps, overlap dropped", 70, 5, 10, 5, 150, 150 * 5, true},
        {"three taps per output", 6, 3, 9, 3, 40, 39 * 3 + 9, false},
        {"no overlap", 4, 9, 2, 2, 130, 260, true},
        {"kernel shorter than the stride leaves gaps", 3, 2, 3, 4, 9, 8 * 4 + 3, true},
        {"first frames only", 12, 4, 6, 3, 50, 17, false},
        {"one input frame", 2, 1, 7, 3, 1, 7, true},
        {"the largest kernel over many rows", 9, 50, 64, 32, 5, 4 * 32 + 64, true},
        {"frames over several work items", 5, 13, 2, 2, 700, 1400, false},
    };
    for (const TransposeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = normal_values(static_cast<std::size_t>(c.in_channels * c.frames), 21);
        const std::vector<float> w =
            normal_values(static_cast<std::size_t>(c.in_channels * c.out_channels * c.kernel), 22);
        const std::vector<float> bias = normal_values(static_cast<std::size_t>(c.out_channels), 23);
        const std::vector<float> expected = naive_transpose(c, x, w, bias);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            ModuleGraph graph;
            core::set_backend_threads(graph.backend(), threads);
            const TensorValue input = graph.input(TensorShape::from_dims({1, c.in_channels, c.frames}), x);
            const TensorValue weight =
                graph.input(TensorShape::from_dims({c.in_channels, c.out_channels, c.kernel}), w);
            std::optional<TensorValue> b;
            if (c.bias) {
                b = graph.input(TensorShape::from_dims({c.out_channels}), bias);
            }
            const TensorValue y =
                cpu_direct_conv_transpose1d(graph.context(), input, weight, b, c.stride, c.out_frames);
            const std::vector<float> got = graph.compute(y);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], expected[i]) << "element " << i;
            }
        }
    }
}

TEST(CpuDirectConv1d, RefusesWhatTheKernelsCannotCompute) {
    struct Refusal {
        std::string name;
        core::BackendType backend;
        ggml_type weight_type;
        std::int64_t frames, dilation, left_padding;
    };
    const std::vector<Refusal> refusals = {
        {"Metal back end", core::BackendType::metal, GGML_TYPE_F32, 10, 1, 0},
        {"F16 weight", core::BackendType::cpu, GGML_TYPE_F16, 10, 1, 0},
        {"fewer frames than the kernel spans", core::BackendType::cpu, GGML_TYPE_F32, 2, 1, 0},
        {"padding for a reach beyond the widest", core::BackendType::cpu, GGML_TYPE_F32, 100, 33, 66},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        ModuleGraph graph(r.backend);
        const TensorValue input = graph.input(TensorShape::from_dims({1, 2, r.frames}), normal_values(2 * r.frames, 1));
        const TensorValue weight = graph.input(TensorShape::from_dims({3, 2, 3}), normal_values(18, 2), r.weight_type);
        EXPECT_THROW(
            {
                try {
                    cpu_direct_conv1d(graph.context(), input, weight, std::nullopt, r.dilation, r.left_padding);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(),
                                 "cpu_direct_conv1d requires the CPU back end, an F32 weight, a "
                                 "supported padding and frames for the kernel");
                    throw;
                }
            },
            std::runtime_error);
    }
}

}  // namespace
}  // namespace engine::modules
