/*
 * Checks the synthetic Chatterbox package at two levels. The first tests stay in memory: they turn
 * component inventories into tensor sources or write only the side files, then read the result
 * back through the engine's own loaders. The last test writes a whole q8_0 package to disk,
 * reopens each component by prefix and compares it with an inventory built from the same options.
 * That package stays in the build tree after the test, so its directory and options matter to
 * whatever reads it later.
 */
#include "tests/support/model_writers/chatterbox_package_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/gguf_embedded_model_spec.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"
#include "engine/models/chatterbox/voice_encoder.h"
#include "tests/support/model_writers/tensor_file_builder.h"
#include "tests/support/temp_directory.h"

// Also the set-up of the tests that read the full package: the last test writes it into the build
// tree, where they find it.

namespace model_writers {
namespace {

namespace fs = std::filesystem;
namespace cb = engine::models::chatterbox;

// Returns a reference into the caller's vector, so the vector must be a named object that outlives
// the result. An unknown prefix throws with its name, which fails the calling test instead of
// handing back an empty component.
const SyntheticComponent& component(const std::vector<SyntheticComponent>& components, const std::string& prefix) {
    for (const SyntheticComponent& c : components) {
        if (c.prefix == prefix) return c;
    }
    throw std::runtime_error("no component " + prefix);
}

// Column 0 is 1 in every speech embedding row and -8 in the head rows from 6561 on. A positive
// first value in the vector the head multiplies therefore lowers the scores of just those rows.
TEST(ChatterboxPackageWriterTest, DemoModeFixesTheColumnThatKeepsStartAndStopFromBeingDrawn) {
    const ChatterboxT3Geometry g = chatterbox_t3_placeholder_geometry();
    const auto source = make_synthetic_tensor_source(chatterbox_t3_component("t3", g, true), 1);
    const std::vector<float> head = source->require_f32("speech_head.weight", {g.speech_rows, g.width});
    const std::vector<float> speech = source->require_f32("speech_emb.weight", {g.speech_rows, g.width});
    for (std::int64_t row = 0; row < g.speech_rows; ++row) {
        // Values are stored row by row, so row * width is the index of the row's column 0 and at +
        // 1 is its neighbour, which must stay small because only column 0 is pinned.
        const auto at = static_cast<std::size_t>(row * g.width);
        if (row >= 6561) {
            ASSERT_EQ(head[at], -8.0f) << row;
        } else {
            ASSERT_LT(std::abs(head[at]), 1.0f) << row;
        }
        ASSERT_EQ(speech[at], 1.0f) << row;
        ASSERT_LE(std::abs(speech[at + 1]), 0.05f) << row;
    }
    // Without demo mode nothing is fixed.
    const auto plain = make_synthetic_tensor_source(chatterbox_t3_component("t3", g, false), 1);
    // Index 6561 * width is column 0 of the first row that demo mode would set.
    EXPECT_NE(plain->require_f32("speech_head.weight", {g.speech_rows, g.width})[6561 * g.width], -8.0f);
}

TEST(ChatterboxPackageWriterTest, RealShapesForTheEnglishT3AndSmallPlaceholdersForTheMultilingualOnes) {
    const std::vector<SyntheticComponent> inventory = chatterbox_package_inventory({});
    const auto voice =
        cb::load_voice_encoder_weights(*make_synthetic_tensor_source(component(inventory, "voice_encoder"), 1));
    EXPECT_EQ(voice->layers.size(), 3u);
    EXPECT_EQ(voice->similarity_weight, std::vector<float>{10.0f});

    // Counts from shapes alone, so the English T3 is measured without generating its tensor data.
    const auto values = [&](const char* prefix) {
        std::int64_t count = 0;
        for (const SyntheticTensor& tensor : component(inventory, prefix).tensors) count += element_count(tensor.shape);
        return count;
    };
    // The English T3 at its real size: about half a billion values.
    EXPECT_GT(values("t3_english"), 500'000'000);
    EXPECT_LT(values("t3_english"), 560'000'000);
    for (const char* prefix : {"t3_multilingual_v2", "t3_multilingual_v3"}) {
        SCOPED_TRACE(prefix);
        EXPECT_LT(values(prefix), 5'000'000);
        // The tables a session checks a request against keep their real rows.
        const auto source = make_synthetic_tensor_source(component(inventory, prefix), 1);
        // Only the width shrinks: the head keeps 8194 rows, but has 128 columns where the English
        // one has 1024.
        EXPECT_EQ(source->require_metadata("speech_pos_emb.emb.weight").shape, (std::vector<std::int64_t>{4100, 128}));
        EXPECT_EQ(source->require_metadata("speech_head.weight").shape, (std::vector<std::int64_t>{8194, 128}));
    }
    const std::vector<SyntheticComponent> full = chatterbox_package_inventory({.full_multilingual = true});
    // Compares the number of tensors, not their shapes.
    EXPECT_EQ(component(full, "t3_multilingual_v3").tensors.size(), component(full, "t3_english").tensors.size());
}

TEST(ChatterboxPackageWriterTest, TokenizerFilesHoldTheMarkersAndEncodeEnglishAndTaggedText) {
    const test_support::TempDirectory directory("chatterbox_writer");
    write_chatterbox_side_files(directory.path());
    const auto english = cb::load_chatterbox_english_tokenizer(directory.path() / "tokenizer.json");
    EXPECT_EQ(cb::chatterbox_english_start_token_id(*english), 255);
    EXPECT_EQ(cb::chatterbox_english_stop_token_id(*english), 0);
    EXPECT_EQ(english->unk_token_id, 1);
    const std::vector<std::int32_t> ids = cb::encode_chatterbox_english_text(*english, "Hello there.");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 2), 1) << "one [SPACE]";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), 0) << "no [UNK]";
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](std::int32_t id) { return id >= 0 && id < 704; }));

    const auto multilingual =
        cb::load_chatterbox_english_tokenizer(directory.path() / "grapheme_mtl_merged_expanded_v1.json");
    const std::vector<std::int32_t> german = cb::encode_chatterbox_multilingual_text(*multilingual, "Guten Tag", "de");
    ASSERT_FALSE(german.empty());
    // The language tag must come first. A vocabulary without the marker makes at() throw, which
    // also fails the test.
    EXPECT_EQ(german.front(), multilingual->token_to_id.at("[de]"));
    EXPECT_LT(german.front(), 704);
}

