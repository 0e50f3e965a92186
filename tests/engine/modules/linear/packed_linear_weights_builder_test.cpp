/*
 * Stacks the rows of several weight tensors into one linear weight and checks the result by value,
 * by row order and by refusal. A config lists the sources in order; the builder reads them from a
 * weight file's store and returns LinearWeights for the usual linear module. Packing can be done
 * by the builder or by the store, and the projection test runs both ways. The returned tensors
 * belong to the store, so the file has to stay alive and be uploaded before they are read or
 * computed with.
 */
#include "engine/modules/linear/packed_linear_weights_builder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/tensor_transfer.h"
#include "tests/engine/modules/module_test_support.h"
#include "tests/engine/modules/module_weight_file.h"

namespace engine::modules {
namespace {

using namespace testing;
using assets::TensorStorageType;

const Fixture& fixture() { return fixture_file("linear.json"); }

// Values climb by step and start again after 997 entries. ramp(4, 0.5, 0.01) gives 0.5, 0.51,
// 0.52, 0.53. As 997 is prime, the first 997 rows of 64 begin with different values, so misplaced
// rows are noticed.
std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = start + step * static_cast<float>(i % 997);
    }
    return values;
}

// Three sources named w0 to w2 with biases b0 to b2. The row count of each is read from the
// fixture, and together they make the 9 rows expected below.
PackedLinearWeightsConfig qkv_config(bool use_store_packing) {
    PackedLinearWeightsConfig config;
    config.in_features = 6;
    config.use_bias = true;
    config.use_store_packing = use_store_packing;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        config.sources.push_back(
            {"w" + n, "b" + n, Fixture::shape(fixture().at("packed").require("weight" + n)).dims[0]});
    }
    return config;
}

// The file to go with qkv_config: entry names and row counts must agree with the sources listed
// there.
std::vector<io::SafeTensorWriteEntry> qkv_entries() {
    std::vector<io::SafeTensorWriteEntry> entries;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        const auto& w = fixture().at("packed").require("weight" + n);
        const auto& b = fixture().at("packed").require("bias" + n);
        const auto rows = Fixture::shape(w).dims[0];
        entries.push_back(f32_entry("w" + n, {rows, 6}, Fixture::floats(w)));
        entries.push_back(f32_entry("b" + n, {rows}, Fixture::floats(b)));
    }
    return entries;
}

TEST(PackedLinearWeightsBuilderTest, PackedLayersProjectLikeTheirConcatenation) {
    for (const bool store_packing : {false, true}) {
        SCOPED_TRACE(store_packing);
        WeightFile file(qkv_entries());
        const LinearWeights weights = PackedLinearWeightsBuilder(qkv_config(store_packing))
                                          .build(file.store(), file.source(), TensorStorageType::f32);
        // Has to come before the compute below, which reads the packed weight and bias.
        file.store().upload();
        EXPECT_EQ(weights.weight.shape, TensorShape::from_dims({9, 6}));
        EXPECT_EQ(weights.bias.shape, TensorShape::from_dims({9}));
        EXPECT_EQ(weights.bias.type, GGML_TYPE_F32);
        ASSERT_TRUE(weights.has_bias);

        ModuleGraph graph;
        const TensorValue out = LinearModule({.in_features = 6, .out_features = 9, .use_bias = true})
                                    .build(graph.context(), fixture().input(graph, "packed", "input"), weights);
        expect_close(graph.compute(out), fixture().expected("packed"));
    }
}

