/*
 * Checks the CPU kernels for direct 1-D convolution, plain and transposed, against reference loops
 * written out in this test. Each test draws its data with fixed seeds, computes the expected
 * values once per case, then builds a new graph for 1, 3 and 8 threads and compares the outputs.
 * The references fix the order and the rounding of each addition, so a kernel that sums in another
 * order fails even if it is just as accurate. Further tests cover the steps fused into a node
 * (history, residual, SnakeBeta, carried overlap), frame limits and the inputs that must be
 * refused.
 */
#include "engine/modules/conv/cpu_direct_conv1d.h"

#include <cmath>
#include <limits>
#include <string>

#include "ggml-cpu-ext-conv.h"
#include "tests/engine/modules/conv/conv_test_support.h"
#include "tests/engine/tensor-ext/sine_reference.h"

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

// Sizes are in elements and frames. The weight is laid out as [out_channels, in_channels, kernel]
// and the input as [batch, in_channels, frames]. right_padding comes last with a default of zero,
// so that most rows of the table below can leave it out.
struct DirectCase {
    std::string name;
    std::int64_t batch, in_channels, out_channels, kernel, dilation, frames, left_padding;
    bool bias;
    std::int64_t right_padding = 0;  // taken by the ggml node itself
};

// A kernel spans dilation * (kernel - 1) + 1 frames, so that many less one are lost from the
// padded input. With 150 frames, kernel 7, dilation 9 and no padding this gives 150 - 54 = 96;
// with kernel 11, dilation 5 and 25 frames of padding on both sides it gives 150 + 50 - 50 = 150.
std::int64_t out_frames_of(const DirectCase& c) {
    return c.frames + c.left_padding + c.right_padding - c.dilation * (c.kernel - 1);
}

// y[b, o, t] = bias[o] + chain over c, then k, of w[o, c, k] * x[b, c, t + k d
// - left_padding], the frames before and after the input being zeros
std::vector<float> naive_conv(const DirectCase& c, const std::vector<float>& x, const std::vector<float>& w,
                              const std::vector<float>& bias) {
    const std::int64_t out_frames = out_frames_of(c);
    std::vector<float> y(static_cast<std::size_t>(c.batch * c.out_channels * out_frames));
    for (std::int64_t b = 0; b < c.batch; ++b) {
        for (std::int64_t o = 0; o < c.out_channels; ++o) {
            for (std::int64_t t = 0; t < out_frames; ++t) {
                // One running sum goes through all taps of channel 0, then all taps of channel 1,
                // and so on. Float addition is not associative, so swapping the two loops below,
                // or summing each channel apart, would change the last bits and break the exact
                // comparison.
                float sum = 0.0f;
                for (std::int64_t i = 0; i < c.in_channels; ++i) {
                    for (std::int64_t k = 0; k < c.kernel; ++k) {
                        // Frame f is counted from the first real input frame. With left_padding
                        // 12, dilation 3 and kernel 5, output 0 reads f = -12, -9, -6, -3 and 0,
                        // so just its last tap meets data. The test on f must come before the
                        // indexing: a row of x is followed directly by the next channel's row, and
                        // an unchecked f would read that instead.
                        const std::int64_t f = t + k * c.dilation - c.left_padding;
                        const float v = f < 0 || f >= c.frames
                                            ? 0.0f
                                            : x[static_cast<std::size_t>((b * c.in_channels + i) * c.frames + f)];
                        // fma rounds once per tap. A separate multiply and add would round twice
                        // and give other bits than a kernel built on fused instructions.
                        sum = std::fma(w[static_cast<std::size_t>((o * c.in_channels + i) * c.kernel + k)], v, sum);
                    }
                }
                // The bias is added once, after the whole chain. Starting the sum from the bias
                // would round differently. Without a bias the vector is not read at all.
                y[static_cast<std::size_t>((b * c.out_channels + o) * out_frames + t)] =
                    c.bias ? sum + bias[static_cast<std::size_t>(o)] : sum;
            }
        }
    }
    return y;
}

