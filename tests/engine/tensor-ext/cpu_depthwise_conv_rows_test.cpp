// The CPU's depthwise 2-D convolution of channels-last images (channels fastest in memory, as the
// speech tokenizer's memory block convolves its frames): each output one fused multiply-add chain
// over the kernel's taps, rows then columns in increasing order from 0, the taps that fall on the
// padding skipped, on every thread count, whether the kernel takes its output rows one at a time
// or several side by side (row counts off the group size, images that end inside a group, strides,
// dilations and padding on both axes), and whether a channel lies in one of the build's vectors or
// past the last of them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "tests/engine/tensor-ext/deterministic_values.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::deterministic_values;
using tensor_ext_test::make_context;

struct DepthwiseCase {
    std::string name;
    std::int64_t channels, width, height, batch, kernel_w, kernel_h;
    int stride_x, stride_y, pad_x, pad_y, dilation_x, dilation_y;
};

// [batch][height][width][channels] memory for the images and [kernel_h][kernel_w][channels] for
// the taps; the result in [batch][out_h][out_w][channels].
std::vector<float> chain_convolution(const DepthwiseCase& c, const std::vector<float>& x, const std::vector<float>& k,
                                     std::int64_t out_w, std::int64_t out_h) {
    std::vector<float> y(static_cast<std::size_t>(c.batch * out_h * out_w * c.channels));
    for (std::int64_t n = 0; n < c.batch; ++n) {
        for (std::int64_t oy = 0; oy < out_h; ++oy) {
            for (std::int64_t ox = 0; ox < out_w; ++ox) {
                for (std::int64_t ch = 0; ch < c.channels; ++ch) {
                    float sum = 0.0f;
                    for (std::int64_t ky = 0; ky < c.kernel_h; ++ky) {
                        const std::int64_t sy = oy * c.stride_y - c.pad_y + ky * c.dilation_y;
                        if (sy < 0 || sy >= c.height) continue;
                        for (std::int64_t kx = 0; kx < c.kernel_w; ++kx) {
                            const std::int64_t sx = ox * c.stride_x - c.pad_x + kx * c.dilation_x;
                            if (sx < 0 || sx >= c.width) continue;
                            sum = std::fma(k[static_cast<std::size_t>((ky * c.kernel_w + kx) * c.channels + ch)],
                                           x[static_cast<std::size_t>(((n * c.height + sy) * c.width + sx) * c.channels + ch)],
                                           sum);
                        }
                    }
                    y[static_cast<std::size_t>(((n * out_h + oy) * out_w + ox) * c.channels + ch)] = sum;
                }
            }
        }
    }
    return y;
}

TEST(CpuDepthwiseConvRows, ChannelsLastOutputsAreOneChainOverTheTapsOnEveryThreadCount) {
    // channels a whole number of vectors on every build's lanes, but for the last case, whose last
    // three channels lie past the last whole vector of every build (all its channels in a build
    // without vectors) and take the scalar loop
    const std::vector<DepthwiseCase> cases = {
        {"one column, 31 taps down the rows, 15 padded each side", 32, 1, 23, 1, 1, 31, 1, 1, 0, 15, 1, 1},
        {"two images ending inside a group of rows, 3 x 3 taps, strides and dilations", 16, 5, 13, 2, 3, 3, 1, 2, 2, 1, 2,
         1},
        {"fewer rows than a group, padding past the kernel's reach", 16, 2, 3, 1, 2, 3, 1, 1, 1, 4, 1, 1},
        {"rows dilated past the image's height", 16, 3, 9, 1, 1, 4, 1, 1, 0, 3, 1, 3},
        {"channels past the last whole vector, 3 x 3 taps, padding", 19, 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1},
    };
    for (const DepthwiseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x =
            deterministic_values(static_cast<std::size_t>(c.batch * c.height * c.width * c.channels), 7);
        const std::vector<float> k = deterministic_values(static_cast<std::size_t>(c.kernel_h * c.kernel_w * c.channels), 8);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            auto ctx = make_context();
            // images [W, H, C, N] over [N][H][W][C] memory, taps [KW, KH, 1, C] over [KH][KW][C]
            ggml_tensor* images = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.channels, c.width, c.height, c.batch);
            ggml_tensor* taps = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.kernel_h * c.kernel_w * c.channels);
            std::copy(x.begin(), x.end(), static_cast<float*>(images->data));
            std::copy(k.begin(), k.end(), static_cast<float*>(taps->data));
            // with one column its step only has to lie between the channels' and the rows' for the
            // layout to read as channels-last
            const std::size_t column = c.width == 1 ? 2 * sizeof(float) : c.channels * sizeof(float);
            ggml_tensor* planes = ggml_permute(
                ctx.get(),
                ggml_view_4d(ctx.get(), images, c.channels, c.width, c.height, c.batch, column, images->nb[2], images->nb[3], 0),
                2, 0, 1, 3);
            ggml_tensor* kernel = ggml_view_4d(ctx.get(), taps, c.kernel_w, c.kernel_h, 1, c.channels,
                                               c.kernel_w * c.channels * sizeof(float), sizeof(float), sizeof(float), 0);
            ggml_tensor* out = ggml_conv_2d_dw_direct(ctx.get(), kernel, planes, c.stride_x, c.stride_y, c.pad_x, c.pad_y,
                                                      c.dilation_x, c.dilation_y);
            compute(ctx.get(), out, threads);
            const std::int64_t out_w = out->ne[0];
            const std::int64_t out_h = out->ne[1];
            ASSERT_EQ(out->nb[2], sizeof(float));  // channels fastest, as the images
            const std::vector<float> expected = chain_convolution(c, x, k, out_w, out_h);
            const float* got = static_cast<const float*>(out->data);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(got[i], expected[i]) << "element " << i;
            }
        }
    }
}

}  // namespace
