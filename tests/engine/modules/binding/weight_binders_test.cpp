/*
 * Writes small layers to a file, binds them by name prefix into a weight store and compares what
 * the store holds after upload with the values written. Data runs from values_ through the file
 * and the opened source to the binders, and upload has to follow the binding calls before a tensor
 * is read back. The fixture repeats this for a safetensors file and for a GGUF file converted from
 * it, so both containers must give the same results. Further tests feed a bound record to its
 * module and check that a missing or misshapen tensor is reported by name.
 */
#include "engine/modules/binding/weight_binders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/assets/gguf_conversion.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/modules/module_test_support.h"
#include "tests/engine/modules/module_weight_file.h"

namespace engine::modules {
namespace {

using assets::TensorStorageType;
using core::BackendWeightStore;
using namespace testing;

// Steps of 0.25 from these starts are exact in binary, so results can be compared for equality:
// counting(3, 5.0f) is {5, 5.25, 5.5}.
std::vector<float> counting(std::size_t count, float start) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = start + 0.25f * static_cast<float>(i);
    }
    return values;
}

// One layer of each kind in a safetensors file written by the engine, and the same tensors in
// a GGUF container converted from it; every test runs against both sources.
class WeightBindersTest : public ::testing::TestWithParam<bool> {
protected:
    // Runs after the member initialisers, so values_ is filled by the time the file is written
    // from it.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string stem = std::string("binders_") + info->name();
        // The name of a parameterised test contains a slash before its suffix, which would split
        // the directory name in two. With the slash replaced, the suffix still keeps the two
        // sources in separate directories.
        for (char& c : stem) {
            c = c == '/' ? '_' : c;
        }
        directory_ = std::filesystem::path(::testing::TempDir()) / stem;
        std::filesystem::create_directories(directory_);
        const std::filesystem::path safetensors = directory_ / "layers.safetensors";
        // Three entries exist for special cases: norm.weight is stored as F16 to show it widened
        // on load, wide.weight has two input channels per filter, and scale_only has no bias.
        io::write_safetensors_file(safetensors, {
                                                    f32_entry("proj.weight", {3, 4}, values_.at("proj.weight")),
                                                    f32_entry("proj.bias", {3}, values_.at("proj.bias")),
                                                    f32_entry("conv.weight", {3, 2, 3}, values_.at("conv.weight")),
                                                    f32_entry("conv.bias", {3}, values_.at("conv.bias")),
                                                    f32_entry("dw.weight", {2, 1, 3}, values_.at("dw.weight")),
                                                    f32_entry("dw.bias", {2}, values_.at("dw.bias")),
                                                    f32_entry("wide.weight", {2, 2, 3}, counting(12, 0.0f)),
                                                    f16_entry("norm.weight", {4}, values_.at("norm.weight")),
                                                    f32_entry("norm.bias", {4}, values_.at("norm.bias")),
                                                    f32_entry("scale_only.weight", {4}, values_.at("norm.weight")),
                                                });
        std::filesystem::path path = safetensors;
        if (GetParam()) {
            path = directory_ / "layers.gguf";
            assets::convert_tensor_source_to_gguf(safetensors, path, TensorStorageType::native, false, false);
        }
        source_ = assets::open_tensor_source(path);
    }
    void TearDown() override {
        // The source goes first because it may still hold the file open, and some platforms refuse
        // to delete an open file.
        source_.reset();
        std::filesystem::remove_all(directory_);
    }

    // The tensor's values after the store's upload.
    static std::vector<float> uploaded(const core::TensorValue& value) { return core::read_tensor_float(value.tensor); }

    // Flat values with the last dimension running fastest. The file and the expectations both draw
    // on this map, so a change here keeps them in step.
    std::map<std::string, std::vector<float>> values_{
        {"proj.weight", counting(12, -1.0f)}, {"proj.bias", counting(3, 5.0f)},  {"conv.weight", counting(18, -2.0f)},
        {"conv.bias", counting(3, 7.0f)},     {"dw.weight", counting(6, 0.5f)},  {"dw.bias", counting(2, -3.0f)},
        {"norm.weight", counting(4, 1.0f)},   {"norm.bias", counting(4, 0.75f)},
    };
    std::filesystem::path directory_;
    assets::TensorSourcePtr source_;
    // Must stay above store_, which takes the raw pointer: members are built in this order and
    // destroyed in reverse, so the back end outlives the store.
    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    BackendWeightStore store_{backend_.get(), core::BackendType::cpu, "layers", 64 * 1024};
};