TEST(CpuDirectConv1d, MatchesTheSummationOrderBitForBitOnEveryThreadCount) {
    // Fields follow the order of DirectCase: batch, in_channels, out_channels, kernel, dilation,
    // frames, left_padding, bias and, where present, right_padding. The number of output frames
    // decides which tiles run, so when changing a row work it out first: 65 frames with kernel 3,
    // dilation 1 and 2 frames of padding give 65 outputs, one more than a 64-frame tile.
    const std::vector<DirectCase> cases = {
        {"one frame, one channel", 1, 1, 1, 1, 1, 1, 0, false},
        {"frames short of a vector tile", 1, 5, 7, 3, 1, 20, 0, true},
        {"rows off the register rows, long tail", 1, 13, 13, 7, 3, 211, 0, true},
        {"channel blocks and dilation", 1, 70, 12, 7, 9, 150, 0, true},
        {"pointwise, wide", 1, 130, 50, 1, 1, 300, 0, false},
        {"pointwise, rows of many register tiles", 1, 64, 190, 1, 1, 260, 0, true},
        {"many row groups, a batch", 2, 24, 200, 3, 1, 300, 2, true},
        {"pointwise, depth over two panels, a batch", 2, 600, 13, 1, 1, 70, 0, true},
        {"pointwise, right padding from inside a tile", 1, 20, 9, 1, 1, 130, 0, true, 70},
        {"channel taps over two panels, split inside a channel", 1, 200, 9, 3, 1, 70, 2, true},
        {"batch of two", 2, 9, 8, 5, 2, 77, 0, true},
        {"causal padding over several tiles", 1, 70, 7, 7, 9, 300, 54, true},
        {"padding longer than the input", 2, 3, 4, 5, 3, 4, 12, false},
        {"padding of one tile, the widest reach", 1, 4, 2, 9, 8, 100, 64, true},
        {"centred padding of a dilated kernel", 1, 70, 13, 11, 5, 150, 25, true, 25},
        {"right padding only, longer than the input", 2, 3, 4, 5, 3, 4, 0, false, 20},
        {"centred padding of a reach past one tile", 1, 4, 3, 11, 9, 100, 45, true, 45},
        // the last frames of a span in part of one vector run in tiles of their own rows
        {"last frames in part of a vector, rows of several narrow tiles, a batch", 2, 11, 30, 3, 1, 37, 2, true},
        {"last frames one whole vector, rows past the widest item", 1, 5, 270, 3, 1, 40, 2, true},
        {"last frames in part of a vector, channel taps over two panels, no bias", 1, 200, 16, 3, 1, 21, 2, false},
        // a last tile short of a whole one (64 frames on AVX-512) runs in tail tiles of its own rows
        // (8 rows by one or two vectors, 6 by three or four), the rows left over in smaller ones
        {"one frame past a whole tile, rows of two tail tiles and one, a batch", 2, 7, 17, 3, 1, 65, 2, true},
        {"a whole vector past a tile, channel taps over two panels, no bias", 1, 200, 8, 3, 1, 80, 2, false},
        {"a vector and a frame past a tile, rows left over, a batch", 2, 5, 21, 3, 1, 81, 2, true},
        {"two whole vectors past a tile, no bias", 1, 9, 14, 3, 1, 96, 2, false},
        {"two vectors and a frame past a tile, depth over two panels", 1, 180, 13, 3, 1, 97, 2, true},
        {"a frame short of two tiles", 1, 6, 7, 3, 1, 127, 2, true},
        {"a tail of one vector, rows past the widest item", 1, 5, 263, 3, 1, 73, 2, true},
        {"pointwise, a tail of one vector, the last frames from the right padding", 1, 20, 9, 1, 1, 70, 0, true, 5},
        {"pointwise read in place but for a tail of two vectors, rows left over, a batch", 2, 40, 20, 1, 1, 88, 0, true},
    };
    for (const DirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Input, weight and bias take different seeds, so that no two of them start with the same
        // numbers. The expected values do not depend on the thread count and are computed once,
        // outside the thread loop.
        const std::vector<float> x = normal_values(static_cast<std::size_t>(c.batch * c.in_channels * c.frames), 11);
        const std::vector<float> w =
            normal_values(static_cast<std::size_t>(c.out_channels * c.in_channels * c.kernel), 12);
        const std::vector<float> bias = normal_values(static_cast<std::size_t>(c.out_channels), 13);
        const std::vector<float> expected = naive_conv(c, x, w, bias);
        // One thread gives the undivided run, while 3 and 8 split the rows in different ways. Each
        // count gets its own graph, so no result can be left over from the run before.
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
            TensorValue y;
            // cpu_direct_conv1d is called with a left padding alone, so cases with a right padding
            // build the ggml node directly and hand the padding over in the extras. The node is
            // then wrapped with its own frame count, ne[0], which is the innermost dimension and
            // so the last one of the TensorShape. The shape check that follows therefore still
            // tests the length the node chose, not one worked out here.
            if (c.right_padding == 0) {
                y = cpu_direct_conv1d(graph.context(), input, weight, b, c.dilation, c.left_padding);
            } else {
                ggml_cpu_conv_1d_direct_extras extras{};
                extras.pad_right = static_cast<int>(c.right_padding);
                ggml_tensor* node = ggml_cpu_conv_1d_direct_ext(
                    graph.context().ggml, weight.tensor, input.tensor, b ? b->tensor : nullptr,
                    static_cast<int>(c.dilation), static_cast<int>(c.left_padding), &extras);
                y = core::wrap_tensor(node, TensorShape::from_dims({c.batch, c.out_channels, node->ne[0]}),
                                      GGML_TYPE_F32);
            }
            EXPECT_EQ(y.shape, TensorShape::from_dims({c.batch, c.out_channels, out_frames_of(c)}));
            // Both counters are read just before the run and compared just after it, so work done
            // by earlier cases does not count. Only whether they grew is tested, not by how much,
            // which leaves the kernels free to change the size of their items. Nothing else may be
            // computed between these reads and the checks below.
            const std::uint64_t in_place = ggml_cpu_conv_1d_in_place_items_run();
            const std::uint64_t pieces = ggml_cpu_conv_1d_pieces_run();
            const std::vector<float> got = graph.compute(y);
            // one unpadded tap reads its input rows in place, where its frames lie inside the input
            EXPECT_EQ(ggml_cpu_conv_1d_in_place_items_run() > in_place, c.kernel == 1 && c.left_padding == 0);
            // on several threads the last round of items runs in pieces of their rows
            EXPECT_EQ(ggml_cpu_conv_1d_pieces_run() > pieces, threads > 1);
            // ASSERT rather than EXPECT: a wrong size would make the loop read past the end of one
            // vector, and a wrong kernel would otherwise report thousands of elements. The first
            // mismatch ends the whole test.
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], expected[i]) << "element " << i;
            }
        }
    }
}

