// Loading ZipEnhancer checkpoints: what the loader accepts and keeps, and what it refuses.
#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/models/enhancement/zipenhancer/zipenhancer_test_support.h"

namespace {

using namespace engine::audio;
using zipenhancer_test::error_of;

// Loads generated checkpoints, intact or edited, and checks which tensors a ZipEnhancerModel keeps
// and which errors it raises. The intact model is shared between tests, so a test that changes or
// moves a model loads its own. Element type and rank are checked while loading, whereas a missing
// name only surfaces when the first denoise builds the graph.
bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test must come first: for a text shorter than the suffix the unsigned subtraction
    // would wrap, and compare would throw for a position past the end.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(ZipEnhancerModelTest, LoadsEveryTensorAndKeepsHostCopiesOnlyForGraphBuilding) {
    const ZipEnhancerModel& model = zipenhancer_test::seeded_model();
    const ZipEnhancerParams& params = model.state->params;
    EXPECT_EQ(params.size(), model_writers::zipenhancer_tensor_specs().size());
    std::int64_t parameters = 0;
    // Counts the names that match a suffix. If a suffix matched nothing, the per-tensor check
    // could still pass; the total of 8 x 2 + 2 x 2 = 20 would not.
    int kept = 0;
    for (const auto& [name, param] : params) {
        parameters += param.tensor.shape.num_elements();
        const bool host = ends_with(name, ".self_attn_weights.linear_pos.weight") ||
                          ends_with(name, ".norm.log_scale") || ends_with(name, ".downsample_t.bias") ||
                          ends_with(name, ".downsample_f.bias");
        // Works in both directions: a listed tensor must keep its values on the host, and any
        // other must not.
        EXPECT_EQ(!param.values.empty(), host) << name;
        kept += host ? 1 : 0;
    }
    // 8 layers with a positional weight and a log scale, 2 encoders with two downsampling biases.
    EXPECT_EQ(kept, 20);
    // A wide range rather than an exact count; the element counts of all loaded tensors are
    // summed.
    EXPECT_GT(parameters, 1'800'000);
    EXPECT_LT(parameters, 2'400'000);
    // The log scale is stored without dims.
    const Param& log_scale = require_param(params, "TSConformer.encoders.0.f_layers.0.norm.log_scale");
    // The parameter keeps the checkpoint's empty dims, while its tensor gets the shape {1} to hold
    // the one value.
    EXPECT_TRUE(log_scale.shape.empty());
    EXPECT_EQ(log_scale.tensor.shape, engine::core::TensorShape::from_dims({1}));
    EXPECT_EQ(log_scale.values.size(), 1u);
}

TEST(ZipEnhancerModelTest, RefusesCheckpointsItCannotHold) {
    struct Case {
        std::string label;
        std::function<void(model_writers::TensorFileBuilder&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        // The source lists tensors by name: "a.second" comes before "z.first".
        {"BF16 tensors",
         [](model_writers::TensorFileBuilder& b) {
             b.add_bf16("z.first", {2}, {1.0f, 2.0f});
             b.add_bf16("a.second", {2}, {1.0f, 2.0f});
         },
         "ZipEnhancer only supports F32 tensors: a.second"},
        {"rank 5",
         [](model_writers::TensorFileBuilder& b) {
             b.add("deep", {1, 1, 1, 1, 2}, {0.0f, 1.0f});
         },
         "ZipEnhancer tensor rank exceeds GGML wrapper rank"},
    };
    for (const Case& c : cases) {
        // The load itself must throw, and the message has to match in full, including the tensor
        // it names.
        EXPECT_EQ(error_of([&] { zipenhancer_test::load_edited(c.edit); }), c.message) << c.label;
    }
    // A directory without a checkpoint; only the exception's type is fixed here, not its text.
    const test_support::TempDirectory empty("zipenhancer_empty");
    EXPECT_THROW(ZipEnhancerModel::load_from_directory(empty.path()), std::runtime_error);
}

TEST(ZipEnhancerModelTest, MissingTensorIsFoundAtTheFirstDenoise) {
    const std::string name = "TSConformer.encoders.1.encoder.f_layers.0.feed_forward3.in_proj.weight";
    // The load succeeds without the tensor, since names are looked up only when the network is
    // built.
    const ZipEnhancerModel model =
        zipenhancer_test::load_edited([&](model_writers::TensorFileBuilder& b) { b.remove(name); });
    EXPECT_EQ(error_of([&] { model.denoise_mono_16k(std::vector<float>(1000, 0.1f)); }),
              "missing ZipEnhancer tensor: " + name);
    // The failed build leaves no graph behind.
    EXPECT_EQ(model.state->forward_graph, nullptr);
}

TEST(ZipEnhancerModelTest, EmptyHandlesAndInputsAreRefused) {
    const ZipEnhancerModel empty;
    EXPECT_EQ(error_of([&] { empty.denoise_mono_16k({0.1f}); }), "ZipEnhancerModel is not loaded");
    // Loaded separately because the move below empties it, which would break the shared model for
    // other tests.
    ZipEnhancerModel loaded = ZipEnhancerModel::load_from_directory(zipenhancer_test::seeded_directory());
    const ZipEnhancerModel taken = std::move(loaded);
    EXPECT_EQ(error_of([&] { loaded.denoise_mono_16k({0.1f}); }), "ZipEnhancerModel is not loaded");
    // The handle is loaded here and the input empty, the reverse of the check above, so each
    // message has one possible cause.
    EXPECT_EQ(error_of([&] { taken.denoise_mono_16k({}); }), "ZipEnhancer input waveform is empty");
}

TEST(ZipEnhancerModelTest, ShapeHelpers) {
    // No dims become {1}, the rule by which a scalar such as the log scale gets a tensor shape.
    EXPECT_EQ(tensor_shape_from_vector({}), engine::core::TensorShape::from_dims({1}));
    EXPECT_EQ(tensor_shape_from_vector({2, 3, 4, 5}), engine::core::TensorShape::from_dims({2, 3, 4, 5}));
    EXPECT_EQ(error_of([] {
                  tensor_shape_from_vector({1, 2, 3, 4, 5});
              }),
              "ZipEnhancer tensor rank exceeds GGML wrapper rank");
    Param param;
    param.shape = {64, 1, 15};
    // {64, 1, 15} and {64, 15} both hold 960 values, so dims are compared, not element counts.
    EXPECT_EQ(error_of([&] { require_shape(param, {64, 15}, "label"); }), "ZipEnhancer tensor shape mismatch: label");
    // This text is what error_of returns when nothing was thrown, so the matching shape is
    // accepted.
    EXPECT_EQ(error_of([&] { require_shape(param, {64, 1, 15}, "label"); }), "<no error>");
    EXPECT_EQ(error_of([] { require_param({}, "x"); }), "missing ZipEnhancer tensor: x");
}

}  // namespace
