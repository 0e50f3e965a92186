#include <gtest/gtest.h>

#include "engine/models/qwen3_tts/qwen3_tts_loader.h"
#include "tests/engine/models/qwen3_tts/session_test_support.h"
#include "tests/support/shape_mutation_check.h"
#include "tests/support/temp_directory.h"

namespace engine::models::qwen3_tts {
namespace {

// A package whose recorded shape of any one tensor disagrees with its bytes or with the model
// never loads: the model's load refuses it, before any session reads a weight.
// The base model adds the speaker encoder and the speech tokenizer's encoder.
TEST(Qwen3TTSPackageShapeMutationTest, EveryTensorWithAChangedShapeIsRefusedByTheLoad) {
    for (const char* type : {"voice_design", "base"}) {
        SCOPED_TRACE(type);
        const test_support::TempDirectory root("qwen3_tts_shape_mutation");
        model_writers::write_qwen3_tts_model(root.path() / "model", testing::tiny_session_model(type));
        const std::filesystem::path package = root.path() / "model.gguf";
        model_writers::convert_qwen3_tts_model_to_gguf(root.path() / "model", package);
        const auto load = [](const std::filesystem::path& path) { load_qwen3_tts_model(path); };
        load(package);

        test_support::expect_every_shape_mutant_refused(package, root.path(), load);
    }
}

}  // namespace
}  // namespace engine::models::qwen3_tts