// Here the weight is laid out as [in_channels, out_channels, kernel], channels the other way round
// from DirectCase, and the batch is one. The whole result has (frames - 1) * stride + kernel
// frames, as 20 * 8 + 16 = 176 in the first case. out_frames may be smaller, which cuts the end
// off: 150 * 5 = 750 keeps all but the last 5 of 755.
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
                // Input frame t covers outputs t * stride up to t * stride + kernel - 1, so k is
                // the tap with which it reaches u. With kernel 16 and stride 8, output 20 takes
                // tap 12 of frame 1 and tap 4 of frame 2; frames 0 and 3 give 20 and -4 and are
                // skipped. With kernel 3 and stride 4, output 3 is reached by no frame, its sum
                // stays zero and the result is the bias alone.
                const std::int64_t k = u - t * c.stride;
                if (k < 0 || k >= c.kernel) {
                    continue;
                }
                // Each input frame gets its own chain over the channels, started from zero and
                // then added to the sum with a rounding of its own. Carrying one chain on across
                // the frames would be a different order with different bits.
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

// The direct transposed convolution of case c on 1, 3 and 8 threads, in the streaming form when
// `tail` (the carried overlap) is given, against `expected` bit for bit.
void expect_transpose_bits(const TransposeCase& c, const std::vector<float>& x, const std::vector<float>& w,
                           const std::vector<float>& bias, const std::vector<float>* tail,
                           const std::vector<float>& expected) {
    // The caller works out `expected`, so this helper serves the plain and the streaming form
    // alike. A failed ASSERT leaves just this function: the calling test goes on with its next
    // case, and the remaining thread counts of the failed one are skipped.
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        ModuleGraph graph;
        core::set_backend_threads(graph.backend(), threads);
        const TensorValue input = graph.input(TensorShape::from_dims({1, c.in_channels, c.frames}), x);
        const TensorValue weight = graph.input(TensorShape::from_dims({c.in_channels, c.out_channels, c.kernel}), w);
        std::optional<TensorValue> b;
        if (c.bias) {
            b = graph.input(TensorShape::from_dims({c.out_channels}), bias);
        }
        TensorValue y;
        // The carried overlap has kernel - stride frames per output channel, 8 for kernel 16 and
        // stride 8, so this form needs a kernel longer than its stride. It takes no output length;
        // the shape check below holds it to c.out_frames, which must then be frames * stride plus
        // the overlap.
        if (tail != nullptr) {
            const TensorValue carried =
                graph.input(TensorShape::from_dims({1, c.out_channels, c.kernel - c.stride}), *tail);
            y = cpu_direct_conv_transpose1d_with_tail(graph.context(), input, weight, b, c.stride, carried);
        } else {
            y = cpu_direct_conv_transpose1d(graph.context(), input, weight, b, c.stride, c.out_frames);
        }
        EXPECT_EQ(y.shape, TensorShape::from_dims({1, c.out_channels, c.out_frames}));
        const std::vector<float> got = graph.compute(y);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], expected[i]) << "element " << i;
        }
    }
}

