#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/models/chatterbox/chatterbox_assets.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/chatterbox_package_writer.h"
#include "tests/support/model_writers/gguf_package_mutation.h"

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
    std::map<std::string, std::vector<std::int64_t>> table;
    for (const assets::ExpectedTensorShape& entry : chatterbox_s3gen_tensor_shapes().entries()) {
        table.emplace(entry.name, entry.shape);
    }
    const model_writers::SyntheticComponent s3gen = generated_s3gen();
    ASSERT_GT(s3gen.tensors.size(), 1000u);
    for (const model_writers::SyntheticTensor& tensor : s3gen.tensors) {
        const auto found = table.find(tensor.name);
        ASSERT_NE(found, table.end()) << tensor.name;
        EXPECT_EQ(found->second, tensor.shape) << tensor.name;
    }
    EXPECT_EQ(error_of([&] {
                  assets::check_present_tensor_shapes(*model_writers::make_synthetic_tensor_source(s3gen, 1),
                                                       chatterbox_s3gen_tensor_shapes());
              }),
              "<no error>");
}

// Each tensor alone with its shape changed as a damaged package would record it: the check names it.
TEST(ChatterboxAssetsTest, AnyS3GenTensorAtAnotherShapeIsRefusedByName) {
    using model_writers::ShapeMutation;
    const assets::ExpectedTensorShapes table = chatterbox_s3gen_tensor_shapes();
    const model_writers::SyntheticComponent s3gen = generated_s3gen();
    for (const model_writers::SyntheticTensor& tensor : s3gen.tensors) {
        for (const ShapeMutation mutation : {ShapeMutation::swapped, ShapeMutation::outer_rank, ShapeMutation::off_by_one}) {
            std::vector<std::int64_t> shape = model_writers::mutated_shape(tensor.shape, mutation);
            if (shape.empty()) continue;
            model_writers::SyntheticComponent alone{"s3gen", {tensor}};
            alone.tensors.front().shape = std::move(shape);
            const std::string error = error_of(
                [&] { assets::check_present_tensor_shapes(*model_writers::make_synthetic_tensor_source(alone, 1), table); });
            EXPECT_EQ(error, "tensor shape mismatch for " + tensor.name) << model_writers::shape_mutation_name(mutation);
        }
    }
}

}  // namespace
}  // namespace engine::models::chatterbox
