/*
 * Checks the speaker encoder runtime against a stored reference embedding and pins its rules for
 * audio length, feature shape and model type. The suite writes one tiny base model, with the seed
 * and width named in the reference file, and most tests share the loaded assets while building
 * runtimes of their own. Audio from tone goes through encode, which includes the mel front end;
 * features from formula_features go to encode_features and skip it. Embeddings are compared with
 * each other exactly, and only the stored reference gets a tolerance.
 */
#include "engine/models/qwen3_tts/qwen3_speaker_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"
#include "tests/support/expected_error.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::TempDirectory;

const std::filesystem::path kReference =
    std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "qwen3_tts" / "speaker_encoder_reference.json";
// The two figures agree at 256 samples a frame: 5 * 256 = 1280. The audio path and the feature
// path must both refuse with this text.
const std::string kTooShort =
    "Qwen3 speaker encoder reference audio is too short: at least 5 mel frames "
    "(1280 samples at 24000 Hz) are "
    "required";

// The generator script's feature formula, evaluated in double and rounded to float.
Qwen3SpeakerFeatures formula_features(std::int64_t frames) {
    Qwen3SpeakerFeatures features;
    features.frames = frames;
    // Values are stored mel by mel, so entry (m, t) sits at m * frames + t; with 6 frames, mel 2
    // starts at index 12. Swapping the loops would give transposed input of the same size. mels is
    // left at its default, which has to agree with the 128 here.
    for (std::int64_t m = 0; m < 128; ++m) {
        for (std::int64_t t = 0; t < frames; ++t) {
            const double md = static_cast<double>(m);
            const double td = static_cast<double>(t);
            features.values.push_back(
                static_cast<float>(-3.0 + 2.0 * std::sin(0.3 * td + 0.11 * md) + std::cos(0.07 * md * td)));
        }
    }
    return features;
}

// samples counts per channel, so tone(24000, 48000, 2) holds 48000 interleaved floats and lasts
// half a second. The channels are equal, so averaging them gives back the mono clip.
runtime::AudioBuffer tone(std::int64_t samples, std::int32_t rate = 24000, std::int32_t channels = 1,
                          double hz = 220.0) {
    runtime::AudioBuffer audio{rate, channels, {}};
    for (std::int64_t i = 0; i < samples; ++i) {
        // The second term folds i * i into 0..10006 before the sine (i = 101 gives 10201 % 10007 =
        // 194), so the clip is more than a pure sine yet the same on each call.
        const float value = static_cast<float>(0.3 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate) +
                                               0.1 * std::sin(0.013 * static_cast<double>(i * i % 10007)));
        for (std::int32_t c = 0; c < channels; ++c) {
            audio.samples.push_back(value);
        }
    }
    return audio;
}

// A base model with speaker-encoder weights (written once for the suite) and one CPU context.
class Qwen3SpeakerEncoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const io::json::Value reference = io::json::parse_file(kReference);
        directory_ = std::make_unique<TempDirectory>("qwen3_speaker_encoder");
        model_writers::Qwen3TTSTinyModel model;
        // Seed and width come from the reference file because the weights written here must be the
        // ones its embedding belongs to.
        model.seed = static_cast<std::uint64_t>(reference.require("seed").as_number());
        model.tts_model_type = "base";
        model.speaker_enc_dim = static_cast<std::int64_t>(reference.require("enc_dim").as_number());
        model.speaker_encoder_weights = true;
        model_writers::write_qwen3_tts_model(directory_->path() / "model", model);
        assets_ = load_qwen3_tts_assets(directory_->path() / "model");
    }
    static void TearDownTestSuite() {
        assets_.reset();
        directory_.reset();
    }

    // Each call builds a new runtime over the shared assets, which is how a test gets an encoder
    // that has done no work yet.
    std::unique_ptr<Qwen3TTSEcapaTdnnEncoderRuntime> make_runtime(std::uint64_t arena_bytes = std::uint64_t{32} << 20) {
        return std::make_unique<Qwen3TTSEcapaTdnnEncoderRuntime>(assets_, context_, arena_bytes,
                                                                 assets::TensorStorageType::f32);
    }

    static inline std::unique_ptr<TempDirectory> directory_;
    static inline std::shared_ptr<const Qwen3TTSAssets> assets_;
    // Not static: gtest constructs the fixture anew for each test, so tests share the assets but
    // not this context.
    core::ExecutionContext context_{core::BackendConfig{core::BackendType::cpu, 0, 2, ""}};
};