TEST(PackedLinearWeightsBuilderTest, RowsFollowTheSourceOrder) {
    // first stays between -1 and -0.004 and second between 2 and 0.008. Their signs differ, so
    // rows from the wrong source stand out at once.
    const std::vector<float> first = ramp(1024 * 64, -1.0f, 0.001f);
    const std::vector<float> second = ramp(256 * 64, 2.0f, -0.002f);
    for (const TensorStorageType storage : {TensorStorageType::f32, TensorStorageType::f16}) {
        SCOPED_TRACE(static_cast<int>(storage));
        WeightFile file({f32_entry("attn.q", {1024, 64}, first), f32_entry("attn.kv", {256, 64}, second)});
        // The bias names are empty and use_bias is left out, so the result must come without a
        // bias.
        const PackedLinearWeightsBuilder builder(
            {.in_features = 64, .sources = {{"attn.q", {}, 1024}, {"attn.kv", {}, 256}}});
        const LinearWeights weights = builder.build(file.store(), file.source(), storage);
        file.store().upload();
        EXPECT_FALSE(weights.has_bias);
        // 1024 + 256 = 1280 rows; the sources may differ in row count but share in_features.
        EXPECT_EQ(weights.weight.shape, TensorShape::from_dims({1280, 64}));
        const std::vector<float> packed = core::read_tensor_float(weights.weight.tensor);
        // Rows are stored one after another, so packing along the row axis equals joining the two
        // flat arrays.
        std::vector<float> expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        if (storage == TensorStorageType::f16) {
            EXPECT_EQ(weights.weight.type, GGML_TYPE_F16);
            // F16 rounds the values: near 2 its steps are about 0.001, which the tolerance covers.
            // F32 has to match exactly.
            expect_close(packed, expected, 1e-3, 1e-3);
        } else {
            EXPECT_EQ(packed, expected);
        }
    }
}

TEST(PackedLinearWeightsBuilderTest, ConfigurationRefusals) {
    struct Case {
        PackedLinearWeightsConfig config;
        const char* message;
    };
    // These fail in the constructor, before a file is involved. The last two rows put the bad
    // source second, so checking just the first source would not be enough.
    const Case cases[] = {
        {{.in_features = 8, .sources = {}}, "PackedLinearWeightsBuilder requires at least one source"},
        {{.in_features = 0, .sources = {{"w", {}, 4}}}, "PackedLinearWeightsConfig.in_features must be positive"},
        {{.in_features = 8, .sources = {{"w", {}, 4}, {"v", {}, 0}}},
         "PackedLinearSource.out_features must be positive"},
        {{.in_features = 8, .sources = {{"w", "b", 4}, {"v", {}, 2}}, .use_bias = true},
         "Packed linear source is missing bias"},
    };
    for (const Case& c : cases) {
        expect_error([&] { PackedLinearWeightsBuilder builder(c.config); }, c.message);
    }
}

TEST(PackedLinearWeightsBuilderTest, SourceRefusals) {
    const std::vector<float> rows = ramp(4 * 48, 0.5f, 0.01f);
    // One file serves the whole table. It is never uploaded, since each build is expected to throw
    // before its data is needed.
    WeightFile file({f32_entry("w32", {4, 48}, rows), f32_entry("v32", {4, 48}, rows), f16_entry("w16", {4, 48}, rows),
                     f32_entry("b32", {4}, ramp(4, 0.0f, 1.0f)), f16_entry("b16", {4}, ramp(4, 0.0f, 1.0f))});
    struct Case {
        const char* name;
        PackedLinearWeightsConfig config;
        TensorStorageType storage;
        const char* message;
    };
    // A q8_0 block holds 32 values, so a row of 48 would end halfway through its second block.
    // Both packing routes must refuse that, each with its own message. Native storage keeps w32 as
    // F32 and w16 as F16, which cannot share one tensor, and the bias has to be F32 whatever the
    // weight storage is.
    const Case cases[] = {
        {"f16 bias",
         {.in_features = 48, .sources = {{"w32", "b32", 4}, {"v32", "b16", 4}}, .use_bias = true},
         TensorStorageType::f32,
         "Packed linear bias must be F32: b16"},
        {"mixed types",
         {.in_features = 48, .sources = {{"w32", {}, 4}, {"w16", {}, 4}}},
         TensorStorageType::native,
         "Packed linear sources resolved to different tensor types"},
        {"q8_0 rows of 48",
         {.in_features = 48, .sources = {{"w32", {}, 4}}},
         TensorStorageType::q8_0,
         "Packed linear tensor is not block-aligned: w32"},
        {"store q8_0 rows of 48",
         {.in_features = 48, .sources = {{"w32", {}, 4}}, .use_store_packing = true},
         TensorStorageType::q8_0,
         "weights packed tensor source is not block-aligned: w32"},
        {"wrong rows",
         {.in_features = 48, .sources = {{"w32", {}, 3}}},
         TensorStorageType::f32,
         "tensor shape mismatch for w32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { PackedLinearWeightsBuilder(c.config).build(file.store(), file.source(), c.storage); },
                     c.message);
    }
}

}  // namespace
}  // namespace engine::modules
