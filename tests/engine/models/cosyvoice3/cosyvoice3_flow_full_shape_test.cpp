#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/io/json.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-conv.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"

// The flow decoder at the sizes that cost: the full estimator (22 blocks of width 1024, about 1.2 GB of
// float32 weights) against the torch reference, and a chunk of the largest length the noise table allows.
// The reference comparison runs the CPU back end's one-node steps of the estimator (the grouped position
// convolution, the attention's frame heads), and checks that they ran. Slow; shares the lock of the large
// generated models.

namespace engine::models::cosyvoice3 {
namespace {

using testing::json_floats;
using testing::json_ids;

using io::json::Value;

core::ExecutionContext& execution() {
    static core::ExecutionContext context({core::BackendType::cpu, 0, 4, ""});
    return context;
}

TEST(CosyVoice3FlowFullShapeTest, EulerStepsOfTheFullEstimatorMatchTorch) {
    const Value fixture = testing::fixture_json("flow_reference.json");
    const Value& decoder = fixture.require("decoder");
    model_writers::CosyVoice3PackageOptions options;
    options.seed = static_cast<std::uint64_t>(fixture.require("package_seed").as_i64());
    CosyVoice3DiTFlowRuntime flow(model_writers::cosyvoice3_flow_assets(options), execution(), 256u << 20, 4u << 20,
                                  assets::TensorStorageType::f32, {});

    CosyVoice3FlowRequest request;
    request.prompt_speech_tokens = json_ids(decoder.require("prompt_tokens"));
    request.speech_tokens = json_ids(decoder.require("speech_tokens"));
    request.prompt_mel = json_floats(decoder.require("prompt_mel"));
    request.prompt_mel_frames = static_cast<std::int64_t>(request.prompt_mel.size() / 80);
    request.speaker_embedding = json_floats(decoder.require("embedding"));
    for (const Value& entry : decoder.require("cases").as_array()) {
        request.steps = entry.require("steps").as_i64();
        SCOPED_TRACE(request.steps);
        const std::vector<float> want = json_floats(entry.require("mel"));
        const std::uint64_t convs = ggml_cpu_conv_1d_grouped_run();
        const std::uint64_t heads = ggml_cpu_attention_of_heads_run();
        const CosyVoice3FlowResult got = flow.generate(request);
        EXPECT_GT(ggml_cpu_conv_1d_grouped_run(), convs);
        EXPECT_GT(ggml_cpu_attention_of_heads_run(), heads);
        EXPECT_EQ(got.frames, 3);
        ASSERT_EQ(got.mel.size(), want.size());
        float scale = 0.0f;
        float worst = 0.0f;
        for (std::size_t i = 0; i < want.size(); ++i) {
            scale = std::max(scale, std::abs(want[i]));
            worst = std::max(worst, std::abs(got.mel[i] - want[i]));
        }
        EXPECT_LE(worst, 1e-3f * scale) << "largest value " << scale;
    }
}

TEST(CosyVoice3FlowFullShapeTest, TheWholeNoiseTableServesOneChunk) {
    model_writers::CosyVoice3PackageOptions options;
    options.flow_width = 64;
    options.flow_blocks = 1;
    CosyVoice3DiTFlowRuntime flow(model_writers::cosyvoice3_flow_assets(options), execution(), 256u << 20, 1u << 20,
                                  assets::TensorStorageType::f32, {});
    // 7500 tokens are 15000 frames, the table's length.
    CosyVoice3FlowRequest request;
    for (std::int32_t i = 0; i < 7500; ++i) request.speech_tokens.push_back((i * 37 + 3) % 6561);
    request.prompt_mel_frames = 2;
    request.prompt_mel.assign(160, 0.1f);
    request.speaker_embedding.assign(192, 0.05f);
    request.steps = 1;
    const CosyVoice3FlowResult result = flow.generate(request);
    EXPECT_EQ(result.frames, 14998);
    for (const float v : result.mel) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace engine::models::cosyvoice3