TEST(CpuDirectConvTranspose1d, MatchesTheSummationOrderBitForBitOnEveryThreadCount) {
    // Output lengths are written as sums to show their origin: (frames - 1) * stride + kernel is
    // the whole result and frames * stride drops the overlap. The row with 17 frames stops inside
    // the result, whose full length would be 49 * 3 + 6 = 153.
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
        expect_transpose_bits(c, x, w, bias, nullptr, naive_transpose(c, x, w, bias));
    }
}

// What a causal convolution's followers do, as separate nodes would: the sum and the bias as
// the plain convolution gives them (the frames before the input from the history), then the
// residual added (each value before SnakeBeta into `before_snake`), then SnakeBeta through sinf,
// each step rounded to float.
struct FusedCase {
    std::string name;
    // The left padding is not listed, because these cases always pad by the full reach, dilation *
    // (kernel - 1), and so give as many output frames as input frames. row_padding is the number
    // of extra values at the end of each residual row, which the convolution must step over.
    std::int64_t batch, in_channels, out_channels, kernel, dilation, frames, row_padding;
    bool history, residual, snake;
};

std::vector<float> naive_fused(const FusedCase& c, const std::vector<float>& x, const std::vector<float>& history,
                               const std::vector<float>& w, const std::vector<float>& bias,
                               const std::vector<float>& residual, const std::vector<float>& snake_a,
                               const std::vector<float>& snake_b, std::vector<float>& before_snake) {
    const std::int64_t reach = c.dilation * (c.kernel - 1);
    std::vector<float> y(static_cast<std::size_t>(c.batch * c.out_channels * c.frames));
    before_snake.assign(y.size(), 0.0f);
    for (std::int64_t b = 0; b < c.batch; ++b) {
        for (std::int64_t o = 0; o < c.out_channels; ++o) {
            for (std::int64_t t = 0; t < c.frames; ++t) {
                float sum = 0.0f;
                for (std::int64_t i = 0; i < c.in_channels; ++i) {
                    for (std::int64_t k = 0; k < c.kernel; ++k) {
                        // The last tap lands on f = t and the first on t - reach, so no tap looks
                        // past the current frame and a check at the lower end is enough.
                        const std::int64_t f = t + k * c.dilation - reach;
                        float v = 0.0f;
                        if (f >= 0) {
                            v = x[static_cast<std::size_t>((b * c.in_channels + i) * c.frames + f)];
                        } else if (c.history) {
                            // The history holds the reach frames just before the input, oldest
                            // first, so f = -1 is its last slot and f = -reach its slot 0. With
                            // kernel 7 and dilation 3 the reach is 18, and output 5 starts at f =
                            // -13, which is slot 5. Without a history these frames stay zero, as
                            // plain padding would have them.
                            v = history[static_cast<std::size_t>((b * c.in_channels + i) * reach + reach + f)];
                        }
                        sum = std::fma(w[static_cast<std::size_t>((o * c.in_channels + i) * c.kernel + k)], v, sum);
                    }
                }
                const std::size_t at = static_cast<std::size_t>((b * c.out_channels + o) * c.frames + t);
                // The order sum, bias, residual, SnakeBeta is part of what is tested. The bias
                // joins before the residual, and adding the residual to the sum first could round
                // to another value.
                float out = sum + bias[static_cast<std::size_t>(o)];
                if (c.residual) {
                    out = residual[at] + out;
                }
                // Stored for every element, with or without SnakeBeta, so that is_fused_value can
                // work out the permitted results from the argument instead of from one sinf
                // result.
                before_snake[at] = out;
                if (c.snake) {
                    const float s = sinf(out * snake_a[static_cast<std::size_t>(o)]);
                    const float s2 = s * s;
                    out = out + s2 * snake_b[static_cast<std::size_t>(o)];
                }
                y[at] = out;
            }
        }
    }
    return y;
}

