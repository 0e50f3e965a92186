#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/models/chatterbox/chatterbox_assets.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/chatterbox_package_writer.h"
#include "tests/support/shape_mutation_check.h"

namespace engine::models::chatterbox {
namespace {

using test_support::error_of;

// The S3Gen source of the generated package: every network at its real width, laid out by the
// shared checkpoint writers (metadata only; no value is made unless read).
model_writers::SyntheticComponent generated_s3gen() {
    for (model_writers::SyntheticComponent& component : model_writers::chatterbox_package_inventory({})) {
        if (component.prefix == "s3gen") return component;
    }
    throw std::runtime_error("no s3gen component");
}

TEST(ChatterboxAssetsTest, TheS3GenTableHoldsEveryGeneratedTensorAtItsShape) {
    const model_writers::SyntheticComponent s3gen = generated_s3gen();
    ASSERT_FALSE(s3gen.tensors.empty());
    test_support::expect_table_holds_component(s3gen, chatterbox_s3gen_tensor_shapes());
    EXPECT_EQ(error_of([&] {
                  assets::check_present_tensor_shapes(*model_writers::make_synthetic_tensor_source(s3gen, 1),
                                                       chatterbox_s3gen_tensor_shapes());
              }),
              "<no error>");
}

// Each tensor alone with its shape changed as a damaged package would record it: the check names it.
TEST(ChatterboxAssetsTest, AnyS3GenTensorAtAnotherShapeIsRefusedByName) {
    test_support::expect_every_table_mutant_refused(generated_s3gen(), chatterbox_s3gen_tensor_shapes());
}

}  // namespace
}  // namespace engine::models::chatterbox
