// token_to_mel and the flow encoder against the committed torch reference
// (tools/fixtures/s3gen/make_s3gen_fixtures.py), driven with caller noise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/io/json.h"
#include "tests/engine/codecs/s3gen/s3gen_test_support.h"

namespace engine::codecs::s3gen {
namespace {

using testing::make_request_inputs;
using testing::make_runtime;
using testing::S3GenCheckpoint;

io::json::Value load_reference() {
    return io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/s3gen/s3gen_flow_reference.json");
}

// Converts each element with as_f32, so the expected values have the same type as the runtime's
// output when the two are compared.
std::vector<float> floats(const io::json::Value& array) {
    std::vector<float> out;
    for (const io::json::Value& v : array.as_array()) out.push_back(v.as_f32());
    return out;
}

// Indexes both vectors over the length of a, so b must be at least as long; both callers assert
// equal sizes first. Two empty vectors give 0.
float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

TEST(S3GenReference, TokenToMelMatchesTheTorchLoops) {
    const io::json::Value reference = load_reference();
    for (const io::json::Value& item : reference.require("mel_cases").as_array()) {
        SCOPED_TRACE(item.require("name").as_string());
        const S3GenConfig config =
            model_writers::tiny_s3gen_config(static_cast<std::int32_t>(item.require("flow_mode").as_i64()));
        // A case stores seeds instead of tensors: the weights are regenerated from weight_seed and
        // the request from input_seed. A change in how the support code draws its values therefore
        // moves the result away from the stored mel.
        const S3GenCheckpoint checkpoint(config, static_cast<std::uint64_t>(item.require("weight_seed").as_i64()));
        const auto runtime = make_runtime(checkpoint, config);
        const std::int64_t prompt = item.require("prompt_tokens").as_i64();
        const std::int64_t speech = item.require("speech_tokens").as_i64();
        const std::int64_t prompt_frames = item.require("prompt_frames").as_i64();
        const auto in = make_request_inputs(config, static_cast<std::uint64_t>(item.require("input_seed").as_i64()),
                                            prompt, speech, prompt_frames);
        EXPECT_EQ(runtime->is_meanflow(), config.flow_mode == 1);

        // The last argument is the seed. The flow starts from in.noise here, so the comparison
        // does not rest on the random generator.
        const S3GenMel mel = runtime->token_to_mel(in.conditioning, in.speech_tokens, speech,
                                                   item.require("steps").as_i64(), item.require("guidance").as_f32(),
                                                   item.require("cosine").as_bool(), in.noise, 5);
        EXPECT_EQ(mel.channels, 80);
        // Each token gives two frames and the prompt frames are cut from the result: 3 prompt
        // tokens, 5 speech tokens and 4 prompt frames would give 2 * 8 - 4 = 12.
        EXPECT_EQ(mel.frames, 2 * (prompt + speech) - prompt_frames);
        const std::vector<float> expected = floats(item.require("mel"));
        // Has to stop the test on a mismatch, because max_abs_difference reads expected at every
        // index of mel.mel.
        ASSERT_EQ(mel.mel.size(), expected.size());
        EXPECT_LE(max_abs_difference(mel.mel, expected), 1e-4f);
    }
}

TEST(S3GenReference, EncoderMasksThePaddedTokens) {
    const io::json::Value reference = load_reference();
    for (const io::json::Value& item : reference.require("encoder_cases").as_array()) {
        SCOPED_TRACE(item.require("name").as_string());
        const S3GenConfig config = model_writers::tiny_s3gen_config(0);
        const S3GenCheckpoint checkpoint(config, static_cast<std::uint64_t>(item.require("weight_seed").as_i64()));
        const auto runtime = make_runtime(checkpoint, config);
        const std::int64_t capacity = item.require("capacity").as_i64();
        const std::int64_t valid = item.require("valid_tokens").as_i64();
        model_writers::SeededValues values(static_cast<std::uint64_t>(item.require("embedding_seed").as_i64()));
        // Values are drawn for the whole capacity, not just for the valid tokens, so the rows past
        // valid hold real numbers that the encoder has to mask.
        const std::vector<float> embeddings = values.uniform(capacity * config.encoder_dim, 1.0f);

        const S3FlowEncoderOutput out = runtime->encode(embeddings, valid, capacity, config.encoder_dim);
        // frames covers the padded capacity and valid_frames the real tokens: capacity 6 with 4
        // valid tokens would give 12 and 8.
        EXPECT_EQ(out.frames, 2 * capacity);
        EXPECT_EQ(out.valid_frames, 2 * valid);
        EXPECT_EQ(out.width, config.encoder_dim);
        const std::vector<float> expected = floats(item.require("values"));
        ASSERT_EQ(out.values.size(), expected.size());
        EXPECT_LE(max_abs_difference(out.values, expected), 1e-4f);

        // A smaller request reuses the cached runner, so it takes embeddings of the runner's capacity.
        EXPECT_EQ(runtime->encode(embeddings, valid, capacity - 1, config.encoder_dim).values, out.values);
        // One text serves all four refusals below. Each call breaks a single condition: a capacity
        // of 0, more valid tokens than capacity, a width other than encoder_dim, and a vector that
        // does not hold capacity * width values.
        const std::string refused = "S3 flow encoder input does not match its capacity or width";
        testing::expect_runtime_error([&] { runtime->encode(embeddings, valid, 0, config.encoder_dim); }, refused);
        testing::expect_runtime_error([&] { runtime->encode(embeddings, capacity + 1, capacity, config.encoder_dim); },
                                      refused);
        testing::expect_runtime_error([&] { runtime->encode(embeddings, valid, capacity, config.encoder_dim + 2); },
                                      refused);
        testing::expect_runtime_error([&] { runtime->encode({1.0f}, valid, capacity, config.encoder_dim); }, refused);
    }
}

}  // namespace
}  // namespace engine::codecs::s3gen
