#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"
#include "engine/runtime/default_loaders.h"

// The full synthetic package, written once per test run by the package writer's test.

namespace engine::models::cosyvoice3 {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Field;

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
    EXPECT_EQ(tokens.prompt_text.back(), kEndOfPromptId);
    EXPECT_EQ(tokens.target_text.back(), 151647);
}

TEST(CosyVoice3PackageTest, ARegistryLoadWithTheFamilyHintReachesTheFamilysLoader) {
    const runtime::ModelRegistry registry = builtin_registry();
    runtime::ModelLoadRequest request;
    request.model_path = kPackage;
    ASSERT_NE(registry.find_loader(request), nullptr);
    EXPECT_EQ(registry.find_loader(request)->family(), "cosyvoice3");

    request.family = "cosyvoice3";
    const std::unique_ptr<runtime::ILoadedVoiceModel> model = registry.load(request);
    EXPECT_EQ(model->metadata().family, "cosyvoice3");
    EXPECT_THROW(model->create_task_session({runtime::VoiceTaskKind::tts, runtime::RunMode::offline}, {}),
                 std::runtime_error);

    const runtime::ModelInspection inspection = registry.inspect(request);
    EXPECT_THAT(inspection.configs, Contains(Field(&runtime::NamedAsset::name, "vocab_json")));
    EXPECT_THAT(inspection.weights, Contains(Field(&runtime::NamedAsset::name, "speech_tokenizer_weights")));

    request.family = "qwen3_tts";
    EXPECT_NE(registry.find_loader(request)->family(), "cosyvoice3");
    EXPECT_THROW(registry.load(request), std::exception);
}

}  // namespace
}  // namespace engine::models::cosyvoice3