// Whether an output is naive_fused's value: the same, or, where the sine lanes do not follow the
// running C library (they give sinf's bits only where they do), a snaked value with either float
// around the exact sine.
bool is_fused_value(bool snake, float got, float expected, float before_snake, float snake_a, float snake_b) {
    // Exact equality holds for anything without a sine and for machines where the lanes reproduce
    // the running library. Elsewhere `expected` is of no use, since it was made with that
    // library's sinf, and the value is judged from before_snake and the two factors.
    if (!snake || sine_reference::lanes_follow_the_running_library()) {
        return got == expected;
    }
    return sine_reference::is_snake_of(before_snake, snake_a, snake_b, got, false);
}

TEST(CpuDirectConv1d, HistoryResidualAndSnakeGiveTheBitsOfSeparateSteps) {
    const std::vector<FusedCase> cases = {
        {"history of the widest reach over several tiles", 1, 9, 7, 7, 9, 150, 0, true, false, false},
        {"history longer than the input", 2, 5, 4, 7, 3, 6, 0, true, false, false},
        {"residual read from rows longer than its frames", 1, 13, 13, 1, 1, 211, 5, false, true, false},
        {"snake after the bias, arguments past the sine's lanes", 1, 70, 8, 3, 1, 40, 0, false, false, true},
        {"history, then residual and snake", 2, 6, 6, 5, 2, 77, 3, true, true, true},
        {"residual and snake on the narrow tiles of the last frames", 1, 9, 17, 3, 1, 36, 0, false, true, true},
        {"history, residual and snake on one short vector", 2, 4, 8, 3, 2, 5, 0, true, true, true},
        {"history, residual and snake on tail tiles of two vectors, a batch", 2, 6, 19, 3, 2, 84, 3, true, true, true},
        {"residual and snake on tail tiles of three vectors", 1, 9, 13, 3, 1, 104, 0, false, true, true},
        {"snake on tail tiles of one whole vector, depth over two panels", 1, 180, 17, 3, 1, 80, 0, false, false, true},
        {"history and residual on tail tiles of four vectors", 1, 5, 10, 3, 1, 114, 2, true, true, false},
    };
    for (const FusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Kernel 1 gives a reach of zero and so an empty history vector, which is harmless because
        // such a case leaves c.history false.
        const std::int64_t reach = c.dilation * (c.kernel - 1);
        const std::vector<float> x = normal_values(static_cast<std::size_t>(c.batch * c.in_channels * c.frames), 31);
        const std::vector<float> history =
            normal_values(static_cast<std::size_t>(c.batch * c.in_channels * reach), 32);
        const std::vector<float> w =
            normal_values(static_cast<std::size_t>(c.out_channels * c.in_channels * c.kernel), 33);
        const std::vector<float> bias = normal_values(static_cast<std::size_t>(c.out_channels), 34);
        std::vector<float> wide_residual =
            normal_values(static_cast<std::size_t>(c.batch * c.out_channels * (c.frames + c.row_padding)), 35);
        std::vector<float> residual;
        // naive_fused indexes its residual as tightly packed rows, so the extra values are cut out
        // here. For 211 frames and a padding of 5, row 1 starts at 216 in the wide data and at 211
        // in the packed copy. The node later reads the wide data itself through a view.
        for (std::size_t row = 0; row < static_cast<std::size_t>(c.batch * c.out_channels); ++row) {
            const auto first = wide_residual.begin() + static_cast<std::ptrdiff_t>(row * (c.frames + c.row_padding));
            residual.insert(residual.end(), first, first + c.frames);
        }
        // factors as the decoder makes them; several channels push sums far beyond 120
        std::vector<float> snake_a = normal_values(static_cast<std::size_t>(c.out_channels), 36);
        // exp keeps every factor positive, and a draw of zero gives 20. Large factors spread the
        // sine arguments widely, which small ones would not do.
        for (float& a : snake_a) {
            a = std::exp(a) * 20.0f;
        }
        const std::vector<float> snake_b = normal_values(static_cast<std::size_t>(c.out_channels), 37);
        std::vector<float> before_snake;
        const std::vector<float> expected =
            naive_fused(c, x, history, w, bias, residual, snake_a, snake_b, before_snake);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            ModuleGraph graph;
            core::set_backend_threads(graph.backend(), threads);
            const TensorValue input = graph.input(TensorShape::from_dims({c.batch, c.in_channels, c.frames}), x);
            const TensorValue weight =
                graph.input(TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel}), w);
            // Fields not set below stay at their defaults, so each case asks the node just for the
            // steps it names. The bias is given in every case, as naive_fused always adds one.
            CpuDirectConvExtras extras;
            if (c.history) {
                extras.history = graph.input(TensorShape::from_dims({c.batch, c.in_channels, reach}), history);
            }
            if (c.residual) {
                const TensorValue wide = graph.input(
                    TensorShape::from_dims({c.batch, c.out_channels, c.frames + c.row_padding}), wide_residual);
                ggml_tensor* t = wide.tensor;
                // The view takes c.frames values per row but keeps the strides of the wide tensor,
                // so its rows are not contiguous: 211 floats are read out of every 216, or 864
                // bytes from row to row. A kernel that took the row length for the stride would
                // drift by 5 values per row and fail from the second row on.
                extras.residual = core::wrap_tensor(
                    ggml_view_3d(graph.context().ggml, t, c.frames, t->ne[1], t->ne[2], t->nb[1], t->nb[2], 0),
                    TensorShape::from_dims({c.batch, c.out_channels, c.frames}), GGML_TYPE_F32);
            }
            if (c.snake) {
                extras.snake_a = graph.input(TensorShape::from_dims({c.out_channels}), snake_a);
                extras.snake_b = graph.input(TensorShape::from_dims({c.out_channels}), snake_b);
            }
            // The left padding is the full reach even without a history, which keeps the output as
            // long as the input and the indices of `got`, `expected` and before_snake the same.
            const TensorValue y = cpu_direct_conv1d(graph.context(), input, weight,
                                                    graph.input(TensorShape::from_dims({c.out_channels}), bias),
                                                    c.dilation, reach, extras);
            const std::vector<float> got = graph.compute(y);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                // The factors are per channel, so the channel is taken back out of the flat index
                // [batch, channel, frame]. With 4 channels of 5 frames, element 27 lies in row 5,
                // which is channel 1 of the second batch.
                const std::size_t o = (i / static_cast<std::size_t>(c.frames)) % static_cast<std::size_t>(c.out_channels);
                ASSERT_TRUE(is_fused_value(c.snake, got[i], expected[i], before_snake[i], snake_a[o], snake_b[o]))
                    << "element " << i << ": " << got[i] << ", expected " << expected[i];
            }
        }
    }
}

