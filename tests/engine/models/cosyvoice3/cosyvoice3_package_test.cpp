/*
 * Takes the complete synthetic package through the layers that use it: the assets and the text
 * tokenizer, the registry with its loaders and sessions, and the frontend that turns a reference
 * recording into features. The tests only read the package, so they can run in any order once it
 * has been written. The frontend test is the exception in style: its steps build on one another,
 * because the cache filled by the first call is what the later calls are checked against.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/models/cosyvoice3/cosyvoice3_frontend.h"
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"
#include "engine/families/default_loaders.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"

// The full synthetic package, written once per test run by the package writer's test.

namespace engine::models::cosyvoice3 {
namespace {

namespace fs = std::filesystem;
using testing::ReferenceTimingLines;
using ::testing::Contains;
using ::testing::Field;

// The build defines this macro as the package directory; the path must already hold the package
// when these tests run.
const fs::path kPackage = QUILLMARSH_COSYVOICE3_PACKAGE_DIR;

runtime::ModelRegistry builtin_registry() {
    runtime::ModelRegistry registry;
    for (auto& loader : runtime::default_loaders()) registry.register_loader(loader);
    return registry;
}

TEST(CosyVoice3PackageTest, AssetsReportTheWidthAndVocabularyOfTheFile) {
    const std::shared_ptr<const CosyVoice3Assets> assets = load_cosyvoice3_assets(kPackage);
    EXPECT_EQ(assets->hidden_size, 32);
    EXPECT_EQ(assets->text_vocab_size, 151936);
    EXPECT_EQ(fs::path(assets->gguf_path).filename(), "cosyvoice3-q8_0.gguf");
    EXPECT_EQ(assets->llm_weights->require_metadata("llm.model.model.layers.23.mlp.down_proj.weight").shape,
              (std::vector<std::int64_t>{32, 4864}));

    // The package's tokenizer files and the family's special tokens fit together.
    const CosyVoice3TextTokens tokens = CosyVoice3TextTokenizer(assets).encode_zero_shot("Hello[breath]", "");
    // The prompt given is empty, yet its token list is not: it still ends with the end-of-prompt
    // id.
    EXPECT_EQ(tokens.prompt_text.back(), kEndOfPromptId);
    // The trailing [breath] tag is the last target token, and its id lies below the vocabulary
    // size of 151936 checked above.
    EXPECT_EQ(tokens.target_text.back(), 151647);
}

TEST(CosyVoice3PackageTest, ARegistryLoadWithTheFamilyHintReachesTheFamilysLoader) {
    const runtime::ModelRegistry registry = builtin_registry();
    runtime::ModelLoadRequest request;
    request.model_path = kPackage;
    // Without a hint the registry has to recognise the family from the path. Asserted, because the
    // next line dereferences the result.
    ASSERT_NE(registry.find_loader(request), nullptr);
    EXPECT_EQ(registry.find_loader(request)->family(), "cosyvoice3");

    request.family = "cosyvoice3";
    const std::unique_ptr<runtime::ILoadedVoiceModel> model = registry.load(request);
    EXPECT_EQ(model->metadata().family, "cosyvoice3");
    // Creating the session loads the networks, so this also shows that the package holds the
    // tensors they ask for.
    EXPECT_EQ(model->create_task_session({runtime::VoiceTaskKind::tts, runtime::RunMode::offline}, {})->family(),
              "cosyvoice3");

    const runtime::ModelInspection inspection = registry.inspect(request);
    EXPECT_THAT(inspection.configs, Contains(Field(&runtime::NamedAsset::name, "vocab_json")));
    EXPECT_THAT(inspection.weights, Contains(Field(&runtime::NamedAsset::name, "speech_tokenizer_weights")));

    // The path is unchanged, so only the hint can cause the refusal. It must not fall back to the
    // family that would recognise the package.
    request.family = "qwen3_tts";
    EXPECT_NE(registry.find_loader(request)->family(), "cosyvoice3");
    EXPECT_THROW(registry.load(request), std::exception);
}

TEST(CosyVoice3PackageTest, FrontendPreparesAReferenceOnceAndCachesIt) {
    const std::shared_ptr<const CosyVoice3Assets> assets = load_cosyvoice3_assets(kPackage);
    core::ExecutionContext context({core::BackendType::cpu, 0, 1, ""});
    CosyVoice3Frontend frontend(assets, context, 0, 0, assets::TensorStorageType::q8_0, 2);

    // 0.6 s of stereo at 22.05 kHz.
    runtime::AudioBuffer audio{22050, 2, {}};
    // 13230 frames at 22050 Hz are 0.6 s. Each pass appends a left sample and a right one at half
    // its level, so the buffer holds 26460 interleaved values.
    for (int i = 0; i < 13230; ++i) {
        const float v = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.05f * std::sin(1.3f * static_cast<float>(i));
        audio.samples.push_back(v);
        audio.samples.push_back(0.5f * v);
    }
    // Created before the first call so that its line is counted; the count then tells a computed
    // reference from a cached one.
    ReferenceTimingLines timing;
    // Held by value, so the comparisons below do not depend on what later calls do to the cache.
    const CosyVoice3ReferenceFeatures first = frontend.prepare_reference(audio);
    EXPECT_EQ(timing.count, 1);
    // 0.6 s at 25 tokens per second gives 15.
    EXPECT_EQ(first.token_count, 15);  // 25 tokens per second at 16 kHz
    EXPECT_EQ(first.prompt_speech_tokens.size(), 15u);
    for (const std::int32_t token : first.prompt_speech_tokens) {
        EXPECT_GE(token, 0);
        EXPECT_LT(token, 6561);
    }
    // 14400 / 480 gives 30 frames, which is two mel frames for each of the 15 speech tokens.
    EXPECT_EQ(first.prompt_mel_frames, 30);  // 14400 samples at 24 kHz, 480 per frame
    EXPECT_EQ(first.prompt_mel.size(), 30u * 80u);
    ASSERT_EQ(first.speaker_embedding.size(), 192u);
    for (const float v : first.speaker_embedding) EXPECT_TRUE(std::isfinite(v));

    // The same recording again is a hit: identical features, no timing line.
    const CosyVoice3ReferenceFeatures& second = frontend.prepare_reference(audio);
    EXPECT_EQ(timing.count, 1);
    EXPECT_EQ(second.prompt_speech_tokens, first.prompt_speech_tokens);
    EXPECT_EQ(second.prompt_mel, first.prompt_mel);
    EXPECT_EQ(second.speaker_embedding, first.speaker_embedding);

    // Released graphs are rebuilt; a recording too short for the filterbank caches nothing.
    frontend.release_graphs();
    // 399 samples at 16 kHz are one short of 25 ms.
    runtime::AudioBuffer short_audio{16000, 1, std::vector<float>(399, 0.1f)};
    try {
        frontend.prepare_reference(short_audio);
        // Reached only if nothing was thrown. An exception of another type is not caught below and
        // fails the test too.
        ADD_FAILURE() << "399 samples were accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CosyVoice3 reference audio is too short for CAMPPlus");
    }
    // The first recording is still cached after the graphs were released and another input failed.
    // The count stays at 1, so the features were not computed again.
    EXPECT_EQ(frontend.prepare_reference(audio).speaker_embedding, first.speaker_embedding);
    EXPECT_EQ(timing.count, 1);
}

}  // namespace
}  // namespace engine::models::cosyvoice3
