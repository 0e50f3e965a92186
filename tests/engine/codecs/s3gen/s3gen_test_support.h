/*
 * S3GenCheckpoint writes seeded weights to disk and reopens them as a tensor source, from which
 * make_runtime builds a runtime on one CPU context shared by the process. The checkpoint, the
 * runtime and make_request_inputs need the same config, since it fixes tensor shapes, vocabulary
 * and channel counts alike. The inputs take a seed of their own, so weights and requests can vary
 * separately.
 */
#pragma once

// Tiny S3Gen checkpoints written to a temporary file by the shared model writer and loaded on
// the CPU back end, and the inputs the tests and the torch fixtures draw from one seeded stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/s3gen/s3gen_runtime.h"
#include "engine/core/execution_context.h"
#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/s3gen_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "tests/support/unique_test_file.h"

namespace engine::codecs::s3gen::testing {

// Owns the file at path_ until destruction. Copying is deleted because two owners would both
// remove the same path.
class S3GenCheckpoint {
public:
    S3GenCheckpoint(const S3GenConfig& config, std::uint64_t seed,
                    const std::function<void(model_writers::TensorFileBuilder&)>& edit = {}) {
        path_ = test_support::unique_test_file("s3gen", this, ".safetensors");
        model_writers::TensorFileBuilder builder(seed);
        model_writers::add_s3gen_flow_tensors(builder, config, "flow.");
        // A copy, so the prefix and weight format set for writing do not leak into the caller's
        // config.
        modules::HiftVocoderConfig vocoder = config.vocoder;
        vocoder.prefix = "mel2wav.";
        vocoder.weight_format = 1;
        model_writers::add_hift_vocoder_tensors(builder, vocoder);
        // The edit runs once both sets of tensors are in the builder and before the file is
        // written, so its changes reach the disk.
        if (edit) edit(builder);
        builder.write(path_);
    }
    ~S3GenCheckpoint() {
        std::error_code ignored;
        // The error_code overload reports a failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove(path_, ignored);
    }
    S3GenCheckpoint(const S3GenCheckpoint&) = delete;
    S3GenCheckpoint& operator=(const S3GenCheckpoint&) = delete;

    assets::TensorSourcePtr source() const { return assets::open_tensor_source(path_); }

private:
    std::filesystem::path path_;
};

inline core::ExecutionContext& cpu_context() {
    static core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, 1, {}});
    return context;
}

inline std::unique_ptr<S3GenRuntime> make_runtime(const S3GenCheckpoint& checkpoint, const S3GenConfig& config,
                                                  bool reuse = false) {
    S3GenRuntimeOptions options;
    options.weight_type = assets::TensorStorageType::f32;
    options.reuse_flow_graphs = reuse;
    return std::make_unique<S3GenRuntime>(checkpoint.source(), cpu_context(), config, options, S3GenWeightBinding{});
}

// The inputs of one request, drawn in this order from the writer's stream (the fixture
// generator reproduces it): prompt tokens, speech tokens, prompt features, speaker embedding,
// noise. Tokens are the stream's top bits modulo the vocabulary.
struct S3GenRequestInputs {
    S3GenConditioning conditioning;
    std::vector<std::int32_t> speech_tokens;
    std::vector<float> noise;
};

inline S3GenRequestInputs make_request_inputs(const S3GenConfig& config, std::uint64_t seed, std::int64_t prompt,
                                              std::int64_t speech, std::int64_t prompt_frames) {
    model_writers::SeededValues values(seed);
    S3GenRequestInputs in;
    // The shift leaves 24 bits, so the result fits an int32 and is not negative: top bits of 1000
    // with a vocabulary of 300 give token 100. The vocabulary must not be zero.
    const auto token = [&] { return static_cast<std::int32_t>((values.next_u64() >> 40) % config.vocab_size); };
    for (std::int64_t i = 0; i < prompt; ++i) in.conditioning.prompt_tokens.push_back(token());
    for (std::int64_t i = 0; i < speech; ++i) in.speech_tokens.push_back(token());
    in.conditioning.prompt_token_count = prompt;
    in.conditioning.prompt_features = values.uniform(prompt_frames * config.mel_channels, 2.0f);
    in.conditioning.prompt_feature_frames = prompt_frames;
    in.conditioning.prompt_feature_channels = config.mel_channels;
    in.conditioning.speaker_embedding = values.uniform(config.speaker_embedding_dim, 1.0f);
    in.conditioning.speaker_embedding_dim = config.speaker_embedding_dim;
    // One value per channel and mel frame, over prompt and speech together: 4 channels, 3 + 5
    // tokens and a ratio of 2 give 4 * 8 * 2 = 64 values.
    in.noise = values.uniform(config.mel_channels * (prompt + speech) * config.token_mel_ratio, 1.7f);
    return in;
}

// Passes when the call throws a std::runtime_error whose text equals the whole message. An
// exception of an unrelated type is not caught here and reaches the test framework.
inline void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure; expected \"" << message << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

}  // namespace engine::codecs::s3gen::testing
