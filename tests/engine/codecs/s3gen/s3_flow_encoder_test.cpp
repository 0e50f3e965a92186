#include "engine/codecs/s3gen/s3_flow_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ggml-cpu-ext-relative-attention.h"
#include "tests/engine/codecs/s3gen/s3gen_test_support.h"

namespace engine::codecs::s3gen {
namespace {

using testing::cpu_context;
using testing::S3GenCheckpoint;

// The encoder's back-end memory grows with the length, not its square: at four times the tokens
// a runner holds at most a little over four times the bytes (whole score matrices per attention
// stage, or one buffer per stage, would make it nearly sixteen). On the CPU the attention runs
// as the blockwise relative-attention node, once per layer and call.
TEST(S3FlowEncoder, MemoryGrowsLinearlyWithTheLength) {
    const S3GenConfig config = model_writers::tiny_s3gen_config(0);
    const S3GenCheckpoint checkpoint(config, 5);
    const auto weights = load_s3_flow_encoder_weights(*checkpoint.source(), cpu_context(), config, "flow.",
                                                      assets::TensorStorageType::f32);
    const auto run = [&](std::int64_t capacity) {
        S3FlowSessionCache cache;
        model_writers::SeededValues values(capacity);
        const std::vector<float> embeddings = values.uniform(capacity * config.encoder_dim, 1.0f);
        const std::uint64_t nodes = ggml_cpu_relative_attention_run();
        const S3FlowEncoderOutput out = compute_s3_flow_encoder_forward(
            cache, *weights, embeddings, capacity - 3, capacity, config.encoder_dim, cpu_context().config());
        EXPECT_EQ(ggml_cpu_relative_attention_run() - nodes,
                  static_cast<std::uint64_t>(config.encoder_blocks + config.encoder_up_blocks));
        EXPECT_EQ(out.frames, capacity * config.token_mel_ratio);
        EXPECT_TRUE(std::all_of(out.values.begin(), out.values.end(), [](float v) { return std::isfinite(v); }));
        return flow_encoder_runner_bytes(cache);
    };
    const std::size_t short_bytes = run(100);
    const std::size_t long_bytes = run(400);
    ASSERT_GT(short_bytes, 0u);
    EXPECT_LE(long_bytes, 5 * short_bytes) << short_bytes << " bytes at 100 tokens, " << long_bytes << " at 400";
}

}  // namespace
}  // namespace engine::codecs::s3gen
