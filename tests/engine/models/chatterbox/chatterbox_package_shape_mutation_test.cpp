#include <gtest/gtest.h>

#include "engine/models/chatterbox/chatterbox_loader.h"
#include "tests/engine/models/chatterbox/chatterbox_small_package.h"
#include "tests/support/shape_mutation_check.h"
#include "tests/support/temp_directory.h"

namespace {

// A package whose recorded shape of any one tensor disagrees with its bytes or with the model
// never loads. An outer rank of 1 keeps the ggml dims: the load refuses it from the shapes of the
// voice encoder and the T3 checkpoints, which it checks; S3Gen's are met when it is built.
TEST(ChatterboxPackageShapeMutationTest, EveryTensorWithAChangedShapeIsRefusedByTheLoad) {
    const test_support::TempDirectory root("chatterbox_shape_mutation");
    const std::filesystem::path package =
        model_writers::write_chatterbox_package(root.path() / "model", {}, chatterbox_test::loadable_components());
    engine::models::chatterbox::load_chatterbox_model(package);

    test_support::expect_every_shape_mutant_refused(package, root.path(), [](const std::filesystem::path& path) {
        engine::models::chatterbox::load_chatterbox_model(path);
    });
}

}  // namespace