TEST_P(WeightBindersTest, ReadWeightAndBiasIntoTheStore) {
    // The weight is stored as F32 and requested as F16, so this binding also covers a conversion.
    // The sizes are 3 outputs by 4 inputs, the order of the stored shape.
    const LinearWeights linear =
        binding::linear_from_source(store_, *source_, "proj", TensorStorageType::f16, 3, 4, true);
    const Conv1dWeights conv =
        binding::conv1d_from_source(store_, *source_, "conv", TensorStorageType::native, 3, 2, 3, true);
    const DepthwiseConv1dWeights depthwise =
        binding::depthwise_conv1d_from_source(store_, *source_, "dw", TensorStorageType::f32, 2, 3, true);
    const NormWeights norm = binding::norm_from_source(store_, *source_, "norm", 4);
    // One upload serves the four layers bound above.
    store_.upload();

    expect_consistent(linear.weight, TensorShape::from_dims({3, 4}), GGML_TYPE_F16);
    expect_consistent(conv.weight, TensorShape::from_dims({3, 2, 3}), GGML_TYPE_F32);
    expect_consistent(depthwise.weight, TensorShape::from_dims({2, 1, 3}), GGML_TYPE_F32);
    // Biases and norm parameters are F32 whatever the weight's storage and the stored type.
    ASSERT_TRUE(linear.has_bias && conv.bias && depthwise.bias && norm.has_weight && norm.has_bias);
    for (const core::TensorValue* value : {&linear.bias, &*conv.bias, &*depthwise.bias, &norm.weight, &norm.bias}) {
        EXPECT_EQ(value->tensor->type, GGML_TYPE_F32);
    }
    // A tolerance is allowed here because this weight was narrowed to F16. The others end up as
    // F32 and are compared exactly.
    expect_close(uploaded(linear.weight), values_.at("proj.weight"), 1e-3, 1e-3);
    EXPECT_EQ(uploaded(linear.bias), values_.at("proj.bias"));
    EXPECT_EQ(uploaded(conv.weight), values_.at("conv.weight"));
    EXPECT_EQ(uploaded(*conv.bias), values_.at("conv.bias"));
    EXPECT_EQ(uploaded(depthwise.weight), values_.at("dw.weight"));
    EXPECT_EQ(uploaded(*depthwise.bias), values_.at("dw.bias"));
    // Although stored as F16, the values 1, 1.25, 1.5 and 1.75 fit that type exactly, so equality
    // holds after widening.
    EXPECT_EQ(uploaded(norm.weight), values_.at("norm.weight"));
    EXPECT_EQ(uploaded(norm.bias), values_.at("norm.bias"));
}

// Without use_bias only the weight is read, even where the file holds a bias.
TEST_P(WeightBindersTest, BiasLeftOutUnlessWanted) {
    const LinearWeights linear =
        binding::linear_from_source(store_, *source_, "proj", TensorStorageType::native, 3, 4, false);
    const Conv1dWeights conv =
        binding::conv1d_from_source(store_, *source_, "conv", TensorStorageType::native, 3, 2, 3, false);
    const DepthwiseConv1dWeights depthwise =
        binding::depthwise_conv1d_from_source(store_, *source_, "dw", TensorStorageType::native, 2, 3, false);
    store_.upload();
    // A linear record reports a missing bias through a flag and an invalid tensor, the convolution
    // records through an empty optional.
    EXPECT_FALSE(linear.has_bias);
    EXPECT_FALSE(linear.bias.valid());
    EXPECT_FALSE(conv.bias.has_value());
    EXPECT_FALSE(depthwise.bias.has_value());
    EXPECT_EQ(uploaded(linear.weight), values_.at("proj.weight"));
}

// The bound records feed the modules directly.
TEST_P(WeightBindersTest, BoundLinearProjects) {
    const LinearWeights weights =
        binding::linear_from_source(store_, *source_, "proj", TensorStorageType::native, 3, 4, true);
    store_.upload();
    ModuleGraph graph;
    const std::vector<float> x = {1.0f, -2.0f, 0.5f, 3.0f};
    const TensorValue out = LinearModule({.in_features = 4, .out_features = 3, .use_bias = true})
                                .build(graph.context(), graph.input(TensorShape::from_dims({1, 4}), x), weights);
    // The projection is worked out by hand, row o of the weight starting at o * 4. For o = 0 the
    // weights -1, -0.75, -0.5, -0.25 against x give -0.5, and the bias 5 makes it 4.5.
    std::vector<float> expected;
    for (std::size_t o = 0; o < 3; ++o) {
        double sum = values_.at("proj.bias")[o];
        for (std::size_t i = 0; i < 4; ++i) {
            sum += static_cast<double>(values_.at("proj.weight")[o * 4 + i]) * x[i];
        }
        expected.push_back(static_cast<float>(sum));
    }
    expect_close(graph.compute(out), expected);
}

TEST_P(WeightBindersTest, MissingOrMisshapenTensorsFail) {
    // Binding and upload sit in the same checked call, so a binder may fail at either point. Each
    // call gets its own store, which keeps a failed binding out of the next case, and the message
    // must contain the tensor's full name.
    const auto fails_on_upload = [&](const std::function<void(BackendWeightStore&)>& bind, const std::string& text) {
        BackendWeightStore store(backend_.get(), core::BackendType::cpu, "layers", 64 * 1024);
        EXPECT_THAT(
            [&] {
                bind(store);
                store.upload();
            },
            ::testing::Throws<std::runtime_error>(
                ::testing::Property(&std::runtime_error::what, ::testing::HasSubstr(text))));
    };
    // A norm always reads its bias.
    fails_on_upload([&](BackendWeightStore& s) { binding::norm_from_source(s, *source_, "scale_only", 4); },
                    "scale_only.bias");
    // A depthwise weight has one input channel per filter.
    fails_on_upload(
        [&](BackendWeightStore& s) {
            // The file holds [2, 2, 3] where [2, 1, 3] is expected for two filters of width 3.
            binding::depthwise_conv1d_from_source(s, *source_, "wide", TensorStorageType::native, 2, 3, false);
        },
        "wide.weight");
    // Here the kernel size is wrong: 4 is asked for and the stored weight has 3.
    fails_on_upload(
        [&](BackendWeightStore& s) {
            binding::conv1d_from_source(s, *source_, "conv", TensorStorageType::native, 3, 2, 4, false);
        },
        "conv.weight");
    // No entry carries this prefix at all, so the weight itself is reported missing.
    fails_on_upload(
        [&](BackendWeightStore& s) {
            binding::linear_from_source(s, *source_, "absent", TensorStorageType::f32, 3, 4, false);
        },
        "absent.weight");
}

// The suffix returned here becomes part of the test name, and through it of the directory that
// SetUp creates, so the two must differ.
INSTANTIATE_TEST_SUITE_P(Sources, WeightBindersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "gguf" : "safetensors"; });

}  // namespace
}  // namespace engine::modules