TEST_F(Qwen3SpeakerEncoder, EmbeddingMatchesTorchReference) {
    const io::json::Value reference = io::json::parse_file(kReference);
    const auto frames = static_cast<std::int64_t>(reference.require("frames").as_number());
    // The session's default arena, and the option's minimum, far below the graph's own needs.
    for (const std::uint64_t arena : {std::uint64_t{32} << 20, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(::testing::Message() << "arena " << arena << " bytes");
        const auto runtime = make_runtime(arena);
        // Feeding features directly keeps the mel front end out of the comparison, so a mismatch
        // points at the network or its weights.
        const Qwen3SpeakerEmbedding embedding = runtime->encode_features(formula_features(frames));
        const io::json::Value::Array& expected = reference.require("embedding").as_array();
        ASSERT_EQ(embedding.dim, static_cast<std::int64_t>(expected.size()));
        ASSERT_EQ(embedding.values.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(embedding.values[i], expected[i].as_number(), 1e-4) << "value " << i;
        }
    }
}

TEST_F(Qwen3SpeakerEncoder, SameClipGivesSameEmbeddingWhateverCameBefore) {
    const runtime::AudioBuffer short_clip = tone(12000);
    const runtime::AudioBuffer long_clip = tone(36000, 24000, 1, 330.0);

    const auto fresh = make_runtime();
    const Qwen3SpeakerFeatures features = fresh->extract_features(short_clip);
    // 12000 / 256 = 46.875, and the partial frame is dropped.
    EXPECT_EQ(features.frames, 46);
    EXPECT_EQ(features.mels, 128);
    const Qwen3SpeakerEmbedding expected = fresh->encode(short_clip);

    const auto used = make_runtime();
    const Qwen3SpeakerEmbedding long_embedding = used->encode(long_clip);
    // Without this check an encoder that ignored its input would pass the equalities below.
    EXPECT_NE(long_embedding, expected);
    // This runtime has just handled 36000 samples (140 frames), so leftovers from the longer clip
    // would show here; the second call repeats the same length.
    EXPECT_EQ(used->encode(short_clip), expected);
    EXPECT_EQ(used->encode(short_clip), expected);
}

TEST_F(Qwen3SpeakerEncoder, StereoAt48kIsMixedAndResampledFirst) {
    const auto runtime = make_runtime();
    const runtime::AudioBuffer stereo = tone(24000, 48000, 2);
    const Qwen3SpeakerFeatures features = runtime->extract_features(stereo);
    // Both clips last 24000 / 48000 = 0.5 s. Reading the interleaved floats as mono would double
    // the length.
    EXPECT_EQ(features.frames, compute_qwen3_speaker_mel(tone(24000, 48000, 1), 1).frames);
    EXPECT_EQ(runtime->encode(stereo), runtime->encode(tone(24000, 48000, 1)));
}

TEST_F(Qwen3SpeakerEncoder, RefusesClipsShorterThanTheReflectPaddingBeforeAnyGraph) {
    const auto runtime = make_runtime();
    // 1280 samples give exactly 5 frames; one fewer gives 4, and 384 or fewer cannot even be
    // reflected by the front end.
    EXPECT_EQ(runtime->extract_features(tone(1280)).frames, 5);
    EXPECT_NO_THROW(runtime->encode(tone(1280)));
    // 384 and 385 lie on either side of the reflection limit and 1279 is the longest refused clip;
    // the message must be the same on both sides.
    for (const std::int64_t samples :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{384}, std::int64_t{385}, std::int64_t{1279}}) {
        SCOPED_TRACE(samples);
        test_support::expect_error([&] { runtime->encode(tone(samples)); }, kTooShort);
    }
    // 2559 samples at 48000 Hz amount to 1279.5 at 24000 Hz, so the minimum applies to the
    // resampled length.
    test_support::expect_error([&] { runtime->encode(tone(2559, 48000)); }, kTooShort);
    test_support::expect_error([&] { runtime->encode_features(formula_features(4)); }, kTooShort);

    // Six frames pass the length rule, which leaves the mel count as the reason for refusal:
    // values holds 128 * 6 = 768 floats while mels claims 80 * 6 = 480.
    Qwen3SpeakerFeatures wrong = formula_features(6);
    wrong.mels = 80;
    test_support::expect_error([&] { runtime->encode_features(wrong); }, "Qwen3 speaker feature tensor has invalid shape");
}

TEST_F(Qwen3SpeakerEncoder, RefusesModelsWithoutSpeakerEncoder) {
    test_support::expect_error([&] { Qwen3TTSEcapaTdnnEncoderRuntime(nullptr, context_, 1 << 20, assets::TensorStorageType::f32); }, "Qwen3 speaker encoder requires assets");
    TempDirectory directory("qwen3_speaker_encoder_design");
    model_writers::Qwen3TTSTinyModel model;
    model.tts_model_type = "voice_design";
    model_writers::write_qwen3_tts_model(directory.path() / "model", model);
    // Loading stands outside expect_error because it must succeed; the refusal belongs to the
    // runtime's constructor.
    const std::shared_ptr<const Qwen3TTSAssets> assets = load_qwen3_tts_assets(directory.path() / "model");
    test_support::expect_error([&] { Qwen3TTSEcapaTdnnEncoderRuntime(assets, context_, 1 << 20, assets::TensorStorageType::f32); }, "Qwen3 speaker encoder requires a base "
                                                  "model with speaker_encoder_config");
}

TEST_F(Qwen3SpeakerEncoder, EncoderWidthFollowsTheConfiguration) {
    TempDirectory directory("qwen3_speaker_encoder_wide");
    model_writers::Qwen3TTSTinyModel model;
    model.tts_model_type = "base";
    // Only the width is checked here, so the seed keeps its default and no reference values are
    // needed.
    model.speaker_enc_dim = 2048;
    model.speaker_encoder_weights = true;
    model_writers::write_qwen3_tts_model(directory.path() / "model", model);
    const Qwen3TTSEcapaTdnnEncoderRuntime runtime(load_qwen3_tts_assets(directory.path() / "model"), context_,
                                                  std::uint64_t{32} << 20, assets::TensorStorageType::f32);
    const Qwen3SpeakerEmbedding embedding = runtime.encode_features(formula_features(8));
    EXPECT_EQ(embedding.dim, 2048);
    EXPECT_EQ(embedding.values.size(), 2048u);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
