/*
 * Checks a tensor source view that hides each stored weight-norm pair, a direction tensor v and a
 * scale tensor g, and shows one F32 tensor computed from them in its place. The tests fill an
 * in-memory source with known floats, wrap it with a list of name patterns, then read back names,
 * values, raw bytes and error texts. The last test also pushes folded values into ggml tensors and
 * reads them back. Folding follows g * v / |v|, with the norm taken separately for each index of
 * the first dimension.
 */
#include "engine/assets/weight_norm_folding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "ggml-backend.h"
#include "tests/engine/assets/assets_test_support.h"

namespace {

using engine::assets::ExpectedShape;
using engine::assets::make_weight_norm_folded_tensor_source;
using engine::assets::TensorSourcePtr;
using engine::assets::TensorStorageType;
using assets_test::error_of;
using assets_test::f32_bytes;
using assets_test::MemoryTensorSource;

// v of dims [4, 2, 3] with channels of different lengths; g of dims [4, 1, 1], one negative.
const std::vector<float> k_values = assets_test::ramp(24, 0.37f);
// One scale per index of the first dimension. The negative entry tells a fold that keeps the sign
// of g from one that uses its magnitude.
const std::vector<float> k_scales{2.0f, -0.5f, 3.25f, 1.0f};

// The names are parameters so that the same floats can be stored under another naming scheme and
// the results compared. other.bias belongs to no pair and must pass through the view untouched.
std::shared_ptr<MemoryTensorSource> conv_base(const std::string& value_name = "conv.weight_v",
                                              const std::string& scale_name = "conv.weight_g") {
    auto base = std::make_shared<MemoryTensorSource>();
    base->add(value_name, "F32", {4, 2, 3}, f32_bytes(k_values));
    base->add(scale_name, "F32", {4, 1, 1}, f32_bytes(k_scales));
    base->add("other.bias", "F32", {2}, f32_bytes({1.0f, 2.0f}));
    return base;
}

// Keeps the order of tensors(), so comparisons against a literal list check the listing order as
// well as its content.
std::vector<std::string> names_of(const TensorSourcePtr& source) {
    std::vector<std::string> names;
    for (const auto& metadata : source->tensors()) {
        names.push_back(metadata.name);
    }
    return names;
}

TEST(WeightNormFolding, ShowsOneF32TensorPerPairAndHidesTheStoredPair) {
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(conv_base(), {"conv.*"});
    EXPECT_EQ(names_of(view), (std::vector<std::string>{"conv.weight", "other.bias"}));
    const auto metadata = view->require_metadata("conv.weight");
    EXPECT_EQ(metadata.dtype, "F32");
    EXPECT_EQ(metadata.shape, (std::vector<std::int64_t>{4, 2, 3}));
    // A hidden name must fail with the same text as a name that was never stored, in metadata and
    // value reads alike.
    for (const std::string hidden : {"conv.weight_v", "conv.weight_g"}) {
        EXPECT_FALSE(view->has_tensor(hidden));
        EXPECT_EQ(error_of([&] { view->require_metadata(hidden); }), "missing tensor: " + hidden);
        EXPECT_EQ(error_of([&] { view->require_f32(hidden, std::nullopt); }), "missing tensor: " + hidden);
    }
    // The folded tensor exists only as F32, so an integer read of it is reported as missing even
    // though has_tensor would find the name.
    EXPECT_EQ(error_of([&] { view->require_i64_scalar("conv.weight"); }), "missing tensor: conv.weight");
    EXPECT_EQ(view->require_f32("other.bias", std::nullopt), (std::vector<float>{1.0f, 2.0f}));
    // The optional read signals a hidden tensor with an empty result instead of an exception.
    EXPECT_FALSE(view->optional_f32("conv.weight_v", std::nullopt).has_value());
}

TEST(WeightNormFolding, EveryChannelHasNormOfItsScaleAndTheDirectionOfV) {
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(conv_base(), {"conv.*"});
    const std::vector<float> folded = view->require_f32("conv.weight", {4, 2, 3});
    ASSERT_EQ(folded.size(), 24u);
    // Each channel owns 2 * 3 = 6 consecutive values, so channel 1 covers indices 6 to 11.
    for (std::size_t channel = 0; channel < 4; ++channel) {
        double norm_v = 0.0;
        double norm_w = 0.0;
        for (std::size_t j = 0; j < 6; ++j) {
            norm_v += double(k_values[channel * 6 + j]) * k_values[channel * 6 + j];
            norm_w += double(folded[channel * 6 + j]) * folded[channel * 6 + j];
        }
        // A norm cannot be negative, hence the abs: channel 1 with scale -0.5 must have norm 0.5.
        // The sign is checked by the direction loop below.
        EXPECT_NEAR(std::sqrt(norm_w), std::abs(k_scales[channel]), 1e-6) << channel;
        for (std::size_t j = 0; j < 6; ++j) {
            const double direction = k_values[channel * 6 + j] / std::sqrt(norm_v);
            EXPECT_NEAR(folded[channel * 6 + j], k_scales[channel] * direction, 1e-6) << channel << "," << j;
        }
    }
    // Recomputed on every read, the same bits each time.
    EXPECT_EQ(view->require_f32("conv.weight", std::nullopt), folded);
    // The raw byte path must agree bit for bit with the float path, so no tolerance is used.
    const auto raw = view->require_tensor_data("conv.weight");
    EXPECT_EQ(raw.dtype, "F32");
    EXPECT_EQ(raw.data, f32_bytes(folded));
}

TEST(WeightNormFolding, PatternsDecideWhichPairsFold) {
    // Patterns are matched against the folded name, not the stored ones: "conv.weight" folds
    // without a suffix, while "conv" has no wildcard and does not act as a prefix. An empty list
    // or an empty pattern folds nothing, and one matching pattern in the list is enough.
    const struct {
        std::vector<std::string> patterns;
        bool folds;
    } cases[] = {
        {{"conv.*"}, true}, {{"conv.weight"}, true}, {{"*"}, true},         {{"conv"}, false},
        {{}, false},        {{""}, false},           {{"x", "conv.w*"}, true},
    };
    for (const auto& c : cases) {
        const TensorSourcePtr view = make_weight_norm_folded_tensor_source(conv_base(), c.patterns);
        EXPECT_EQ(view->has_tensor("conv.weight"), c.folds) << testing::PrintToString(c.patterns);
        // The stored value tensor is visible exactly when the pair is not folded.
        EXPECT_EQ(view->has_tensor("conv.weight_v"), !c.folds) << testing::PrintToString(c.patterns);
    }
}

TEST(WeightNormFolding, KeepsPairsWhoseFoldedNameIsAlreadyStored) {
    auto base = conv_base();
    // The one-element tensor cannot be mistaken for a fold result of 24 values. The stored tensor
    // wins and its pair stays visible, even though "*" matches.
    base->add("conv.weight", "F32", {1}, f32_bytes({7.0f}));
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(base, {"*"});
    EXPECT_EQ(names_of(view),
              (std::vector<std::string>{"conv.weight", "conv.weight_g", "conv.weight_v", "other.bias"}));
    EXPECT_EQ(view->require_f32("conv.weight", std::nullopt), std::vector<float>{7.0f});
}

TEST(WeightNormFolding, ParametrizationPairsFoldLikeSuffixPairs) {
    const TensorSourcePtr suffix = make_weight_norm_folded_tensor_source(conv_base(), {"*"});
    // In this scheme original1 holds the values and original0 the scale, so the value name goes
    // first.
    const TensorSourcePtr parametrized = make_weight_norm_folded_tensor_source(
        conv_base("conv.parametrizations.weight.original1", "conv.parametrizations.weight.original0"), {"*"});
    EXPECT_EQ(names_of(parametrized), (std::vector<std::string>{"conv.weight", "other.bias"}));
    EXPECT_EQ(parametrized->require_f32("conv.weight", std::nullopt), suffix->require_f32("conv.weight", std::nullopt));
    // The helper maps a value name to its scale name and throws for names that follow neither
    // scheme.
    EXPECT_EQ(engine::assets::weight_norm_scale_name("a.parametrizations.weight.original1"),
              "a.parametrizations.weight.original0");
    EXPECT_EQ(error_of([] { engine::assets::weight_norm_scale_name("conv.weight"); }),
              "not a weight-norm value tensor: conv.weight");
}

TEST(WeightNormFolding, ReportsBrokenPairs) {
    auto no_scale = std::make_shared<MemoryTensorSource>();
    no_scale->add("conv.weight_v", "F32", {4, 2, 3}, f32_bytes(k_values));
    // A missing scale is detected while the view is built, unlike the faults below, which surface
    // on reading.
    EXPECT_EQ(error_of([&] { make_weight_norm_folded_tensor_source(no_scale, {"*"}); }),
              "weight-norm fold is missing scale tensor: conv.weight_g");

    auto short_scale = std::make_shared<MemoryTensorSource>();
    short_scale->add("conv.weight_v", "F32", {4, 2, 3}, f32_bytes(k_values));
    // Three scales cannot serve four channels.
    short_scale->add("conv.weight_g", "F32", {3}, f32_bytes({1.0f, 2.0f, 3.0f}));
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(short_scale, {"*"});  // reads fail, not this
    EXPECT_EQ(error_of([&] { view->require_f32("conv.weight", std::nullopt); }),
              "weight-norm scale tensor shape mismatch: conv.weight_g");

    std::vector<float> zero_channel = k_values;
    // Clears channel 1 alone. Its norm becomes 0, and dividing by it would give no usable
    // direction, so one such channel must fail the whole read.
    std::fill(zero_channel.begin() + 6, zero_channel.begin() + 12, 0.0f);
    auto zero = std::make_shared<MemoryTensorSource>();
    zero->add("conv.weight_v", "F32", {4, 2, 3}, f32_bytes(zero_channel));
    // The scale is flat here, {4} instead of {4, 1, 1}. The expected error concerns the norm, so
    // the flat form must not be refused as a shape mismatch.
    zero->add("conv.weight_g", "F32", {4}, f32_bytes(k_scales));
    EXPECT_EQ(error_of([&] { make_weight_norm_folded_tensor_source(zero, {"*"})->require_f32("conv.weight", std::nullopt); }),
              "weight-norm value tensor has zero norm: conv.weight_v");

    auto scalar = std::make_shared<MemoryTensorSource>();
    // Empty dims still hold one value, but there is no first dimension to take channels from. The
    // error names the folded tensor, not a stored one.
    scalar->add("s.weight_v", "F32", {}, f32_bytes({1.0f}));
    scalar->add("s.weight_g", "F32", {}, f32_bytes({1.0f}));
    EXPECT_EQ(error_of([&] { make_weight_norm_folded_tensor_source(scalar, {"*"})->require_f32("s.weight", std::nullopt); }),
              "weight-norm tensor shape is empty: s.weight");
}

TEST(WeightNormFolding, UploadsFoldedValuesInTheRequestedType) {
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(conv_base(), {"conv.*"});
    const std::vector<float> folded = view->require_f32("conv.weight", std::nullopt);
    // {4, 6} also has 24 elements, so the check must compare dimensions and not just counts. The
    // null target relies on that check running before the tensor is used.
    EXPECT_EQ(error_of([&] { view->set_backend_tensor(nullptr, "conv.weight", TensorStorageType::f32, {4, 6}); }),
              "tensor shape mismatch for conv.weight");

    assets_test::CpuTensors tensors;
    ggml_tensor* native = tensors.tensor(GGML_TYPE_F32, {4, 2, 3});
    ggml_tensor* half = tensors.tensor(GGML_TYPE_F16, {4, 2, 3});
    ggml_tensor* bias = tensors.tensor(GGML_TYPE_F32, {2});
    // Tensors are declared first and allocated together; uploads need the backing memory to exist.
    tensors.allocate();
    // native resolves to F32 for a folded tensor, so the uploaded bytes must equal those of the
    // float read.
    view->set_backend_tensor(native, "conv.weight", TensorStorageType::native, {4, 2, 3});
    view->set_backend_tensor(half, "conv.weight", TensorStorageType::f16, {4, 2, 3});
    view->set_backend_f32_tensor(bias, "other.bias", {2});

    std::vector<std::uint8_t> bytes(ggml_nbytes(native));
    ggml_backend_tensor_get(native, bytes.data(), 0, bytes.size());
    EXPECT_EQ(bytes, f32_bytes(folded));
    // The buffer is resized to each tensor's byte size, from 96 for 24 F32 values to 48 for F16,
    // so the vector comparison covers length too.
    bytes.resize(ggml_nbytes(half));
    ggml_backend_tensor_get(half, bytes.data(), 0, bytes.size());
    EXPECT_EQ(bytes, assets_test::f16_bytes(folded));
    bytes.resize(ggml_nbytes(bias));
    ggml_backend_tensor_get(bias, bytes.data(), 0, bytes.size());
    EXPECT_EQ(bytes, f32_bytes({1.0f, 2.0f}));
}

}  // namespace
