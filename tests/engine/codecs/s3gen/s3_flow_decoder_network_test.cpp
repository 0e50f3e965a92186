// The estimator's one-node Mish on the CPU against the node chain it stands for.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/codecs/s3gen/s3_flow_decoder_network.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/codecs/s3gen/s3gen_test_support.h"

namespace engine::codecs::s3gen {
namespace {

TEST(S3FlowDecoderNetwork, CpuMishGivesTheBitsOfTheNodeChain) {
    // Overflowing exponentials, values near zero of both signs, and a spread of ordinary values.
    std::vector<float> values = {100.0f, 89.0f, 88.0f, -100.0f, -20.0f, 0.0f, -0.0f, 1e-30f, -1e-30f, 1.0f, -1.0f};
    model_writers::SeededValues seeded(9);
    const std::vector<float> spread = seeded.uniform(3 * 7 * 2 - static_cast<std::int64_t>(values.size()), 12.0f);
    values.insert(values.end(), spread.begin(), spread.end());

    StageGraph stage;
    ggml_context* ctx = stage.begin(testing::cpu_context(), 64, "context");
    ggml_tensor* x = pinned_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 7, 3, 2), "x");
    ggml_tensor* fused = cpu_mish_activation(ctx, x);
    ggml_tensor* chain = mish_activation(ctx, x, stage.constants);
    stage.finish({fused, chain}, 64, "allocation");
    ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
    stage.compute("compute");

    const std::vector<float> got = core::read_tensor_f32(fused);
    const std::vector<float> expected = core::read_tensor_f32(chain);
    ASSERT_EQ(got.size(), values.size());
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
            << "x = " << values[i] << ": " << got[i] << " vs " << expected[i];
    }
}

}  // namespace
}  // namespace engine::codecs::s3gen