TEST(CpuDirectConvTranspose1d, CarriedOverlapJoinsBeforeTheBiasAndTheNextOverlapFollows) {
    const std::vector<TransposeCase> cases = {
        // out_frames: the frames of the output and the overlap left behind
        {"output as long as the overlap", 6, 5, 16, 8, 1, 16, true},
        {"several frames, wide channels", 70, 9, 16, 8, 9, 9 * 8 + 8, true},
        {"overlap of one, no bias", 4, 3, 3, 2, 11, 11 * 2 + 1, false},
    };
    for (const TransposeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A streaming step finishes `kept` frames and leaves `overlap` more for the next step, and
        // c.out_frames is the sum of both. For 9 frames with kernel 16 and stride 8 that is 72 + 8
        // = 80. In these cases the overlap is no longer than the kept frames, so the whole carried
        // tail falls inside the output.
        const std::int64_t overlap = c.kernel - c.stride;
        const std::int64_t kept = c.frames * c.stride;
        const std::vector<float> x = normal_values(static_cast<std::size_t>(c.in_channels * c.frames), 41);
        const std::vector<float> w =
            normal_values(static_cast<std::size_t>(c.in_channels * c.out_channels * c.kernel), 42);
        const std::vector<float> bias = normal_values(static_cast<std::size_t>(c.out_channels), 43);
        const std::vector<float> tail = normal_values(static_cast<std::size_t>(c.out_channels * overlap), 44);
        // the plain sums of every frame, then the carried overlap, then the bias on the output
        TransposeCase plain = c;
        // The bias must stay out at this point: it comes after the carried overlap, and the frames
        // left for the next step must not hold it, or it would be added again when they are joined
        // there.
        plain.bias = false;
        std::vector<float> expected = naive_transpose(plain, x, w, bias);
        for (std::int64_t o = 0; o < c.out_channels; ++o) {
            // The loop ends at `kept`, so the frames from there on stay plain sums without tail or
            // bias, as the next step expects them. The tail reaches the first `overlap` frames and
            // goes in before the bias, since the other order could round differently. With one
            // frame of stride 8 and an overlap of 8, every kept frame gets both.
            for (std::int64_t u = 0; u < kept; ++u) {
                float& v = expected[static_cast<std::size_t>(o * c.out_frames + u)];
                if (u < overlap) {
                    v = v + tail[static_cast<std::size_t>(o * overlap + u)];
                }
                if (c.bias) {
                    v = v + bias[static_cast<std::size_t>(o)];
                }
            }
        }
        expect_transpose_bits(c, x, w, bias, &tail, expected);
    }
}

