#include <gtest/gtest.h>

#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/shape_mutation_check.h"

namespace engine::models::cosyvoice3 {
namespace {

// A package whose recorded shape of any one tensor disagrees with its bytes never loads. (An
// outer rank of 1 keeps the ggml dims; the networks refuse it when a session builds them.)
TEST(CosyVoice3PackageShapeMutationTest, EveryTensorWithAChangedShapeIsRefusedByTheLoad) {
    testing::TempDirectory root;
    const std::filesystem::path package = model_writers::write_cosyvoice3_package(
        root.path() / "model", {}, testing::asset_check_components({}));
    load_cosyvoice3_assets(package);

    test_support::expect_every_shape_mutant_refused(
        package, root.path(), [](const std::filesystem::path& path) { load_cosyvoice3_assets(path); },
        [](const model_writers::ShapeMutant& mutant) {
            return mutant.mutation != model_writers::ShapeMutation::outer_rank;
        });
}

}  // namespace
}  // namespace engine::models::cosyvoice3
