#include "engine/codecs/s3gen/s3gen_runtime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/codecs/s3gen/s3gen_test_support.h"

namespace engine::codecs::s3gen {
namespace {

using testing::make_request_inputs;
using testing::make_runtime;
using testing::S3GenCheckpoint;

TEST(S3GenRuntime, Smoke) {
    const S3GenConfig config = model_writers::tiny_s3gen_config(0);
    S3GenCheckpoint checkpoint(config, 7);
    auto runtime = make_runtime(checkpoint, config);
    const auto in = make_request_inputs(config, 11, 3, 5, 4);
    const S3GenMel mel = runtime->token_to_mel(in.conditioning, in.speech_tokens, 5, 3, 0.7f, true, in.noise, 1);
    EXPECT_EQ(mel.frames, 16 - 4);
    EXPECT_EQ(mel.channels, 80);
    for (float v : mel.mel) ASSERT_TRUE(std::isfinite(v));
    std::printf("%f %f %f\n", mel.mel[0], mel.mel[1], mel.mel[100]);
}

}  // namespace
}  // namespace engine::codecs::s3gen
