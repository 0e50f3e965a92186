#include <gtest/gtest.h>

#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/shape_mutation_check.h"

namespace engine::models::cosyvoice3 {
namespace {

// A package whose recorded shape of any one tensor disagrees with its bytes or with the network
// that reads it never loads. The text model's tensors are never read, so no shape of theirs is
// wrong: a changed one that keeps the ggml dims loads.
TEST(CosyVoice3PackageShapeMutationTest, EveryTensorWithAChangedShapeIsRefusedByTheLoad) {
    testing::TempDirectory root;
    const std::filesystem::path package = model_writers::write_cosyvoice3_package(
        root.path() / "model", {}, testing::asset_check_components({}));
    load_cosyvoice3_assets(package);

    test_support::expect_every_shape_mutant_refused(
        package, root.path(), [](const std::filesystem::path& path) { load_cosyvoice3_assets(path); },
        [](const model_writers::ShapeMutant& mutant) {
            return !mutant.ggml_dims_kept || !mutant.tensor.starts_with("blank_en/");
        },
        {{"llm/llm.model.model.embed_tokens.weight", "CosyVoice3 LLM embedding must be rank 2"}});
}

}  // namespace
}  // namespace engine::models::cosyvoice3