TEST(ChatterboxPackageWriterTest, WritesTheFivePrefixesIntoOneGgufWithTheSpecificationEmbedded) {
    const fs::path directory = QUILLMARSH_CHATTERBOX_PACKAGE_DIR;
    // Files left by an earlier run would break the exact directory listing checked below.
    fs::remove_all(directory);
    ChatterboxPackageOptions options;
    options.weight_type = engine::assets::TensorStorageType::q8_0;
    options.demo = true;
    const fs::path gguf = write_chatterbox_package(directory, options);
    EXPECT_EQ(gguf, directory / "chatterbox-q8_0.gguf");

    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order. The sort compares bytes, which puts the capital C
    // of Cangjie5_TC.json first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Cangjie5_TC.json", "chatterbox-q8_0.gguf", "conds.pt",
                                               "grapheme_mtl_merged_expanded_v1.json", "tokenizer.json"}));
    const std::optional<engine::assets::GgufEmbeddedModelSpec> spec =
        engine::assets::read_gguf_embedded_model_spec(gguf);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->family, "chatterbox");

    std::int64_t values = 0;
    for (const SyntheticComponent& expected : chatterbox_package_inventory(options)) {
        SCOPED_TRACE(expected.prefix);
        const engine::assets::TensorSourcePtr stored = engine::assets::open_tensor_source(gguf, expected.prefix);
        // Equal counts, together with finding each expected name below, rule out both missing and
        // surplus tensors.
        ASSERT_EQ(stored->tensors().size(), expected.tensors.size());
        for (const SyntheticTensor& tensor : expected.tensors) {
            EXPECT_EQ(stored->require_metadata(tensor.name).shape, tensor.shape) << tensor.name;
            values += element_count(tensor.shape);
        }
    }
    EXPECT_GT(values, 700'000'000);
    EXPECT_LT(values, 850'000'000);
    // The demo column survives quantisation.
    const std::vector<float> head = engine::assets::open_tensor_source(gguf, "t3_english")
                                        ->require_f32("speech_head.weight", std::vector<std::int64_t>{8194, 1024});
    // This is column 0 of row 6562. q8_0 rounds to a scale shared by a block: if 8 is the block's
    // largest magnitude, the step is 8 / 127, about 0.063, and the rounding error at most about
    // 0.032, inside the 0.05 tolerance.
    EXPECT_NEAR(head[6562 * 1024], -8.0f, 0.05f);
}

}  // namespace
}  // namespace model_writers
