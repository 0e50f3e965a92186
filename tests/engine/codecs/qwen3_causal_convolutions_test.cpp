/*
 * Compares the decoder's convolution builders with reference loops and checks the rules of the
 * state that carries them from one run to the next. For each case a test computes the expected
 * block once, then has run_piece build and compute a graph over the whole input without state, and
 * after that two graphs over consecutive pieces sharing one Qwen3SpeechDecoderStreamState. That
 * state is all that passes between the two pieces, so they must run in frame order. Smaller tests
 * cover the snake activation, the errors thrown while a graph is being built, and the cache
 * layout, which may not change once memory is allocated.
 */
#include "engine/codecs/qwen3_causal_convolutions.h"

#include <cmath>

#include "tests/engine/modules/module_test_support.h"

// The causal convolutions against naive loops written here: whole decoding (zero history) and
// streaming, where a chain of runs through one stream state equals one run over all frames.

namespace engine::codecs::qwen3 {
namespace {

using core::TensorShape;
using modules::testing::expect_close;
using modules::testing::expect_error;
using modules::testing::ModuleGraph;
using modules::testing::normal_values;

constexpr unsigned long kStateBytes = 1ul << 20;

// y[o][t] = b[o] + sum over i, k of w[o][i][k] x[i][t + k d - P], zeros before the first frame.
std::vector<float> naive_causal_conv(const std::vector<float>& x, std::int64_t channels, std::int64_t frames,
                                     const std::vector<float>& w, const std::vector<float>& b, std::int64_t out,
                                     std::int64_t kernel, std::int64_t dilation) {
    // The padding goes entirely on the left, so the last tap reads frame t itself and no tap reads
    // a later one. Kernel 7 with dilation 9 gives 9 * 6 = 54 frames.
    const std::int64_t padding = dilation * (kernel - 1);
    std::vector<float> y(static_cast<std::size_t>(out * frames));
    for (std::int64_t o = 0; o < out; ++o) {
        for (std::int64_t t = 0; t < frames; ++t) {
            // Summing in double keeps the rounding of the reference well below the 1e-5 tolerance
            // used in the comparisons.
            double sum = b[static_cast<std::size_t>(o)];
            for (std::int64_t i = 0; i < channels; ++i) {
                for (std::int64_t k = 0; k < kernel; ++k) {
                    // With kernel 7, dilation 9 and t = 4 the taps read frames -50, -41, -32, -23,
                    // -14, -5 and 4; only the last one exists, the others count as zero.
                    const std::int64_t source = t + k * dilation - padding;
                    if (source >= 0) {
                        // Weights are laid out as [out, channels, kernel] and the input as
                        // [channels, frames], the same order in which the test hands them to the
                        // graph.
                        sum += static_cast<double>(w[static_cast<std::size_t>((o * channels + i) * kernel + k)]) *
                               x[static_cast<std::size_t>(i * frames + source)];
                    }
                }
            }
            y[static_cast<std::size_t>(o * frames + t)] = static_cast<float>(sum);
        }
    }
    return y;
}

// The first frames * stride frames of the full transposed convolution.
std::vector<float> naive_causal_conv_transpose(const std::vector<float>& x, std::int64_t channels, std::int64_t frames,
                                               const std::vector<float>& w, const std::vector<float>& b,
                                               std::int64_t out, std::int64_t kernel, std::int64_t stride) {
    // The full output would have (frames - 1) * stride + kernel frames. For 3 frames, kernel 16
    // and stride 8 that is 32, of which the first 24 are kept.
    const std::int64_t kept = frames * stride;
    std::vector<double> y(static_cast<std::size_t>(out * kept));
    for (std::int64_t o = 0; o < out; ++o) {
        for (std::int64_t t = 0; t < kept; ++t) {
            // The bias is added once per output frame, before the contributions. Adding it per
            // input frame would count it twice wherever two kernels overlap, which is also the
            // trap when overlapping tails are carried between streaming runs.
            y[static_cast<std::size_t>(o * kept + t)] = b[static_cast<std::size_t>(o)];
        }
        for (std::int64_t i = 0; i < channels; ++i) {
            for (std::int64_t t = 0; t < frames; ++t) {
                for (std::int64_t k = 0; k < kernel; ++k) {
                    const std::int64_t target = t * stride + k;
                    // Whatever falls past the kept frames is the tail of the last inputs; it is
                    // dropped, not wrapped.
                    if (target < kept) {
                        // Here the weights are [channels, out, kernel], with the first two axes
                        // swapped compared with the plain convolution.
                        y[static_cast<std::size_t>(o * kept + target)] +=
                            static_cast<double>(x[static_cast<std::size_t>(i * frames + t)]) *
                            w[static_cast<std::size_t>((i * out + o) * kernel + k)];
                    }
                }
            }
        }
    }
    return {y.begin(), y.end()};
}

// Frames [first, first + count) of a [channels, frames] block.
std::vector<float> frames_of(const std::vector<float>& x, std::int64_t channels, std::int64_t frames,
                             std::int64_t first, std::int64_t count) {
    std::vector<float> part;
    for (std::int64_t c = 0; c < channels; ++c) {
        // Channels are stored one after another, so a range of frames is not contiguous across
        // them. With 10 frames per channel, frames 4 to 9 of channel 1 are elements 14 to 19.
        const auto row = x.begin() + c * frames;
        part.insert(part.end(), row + first, row + first + count);
    }
    return part;
}

// Runs one build (with or without a stream record) on its own graph and, when streaming, writes
// the state updates back as the decoder graph does.
template <typename Build>
std::vector<float> run_piece(Qwen3SpeechDecoderStreamState* state, Build&& build) {
    // A new graph for each piece means that nothing but the stream state can carry history over.
    ModuleGraph graph;
    DecoderStreamGraphState stream{state, {}};
    // The build has to come first: it asks the state for its caches and fills stream.updates, and
    // allocation below depends on both.
    const core::TensorValue output = build(graph, state ? &stream : nullptr);
    std::vector<core::TensorValue> outputs{output};
    if (state != nullptr) {
        // Runs once per state, after the first piece has fixed which caches exist. The second
        // piece finds the memory allocated and must not replace it, since it holds the history. A
        // layer without history records no update, so its state is never allocated.
        if (!state->allocated() && !stream.updates.empty()) {
            state->allocate(graph.backend());
        }
        for (const auto& [cache, next] : stream.updates) {
            // The convolution output does not depend on these copies, so they have to be listed as
            // outputs to be computed at all. ggml keeps the innermost dimension in ne[0], hence
            // the reversed order in the shape.
            outputs.push_back(core::wrap_tensor(ggml_cpy(graph.context().ggml, next, cache),
                                                TensorShape::from_dims({cache->ne[2], cache->ne[1], cache->ne[0]}),
                                                GGML_TYPE_F32));
        }
    }
    // The convolution output was put into the list first; the cache copies after it are computed
    // only for their effect on the state.
    return graph.compute_all(outputs).front();
}

struct ConvCase {
    const char* name;
    std::int64_t kernel;
    std::int64_t dilation;
    std::int64_t first_frames;  // streaming: the first run, then the rest
    std::int64_t frames;
};

TEST(Qwen3CausalConv1d, WholeAndStreamingMatchNaiveLoops) {
    const std::int64_t channels = 2;
    const std::int64_t out = 3;
    // In the first case the 54 frames of history exceed the 10 input frames, so the second run
    // reads both frames of the first run and zeros from before the stream. Kernel 1 is the other
    // extreme, with no history to carry.
    const std::vector<ConvCase> cases = {
        {"kernel 7 dilation 9: 54 frames of history", 7, 9, 4, 10},
        {"kernel 1: no history", 1, 1, 2, 5},
        {"kernel 3 stride 1 over 5 frames", 3, 1, 2, 5},
    };
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = normal_values(static_cast<std::size_t>(channels * c.frames), 1);
        const std::vector<float> w = normal_values(static_cast<std::size_t>(out * channels * c.kernel), 2);
        const std::vector<float> b = normal_values(static_cast<std::size_t>(out), 3);
        const std::vector<float> expected = naive_causal_conv(x, channels, c.frames, w, b, out, c.kernel, c.dilation);
        Conv1dWeights record{
            .has_bias = true, .in_channels = channels, .out_channels = out, .kernel = c.kernel, .dilation = c.dilation};

        const auto conv = [&](std::int64_t first, std::int64_t count) {
            // first and count are captured by value because this lambda outlives the call that
            // received them. The rest are locals of the loop body and may be captured by
            // reference.
            return [&, first, count](ModuleGraph& graph, DecoderStreamGraphState* stream) {
                core::ConstantTensorCache constants(graph.backend(), 1, "test", 1 << 20);
                record.weight = graph.input(TensorShape::from_dims({out, channels, c.kernel}), w);
                record.bias = graph.input(TensorShape::from_dims({out}), b);
                const core::TensorValue input = graph.input(TensorShape::from_dims({1, channels, count}),
                                                            frames_of(x, channels, c.frames, first, count));
                const core::TensorValue y = causal_conv1d(graph.context(), input, record, constants, stream);
                // A causal convolution with stride 1 gives one output frame for each input frame,
                // also for a short piece.
                EXPECT_EQ(y.shape, TensorShape::from_dims({1, out, count}));
                if (stream != nullptr) {
                    // One cache update per convolution that looks back; kernel 1 reads only the
                    // current frame and must not record one.
                    EXPECT_EQ(stream->updates.size(), c.kernel > 1 ? 1u : 0u);
                }
                return y;
            };
        };
        expect_close(run_piece(nullptr, conv(0, c.frames)), expected, 1e-5, 1e-5);

        Qwen3SpeechDecoderStreamState state(kStateBytes);
        std::vector<float> streamed = run_piece(&state, conv(0, c.first_frames));
        // These frames are right only if the first run left its last inputs in the state; with
        // empty history the first outputs of this piece would differ from the whole run.
        const std::vector<float> rest = run_piece(&state, conv(c.first_frames, c.frames - c.first_frames));
        expect_close(streamed, frames_of(expected, out, c.frames, 0, c.first_frames), 1e-5, 1e-5);
        expect_close(rest, frames_of(expected, out, c.frames, c.first_frames, c.frames - c.first_frames), 1e-5, 1e-5);
    }
}

TEST(Qwen3CausalConvTranspose1d, WholeAndOverlapAddStreamingMatchNaiveLoops) {
    const std::int64_t channels = 2;
    const std::int64_t out = 3;
    struct Case {
        const char* name;
        std::int64_t kernel;
        std::int64_t stride;
        std::int64_t first_frames;
        std::int64_t frames;
        // The number of cache updates expected: one if the kernel is longer than the stride, so
        // that a tail reaches into the next run, and none if they are equal.
        std::size_t caches;
    };
    // The last case is the hard one for overlap-add: one input frame yields 4 output frames but
    // leaves a tail of 16 - 4 = 12, longer than what the first run puts out.
    const std::vector<Case> cases = {
        {"kernel 16 stride 8, one frame first", 16, 8, 1, 3, 1},
        {"kernel 2 stride 2: no overlap", 2, 2, 1, 3, 0},
        {"kernel 16 stride 4: tail longer than a run", 16, 4, 1, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = normal_values(static_cast<std::size_t>(channels * c.frames), 4);
        const std::vector<float> w = normal_values(static_cast<std::size_t>(channels * out * c.kernel), 5);
        const std::vector<float> b = normal_values(static_cast<std::size_t>(out), 6);
        const std::vector<float> expected =
            naive_causal_conv_transpose(x, channels, c.frames, w, b, out, c.kernel, c.stride);
        ConvTranspose1dWeights record{
            .has_bias = true, .in_channels = channels, .out_channels = out, .kernel = c.kernel, .stride = c.stride};
        const auto conv = [&](std::int64_t first, std::int64_t count) {
            return [&, first, count](ModuleGraph& graph, DecoderStreamGraphState* stream) {
                core::ConstantTensorCache constants(graph.backend(), 1, "test", 1 << 20);
                record.weight = graph.input(TensorShape::from_dims({channels, out, c.kernel}), w);
                record.bias = graph.input(TensorShape::from_dims({out}), b);
                const core::TensorValue input = graph.input(TensorShape::from_dims({1, channels, count}),
                                                            frames_of(x, channels, c.frames, first, count));
                const core::TensorValue y = causal_conv_transpose1d(graph.context(), input, record, constants, stream);
                EXPECT_EQ(y.shape, TensorShape::from_dims({1, out, count * c.stride}));
                if (stream != nullptr) {
                    EXPECT_EQ(stream->updates.size(), c.caches);
                }
                return y;
            };
        };
        expect_close(run_piece(nullptr, conv(0, c.frames)), expected, 1e-5, 1e-5);

        Qwen3SpeechDecoderStreamState state(kStateBytes);
        // Positions are counted in output frames here. In the first case 3 input frames give 24 in
        // total and the first run ends at 8.
        const std::int64_t total = c.frames * c.stride;
        const std::int64_t split = c.first_frames * c.stride;
        expect_close(run_piece(&state, conv(0, c.first_frames)), frames_of(expected, out, total, 0, split), 1e-5, 1e-5);
        expect_close(run_piece(&state, conv(c.first_frames, c.frames - c.first_frames)),
                     frames_of(expected, out, total, split, total - split), 1e-5, 1e-5);
    }
}

TEST(Qwen3SnakeBeta, ZeroParametersGiveXPlusSinSquared) {
    ModuleGraph graph;
    core::ConstantTensorCache constants(graph.backend(), 1, "test", 1 << 20);
    const std::vector<float> x = {-2.0f, -0.5f, 0.0f, 0.25f, 1.0f, 3.0f};
    const core::TensorValue input = graph.input(TensorShape::from_dims({1, 2, 3}), x);
    // The constants created while building are collected between begin_graph and finish_graph and
    // have to be uploaded before the compute call, which reads them.
    constants.begin_graph();
    const core::TensorValue y = snake_beta(graph.context(), input, constants, {0.0f, 0.0f}, {0.0f, 0.0f});
    constants.finish_graph();
    constants.ensure_uploaded();
    std::vector<float> expected;
    for (float v : x) {
        // Zero parameters act as factors of one, leaving x + sin(x)^2. The small term guards a
        // division, and in float 1 + 0.000000001 rounds to exactly 1, so it does not change the
        // expected values.
        expected.push_back(v + std::sin(v) * std::sin(v) * (1.0f / (1.0f + 0.000000001f)));
    }
    expect_close(graph.compute(y), expected, 1e-6, 1e-6);
}

TEST(Qwen3CausalConvolutions, RefusalsWhileBuilding) {
    ModuleGraph graph;
    core::ConstantTensorCache constants(graph.backend(), 1, "test", 1 << 20);
    const core::TensorValue x = graph.input(TensorShape::from_dims({1, 2, 4}), std::vector<float>(8));
    // Q8_0 stores values in blocks of 32, so the innermost dimension, the kernel, is 32 to make
    // the tensor valid and leave its type as the reason for the refusal.
    Conv1dWeights quantised{
        .weight = core::make_tensor(graph.context(), GGML_TYPE_Q8_0, TensorShape::from_dims({2, 2, 32})),
        .in_channels = 2,
        .out_channels = 2,
        .kernel = 32};
    expect_error([&] { causal_conv1d(graph.context(), x, quantised, constants, nullptr); },
                 "Qwen3 speech decoder depthwise conv does not support weight type: q8_0");
    // Two groups over two channels leave one input channel per group, hence the 1 in the weight
    // shape. The weight type is supported, so the check for the bias is reached.
    Conv1dWeights depthwise{.weight = graph.input(TensorShape::from_dims({2, 1, 3}), std::vector<float>(6)),
                            .in_channels = 2,
                            .out_channels = 2,
                            .kernel = 3,
                            .groups = 2};
    expect_error([&] { causal_conv1d(graph.context(), x, depthwise, constants, nullptr); },
                 "Qwen3 speech decoder depthwise conv requires bias");

    Qwen3SpeechDecoderStreamState state(kStateBytes);
    DecoderStreamGraphState stream{&state, {}};
    // With kernel 2 and stride 3 there would be an output frame between neighbouring inputs that
    // no kernel reaches. The record has no bias either, so the message also shows that the kernel
    // is checked before the bias.
    ConvTranspose1dWeights short_kernel{.weight = graph.input(TensorShape::from_dims({2, 2, 2}), std::vector<float>(8)),
                                        .in_channels = 2,
                                        .out_channels = 2,
                                        .kernel = 2,
                                        .stride = 3};
    expect_error([&] { causal_conv_transpose1d(graph.context(), x, short_kernel, constants, &stream); },
                 "Qwen3 stateful transposed convolution requires kernel >= stride");
    // Kernel 4 is at least stride 2, so this record passes the check above and fails on the
    // missing bias.
    ConvTranspose1dWeights no_bias{.weight = graph.input(TensorShape::from_dims({2, 2, 4}), std::vector<float>(16)),
                                   .in_channels = 2,
                                   .out_channels = 2,
                                   .kernel = 4,
                                   .stride = 2};
    expect_error([&] { causal_conv_transpose1d(graph.context(), x, no_bias, constants, &stream); },
                 "Qwen3 transposed convolution requires bias");
}

TEST(Qwen3SpeechDecoderStreamState, LayoutIsFixedOnceAllocated) {
    ModuleGraph graph;
    Qwen3SpeechDecoderStreamState state(kStateBytes);
    // Only the address of this variable matters: it identifies the place in the decoder that owns
    // a cache.
    const int site = 0;
    const TensorShape shape = TensorShape::from_dims({1, 2, 3});
    const core::TensorValue first = state.tensor(&site, 0, shape);
    // Asking again with the same site, index and shape returns the tensor already made, which is
    // how a later graph finds its history.
    EXPECT_EQ(state.tensor(&site, 0, shape).tensor, first.tensor);
    expect_error(
        [&] {
            state.tensor(&site, 0, TensorShape::from_dims({1, 2, 4}));
        },
        "Qwen3 decoder stream cache shape changed");
    // This site has only index 0, so index 2 would leave a gap and is refused even before
    // allocation.
    expect_error([&] { state.tensor(&site, 2, shape); }, "Qwen3 decoder stream cache layout changed");
    state.allocate(graph.backend());
    // Moves the position off zero, so that the zero after the reset means something.
    state.advance(3);
    // Equal in value to site but at another address, so it counts as a new place, and new caches
    // are refused once the state is allocated.
    const int other = 0;
    expect_error([&] { state.tensor(&other, 0, shape); }, "Qwen3 decoder stream cache layout changed");
    state.reset();
    EXPECT_EQ(state.position(), 0);
}

}  // namespace
}  // namespace engine::codecs::qwen3
