// The flow's frame-wise weights on the CPU: whatever the storage type, the direct kernels get
// f32 weights holding exactly the values that storage type keeps, and the frame-wise product
// over them is the plain product with those values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/s3gen/flow_graph_ops.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/tensor_transfer.h"
#include "ggml.h"
#include "tests/engine/codecs/s3gen/s3gen_test_support.h"
#include "tests/support/model_writers/tensor_file_builder.h"
#include "tests/support/unique_test_file.h"

namespace engine::codecs::s3gen {
namespace {

using assets::TensorStorageType;

float half_rounded(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

// Blocks of 32 along the row: scale = (largest magnitude) / 127 kept in half precision, each
// value the nearest whole multiple of the unrounded scale, times the kept scale.
std::vector<float> q8_0_values(const std::vector<float>& values) {
    std::vector<float> out(values.size());
    for (std::size_t b = 0; b < values.size(); b += 32) {
        float largest = 0.0f;
        for (std::size_t i = b; i < b + 32; ++i) largest = std::max(largest, std::fabs(values[i]));
        const float scale = largest / 127.0f;
        const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
        for (std::size_t i = b; i < b + 32; ++i) out[i] = half_rounded(scale) * std::round(values[i] * inverse);
    }
    return out;
}

struct StorageCase {
    TensorStorageType storage;
    // The linear's rows fill whole q8_0 blocks; the kernel-3 convolution's rows do not, so a
    // quantised storage keeps its f32 values.
    std::vector<float> (*linear_values)(const std::vector<float>&);
    std::vector<float> (*conv_values)(const std::vector<float>&);
};

std::vector<float> unchanged(const std::vector<float>& v) { return v; }
std::vector<float> halves(const std::vector<float>& v) {
    std::vector<float> out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), half_rounded);
    return out;
}

TEST(FlowGraphOps, CpuFrameWeightsHoldTheStoredValuesInF32) {
    // More rows than one widening tile, the last one partly filled.
    constexpr std::int64_t kOut = 37, kIn = 64, kFrames = 7;
    constexpr std::int64_t kConvOut = 3, kConvIn = 4, kKernel = 3;
    model_writers::SeededValues seeded(21);
    std::vector<float> linear = seeded.uniform(kOut * kIn, 1.0f);
    linear[0] = 0.0f;  // an all-zero block scale
    std::fill(linear.begin() + 32, linear.begin() + 64, 0.0f);
    const std::vector<float> conv = seeded.uniform(kConvOut * kConvIn * kKernel, 1.0f);
    const std::vector<float> frames = seeded.uniform(kIn * kFrames, 1.0f);

    const std::filesystem::path path = test_support::unique_test_file("flow_weights", this, ".safetensors");
    model_writers::TensorFileBuilder builder(1);
    builder.add("lin.weight", {kOut, kIn}, linear);
    builder.add("lin.bias", {kOut}, std::vector<float>(kOut, 0.0f));
    builder.add("conv.weight", {kConvOut, kConvIn, kKernel}, conv);
    builder.add("conv.bias", {kConvOut}, std::vector<float>(kConvOut, 0.0f));
    builder.write(path);
    const assets::TensorSourcePtr source = assets::open_tensor_source(path);

    const StorageCase cases[] = {
        {TensorStorageType::f32, unchanged, unchanged},
        {TensorStorageType::f16, halves, halves},
        {TensorStorageType::q8_0, q8_0_values, unchanged},
    };
    core::ExecutionContext& cpu = testing::cpu_context();
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(std::string(assets::tensor_storage_type_name(c.storage)));
        core::BackendWeightStore store(cpu.backend(), cpu.backend_type(), "test", 1 << 20);
        const FlowLinearWeights lw = load_flow_frame_linear(store, *source, "lin", kOut, kIn, true, c.storage, true);
        const FlowConv1dWeights cw = load_flow_conv1d(store, *source, "conv", kConvOut, kConvIn, kKernel, c.storage, true);
        store.upload();
        ASSERT_NE(lw.transposed.tensor, nullptr);
        ASSERT_EQ(lw.transposed.tensor->type, GGML_TYPE_F32);
        ASSERT_EQ(cw.weight.tensor->type, GGML_TYPE_F32);
        EXPECT_TRUE(cw.direct);

        const std::vector<float> kept = c.linear_values(linear);
        const std::vector<float> transposed = core::read_tensor_f32(lw.transposed.tensor);
        for (std::int64_t o = 0; o < kOut; ++o) {
            for (std::int64_t i = 0; i < kIn; ++i) {
                ASSERT_EQ(transposed[static_cast<std::size_t>(i * kOut + o)], kept[static_cast<std::size_t>(o * kIn + i)])
                    << "row " << o << " column " << i;
            }
        }
        EXPECT_EQ(core::read_tensor_f32(cw.weight.tensor), c.conv_values(conv));

        // The product over every frame against a double-precision sum of the kept values.
        StageGraph stage;
        ggml_context* ctx = stage.begin(cpu, 64, "context");
        ggml_tensor* x = pinned_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, kFrames), "x");
        ggml_tensor* y = linear_lastdim(ctx, x, lw);
        stage.finish({y}, 64, "allocation");
        ggml_backend_tensor_set(x, frames.data(), 0, ggml_nbytes(x));
        stage.compute("compute");
        const std::vector<float> got = core::read_tensor_f32(y);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kOut * kFrames));
        for (std::int64_t f = 0; f < kFrames; ++f) {
            for (std::int64_t o = 0; o < kOut; ++o) {
                double sum = 0.0;
                for (std::int64_t i = 0; i < kIn; ++i) {
                    sum += static_cast<double>(kept[static_cast<std::size_t>(o * kIn + i)]) *
                           frames[static_cast<std::size_t>(f * kIn + i)];
                }
                EXPECT_NEAR(got[static_cast<std::size_t>(f * kOut + o)], sum, 1e-5) << "frame " << f << " row " << o;
            }
        }
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace engine::codecs::s3gen