// A frame limit leaves a node computing only its span [lo, hi): those frames must carry the bits
// of the whole result while every input frame they do not read is NaN (a frame read by mistake
// shows), on any thread count. The frames outside the span are not compared: they are not written.
TEST(CpuDirectConv1d, FrameLimitComputesItsSpanFromTheFramesItReads) {
    // One table serves both kinds of convolution, so dilation_or_stride is the dilation when
    // `transposed` is false and the stride when it is true. The span is half open; hi may lie past
    // the end, and lo equal to hi asks for no frame at all.
    struct LimitCase {
        std::string name;
        bool transposed;
        std::int64_t in_channels, out_channels, kernel, dilation_or_stride, frames;
        bool residual_and_snake;
        std::int64_t lo, hi;
    };
    const std::vector<LimitCase> cases = {
        {"causal, span off the tiles", false, 9, 7, 7, 9, 300, false, 77, 250},
        {"causal, span reaching into the padding", false, 70, 8, 7, 3, 120, false, 10, 100},
        {"causal with residual and snake", false, 6, 6, 5, 2, 150, true, 33, 149},
        {"span past the end, clamped", false, 5, 4, 3, 1, 90, false, 80, 500},
        {"empty span", false, 5, 4, 3, 1, 90, false, 40, 40},
        {"transposed, span off the stride", true, 10, 7, 16, 8, 21, false, 45, 130},
        {"transposed, first phase frames only", true, 6, 3, 16, 8, 9, false, 0, 8},
        {"transposed, three taps, many work items", true, 12, 13, 6, 3, 700, false, 1001, 2099},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t weights = c.in_channels * c.out_channels * c.kernel;
        const std::vector<float> x = normal_values(static_cast<std::size_t>(c.in_channels * c.frames), 51);
        const std::vector<float> w = normal_values(static_cast<std::size_t>(weights), 52);
        const std::vector<float> bias = normal_values(static_cast<std::size_t>(c.out_channels), 53);
        std::vector<float> expected;
        std::int64_t out_frames = 0;
        std::int64_t first_read = 0;  // the input frames the span's outputs read
        std::int64_t last_read = 0;
        std::vector<float> residual;
        std::vector<float> snake_a;
        std::vector<float> snake_b;
        std::vector<float> before_snake;
        if (c.transposed) {
            const std::int64_t s = c.dilation_or_stride;
            out_frames = c.frames * s;
            expected = naive_transpose({c.name, c.in_channels, c.out_channels, c.kernel, s, c.frames, out_frames, true},
                                       x, w, bias);
            // Output u reads input frames from about (u - kernel + 1) / stride up to u / stride.
            // For the span [45, 130) with kernel 16 and stride 8 this gives 5 - 1 = 4 to 129 / 8 =
            // 16, and output 45 indeed uses tap 13 of frame 4 and tap 5 of frame 5. In the listed
            // cases the kernel is a whole multiple of the stride, which makes the lower bound
            // exact. Near the start it can be negative, which masks nothing.
            first_read = c.lo / s - (c.kernel - 1) / s;
            last_read = (std::min(c.hi, out_frames) - 1) / s;
        } else {
            const std::int64_t reach = c.dilation_or_stride * (c.kernel - 1);
            out_frames = c.frames;
            residual = normal_values(static_cast<std::size_t>(c.out_channels * c.frames), 54);
            snake_a = normal_values(static_cast<std::size_t>(c.out_channels), 55);
            snake_b = normal_values(static_cast<std::size_t>(c.out_channels), 56);
            // The expected values must be computed before the residual is masked below, because
            // the reference runs over all frames and a NaN in the residual would spread into its
            // results.
            expected = naive_fused({c.name, 1, c.in_channels, c.out_channels, c.kernel, c.dilation_or_stride, c.frames,
                                    0, false, c.residual_and_snake, c.residual_and_snake},
                                   x, {}, w, bias, residual, snake_a, snake_b, before_snake);
            // The causal kernel reads back by its reach and never ahead. With kernel 7, dilation 9
            // and the span [77, 250), input frames 23 to 249 stay and the rest become NaN. A span
            // starting at 10 with a reach of 18 gives -8, so the start keeps all its frames and
            // the padding supplies the others.
            first_read = c.lo - reach;
            last_read = std::min(c.hi, out_frames) - 1;
            for (std::int64_t o = 0; o < c.out_channels; ++o) {
                for (std::int64_t t = 0; t < c.frames; ++t) {
                    // The residual is read frame by frame at the output's own position, so its
                    // valid range is the span itself, without the reach.
                    if (t < c.lo || t >= c.hi) {
                        residual[static_cast<std::size_t>(o * c.frames + t)] = nan;
                    }
                }
            }
        }
        // A copy is masked, while x keeps the values the reference was computed from. NaN survives
        // any multiply and add, so a single wrong read reaches the output, and NaN compares
        // unequal to everything.
        std::vector<float> masked = x;
        for (std::int64_t i = 0; i < c.in_channels; ++i) {
            for (std::int64_t t = 0; t < c.frames; ++t) {
                if (t < first_read || t > last_read) {
                    masked[static_cast<std::size_t>(i * c.frames + t)] = nan;
                }
            }
        }
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            ModuleGraph graph;
            core::set_backend_threads(graph.backend(), threads);
            const TensorValue input = graph.input(TensorShape::from_dims({1, c.in_channels, c.frames}), masked);
            const TensorValue b = graph.input(TensorShape::from_dims({c.out_channels}), bias);
            TensorValue y;
            if (c.transposed) {
                const TensorValue weight =
                    graph.input(TensorShape::from_dims({c.in_channels, c.out_channels, c.kernel}), w);
                y = cpu_direct_conv_transpose1d(graph.context(), input, weight, b, c.dilation_or_stride, out_frames);
            } else {
                const TensorValue weight =
                    graph.input(TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel}), w);
                CpuDirectConvExtras extras;
                if (c.residual_and_snake) {
                    extras.residual = graph.input(TensorShape::from_dims({1, c.out_channels, c.frames}), residual);
                    extras.snake_a = graph.input(TensorShape::from_dims({c.out_channels}), snake_a);
                    extras.snake_b = graph.input(TensorShape::from_dims({c.out_channels}), snake_b);
                }
                y = cpu_direct_conv1d(graph.context(), input, weight, b, c.dilation_or_stride,
                                      c.dilation_or_stride * (c.kernel - 1), extras);
            }
            // The node is asked whether it can be limited before a limit is attached, and the
            // limit goes on before the graph is computed. It is a tensor of two 32-bit integers,
            // lo and hi, so the span is data of the graph rather than part of the node's shape.
            ASSERT_TRUE(ggml_cpu_frames_limitable(y.tensor));
            const TensorValue limit = graph.input_i32(TensorShape::from_dims({2}),
                                                      {static_cast<std::int32_t>(c.lo), static_cast<std::int32_t>(c.hi)});
            ggml_cpu_limit_frames(y.tensor, limit.tensor);
            const std::vector<float> got = graph.compute(y);
            ASSERT_EQ(got.size(), expected.size());
            for (std::int64_t o = 0; o < c.out_channels; ++o) {
                // The output keeps its full size, so `at` uses the unlimited row length. hi is
                // clamped as in last_read: the span [80, 500) over 90 frames compares frames 80 to
                // 89. For the empty span the loop does not run, and the case shows just that the
                // node computes and keeps its size.
                for (std::int64_t t = c.lo; t < std::min(c.hi, out_frames); ++t) {
                    const auto at = static_cast<std::size_t>(o * out_frames + t);
                    if (c.transposed) {
                        ASSERT_EQ(got[at], expected[at]) << "channel " << o << " frame " << t;
                    } else {
                        ASSERT_TRUE(is_fused_value(c.residual_and_snake, got[at], expected[at], before_snake[at],
                                                   snake_a.empty() ? 0.0f : snake_a[static_cast<std::size_t>(o)],
                                                   snake_b.empty() ? 0.0f : snake_b[static_cast<std::size_t>(o)]))
                            << "channel " << o << " frame " << t << ": " << got[at] << ", expected " << expected[at];
                    }
                }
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
    // Each row breaks one condition and keeps the others valid. Kernel 3 at dilation 1 needs 3
    // frames, so 2 are too few. Dilation 33 gives a reach of 66, just beyond the reach of 64 that
    // an earlier test accepts with kernel 9 and dilation 8.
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
        // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the
        // exception and its type. Without the rethrow the case would fail as not having thrown.
        // The refusal has to come while the node is built, as no graph is computed here.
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
