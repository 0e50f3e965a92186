/*
 * Checks the synthetic CosyVoice3 weights first in memory and then as a written package. An
 * inventory lists each component's tensors with their names, shapes and value ranges, and values
 * are computed from a tensor, its prefix and a seed. The first three tests compare such values
 * with a JSON fixture, look at the column that demo mode fixes, and pass one component to the
 * vocoder loader. The last writes a quantised package and reads it back against an inventory built
 * from the same options; with different options on the two sides, shapes or values need not agree.
 */
#include "tests/support/model_writers/cosyvoice3_package_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/gguf_embedded_model_spec.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/io/json.h"
#include "engine/modules/vocoder/hift_vocoder_weights.h"
#include "tests/support/model_writers/tensor_file_builder.h"

// Also the set-up of the tests that read the full package: the last test writes it into the
// build tree, where they find it.

namespace model_writers {
namespace {

namespace fs = std::filesystem;
using engine::io::json::Value;

// Returns a reference into `components`, so the vector must outlive the result; passing a
// temporary and keeping the reference would leave it dangling. A missing prefix or name throws,
// which ends the calling test.
const SyntheticTensor& find(const std::vector<SyntheticComponent>& components, const std::string& prefix,
                            const std::string& name) {
    for (const SyntheticComponent& component : components) {
        if (component.prefix != prefix) continue;
        for (const SyntheticTensor& tensor : component.tensors) {
            if (tensor.name == name) return tensor;
        }
    }
    throw std::runtime_error("no tensor " + prefix + "/" + name);
}

TEST(CosyVoice3PackageWriterTest, ValuesFollowTheFormulaOfTheReferenceScript) {
    const Value fixture =
        engine::io::json::parse_file(fs::path(QUILLMARSH_FIXTURES_DIR) / "cosyvoice3" / "synthetic_values.json");
    const std::vector<SyntheticComponent> inventory = cosyvoice3_package_inventory({});
    for (const Value& sample : fixture.require("samples").as_array()) {
        const std::string packed = sample.require("name").as_string();
        SCOPED_TRACE(packed);
        const std::string prefix = packed.substr(0, packed.find('/'));
        // The split is at the first slash, so "flow/decoder.rand_noise" gives "flow" and
        // "decoder.rand_noise", and any later slash would stay in the name.
        const std::string name = packed.substr(packed.find('/') + 1);
        const auto seed = static_cast<std::uint64_t>(sample.require("seed").as_i64());
        // The key is compared as decimal text because a JSON number held as a double is exact only
        // up to 2^53, which a 64-bit key can exceed.
        EXPECT_EQ(std::to_string(synthetic_tensor_key(packed, seed)), sample.require("key").as_string());

        SyntheticTensor tensor = find(inventory, prefix, name);
        EXPECT_EQ(tensor.low, sample.require("low").as_number());
        EXPECT_EQ(tensor.high, sample.require("high").as_number());
        const std::vector<float> values = synthetic_tensor_values(tensor, prefix, seed);
        const Value::Array& indices = sample.require("indices").as_array();
        const Value::Array& expected = sample.require("values").as_array();
        for (std::size_t i = 0; i < indices.size(); ++i) {
            // The comparison is exact, so a change in rounding or in the order of the arithmetic
            // fails here. The index into `values` is bounds-checked and throws if the fixture
            // points past the tensor.
            EXPECT_EQ(values.at(static_cast<std::size_t>(indices[i].as_i64())), expected[i].as_f32());
        }
    }
}

TEST(CosyVoice3PackageWriterTest, DemoModeFixesTheColumnThatKeepsControlIdsFromBeingDrawn) {
    CosyVoice3PackageOptions options;
    options.demo = true;
    options.text_vocab_size = 50;
    // Copies the first component out of the temporary inventory. The order matters: the language
    // model comes first, and the vocoder test below takes its component from position 2.
    const SyntheticComponent llm = cosyvoice3_package_inventory(options).front();
    const engine::assets::TensorSourcePtr source = make_synthetic_tensor_source(llm, options.seed);
    const std::int64_t h = options.hidden_size;
    const std::vector<float> decoder = source->require_f32("llm_decoder.weight", {6761, h});
    const std::vector<float> speech = source->require_f32("speech_embedding.weight", {6761, h});
    const std::vector<float> text = source->require_f32("llm.model.model.embed_tokens.weight", {50, h});
    for (std::int64_t row = 0; row < 6761; ++row) {
        // Column 0 of a row lies at row * h in the row-major matrix. Rows 6561 to 6760, the 200
        // control ids, must hold -8 there, while speech rows stay below 1 in magnitude. As both
        // embeddings carry 1 in the same column, a positive first hidden value pushes the control
        // scores down.
        const float head = decoder[static_cast<std::size_t>(row * h)];
        if (row >= 6561) {
            ASSERT_EQ(head, -8.0f) << row;
        } else {
            ASSERT_LT(std::abs(head), 1.0f) << row;
        }
        ASSERT_EQ(speech[static_cast<std::size_t>(row * h)], 1.0f) << row;
        // Column 1 stands for the columns demo mode leaves alone: it must still hold small drawn
        // values, not the constant of column 0.
        ASSERT_LE(std::abs(speech[static_cast<std::size_t>(row * h + 1)]), 0.05f) << row;
    }
    for (std::int64_t row = 0; row < 50; ++row) ASSERT_EQ(text[static_cast<std::size_t>(row * h)], 1.0f) << row;
}

TEST(CosyVoice3PackageWriterTest, TheVocoderLoaderFindsEveryTensorItReadsAtTheFamilysGeometry) {
    const SyntheticComponent hift = cosyvoice3_package_inventory({}).at(2);
    ASSERT_EQ(hift.prefix, "hift");
    const auto weights = engine::modules::load_hift_vocoder_weights(make_synthetic_tensor_source(hift, 1), {},
                                                                    engine::modules::hift_cosyvoice3_config());
    // Equal counts show that the inventory holds no surplus tensor that the loader passes over.
    EXPECT_EQ(weights->loaded_tensor_count, static_cast<std::int64_t>(hift.tensors.size()));
}

TEST(CosyVoice3PackageWriterTest, WritesTheWholeInventoryIntoOneGgufWithTheSpecificationEmbedded) {
    const fs::path directory = QUILLMARSH_COSYVOICE3_PACKAGE_DIR;
    // The file list below must match exactly, so a file left by an earlier run, such as one for
    // another weight type, would fail the test. A directory that does not exist yet is no error.
    fs::remove_all(directory);
    CosyVoice3PackageOptions options;
    options.weight_type = engine::assets::TensorStorageType::q8_0;
    options.demo = true;
    const fs::path gguf = write_cosyvoice3_package(directory, options);
    EXPECT_EQ(gguf, directory / "cosyvoice3-q8_0.gguf");

    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), directory).generic_string());
    }
    // Directory iteration has no fixed order, hence the sort. It goes by character code:
    // "CosyVoice-BlankEN" precedes "cosyvoice3", and '-' precedes '.', which puts the GGUF before
    // the YAML file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CosyVoice-BlankEN/config.json", "CosyVoice-BlankEN/merges.txt",
                                               "CosyVoice-BlankEN/tokenizer_config.json",
                                               "CosyVoice-BlankEN/vocab.json", "cosyvoice3-q8_0.gguf",
                                               "cosyvoice3.yaml"}));
    const std::optional<engine::assets::GgufEmbeddedModelSpec> spec = engine::assets::read_gguf_embedded_model_spec(gguf);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->family, "cosyvoice3");

    std::int64_t values = 0;
    for (const SyntheticComponent& component : cosyvoice3_package_inventory(options)) {
        SCOPED_TRACE(component.prefix);
        const engine::assets::TensorSourcePtr stored = engine::assets::open_tensor_source(gguf, component.prefix);
        const std::vector<engine::assets::TensorMetadata> listed = stored->tensors();
        // Together with the lookup of each name below, equal sizes mean that the file holds no
        // tensor beyond the inventory's. Either check alone would miss an extra or a renamed one.
        ASSERT_EQ(listed.size(), component.tensors.size());
        for (const SyntheticTensor& tensor : component.tensors) {
            EXPECT_EQ(stored->require_metadata(tensor.name).shape, tensor.shape) << tensor.name;
            values += element_count(tensor.shape);
        }
    }
    // The real networks at full shape, only the language model narrowed: about half a billion.
    EXPECT_GT(values, 450'000'000);
    EXPECT_LT(values, 600'000'000);

    // Tensors the converter keeps in F32 hold the formula's values exactly; quantised ones are
    // within about half a step of their block (a step is at most the largest value over 127).
    const struct {
        const char* prefix;
        const char* name;
        bool quantised;
    } stored_values[] = {
        {"flow", "decoder.rand_noise", false},
        {"hift", "conv_pre.parametrizations.weight.original1", false},
        {"llm", "llm_decoder.weight", true},
        {"llm", "llm.model.model.embed_tokens.weight", true},
    };
    // Kept in a named variable because the loop holds references that `find` returns into it.
    const std::vector<SyntheticComponent> inventory = cosyvoice3_package_inventory(options);
    for (const auto& check : stored_values) {
        SCOPED_TRACE(check.name);
        const SyntheticTensor& tensor = find(inventory, check.prefix, check.name);
        const std::vector<float> expected = synthetic_tensor_values(tensor, check.prefix, options.seed);
        const std::vector<float> read =
            engine::assets::open_tensor_source(gguf, check.prefix)->require_f32(check.name, tensor.shape);
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the size
        // of one.
        ASSERT_EQ(read.size(), expected.size());
        float worst = 0.0f;
        float largest = 0.0f;
        for (std::size_t i = 0; i < read.size(); ++i) {
            worst = std::max(worst, std::abs(read[i] - expected[i]));
            largest = std::max(largest, std::abs(expected[i]));
        }
        // Dividing by 200 instead of 254 leaves some slack over half a step: a largest value of 8
        // allows an error of 0.04, where half a step is at most 8 / 254, about 0.0315. The maximum
        // is taken over the whole tensor, so it is never below that of a single block. Unquantised
        // tensors get a bound of 0 and must match exactly.
        EXPECT_LE(worst, check.quantised ? largest / 200.0f : 0.0f);
    }
}

}  // namespace
}  // namespace model_writers
