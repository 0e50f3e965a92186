/*
 * Compares the builtin model spec table with the documents on disk that it must mirror.
 * families.txt gives the order and the candidate names, and the presence of a matching .json file
 * decides which of them belong in the table. From there the tests go inward: rows and keys first,
 * then the bytes of each text, then the parsed members and the validator's verdict. The last two
 * cover lookups and the identity of the table across calls. Files are read while the tests run, so
 * the spec directory must be present then.
 */
#include "engine/model_spec/builtin_model_specs.h"

#include "engine/io/json.h"
#include "engine/model_spec/spec_validator.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/model_spec/builtin_legacy_families.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using engine::model_spec::detail::builtin_model_spec_texts;
using engine::model_spec::detail::builtin_model_specs;
namespace json = engine::io::json;

// The macro fixes the path at compile time and has to expand to something a path can be built
// from.
const std::filesystem::path specs_dir = QUILLMARSH_MODEL_SPECS_DIR;

// Binary mode keeps line endings as they are on every platform, which a byte comparison needs. A
// file that cannot be opened yields an empty string, not an error.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes each line as a name, with no trimming: a blank line becomes an empty family and a trailing
// space stays part of the name. A missing file gives an empty list, which the size check below
// catches.
std::vector<std::string> listed_families() {
    std::ifstream in(specs_dir / "families.txt");
    std::vector<std::string> families;
    for (std::string line; std::getline(in, line);) {
        families.push_back(line);
    }
    return families;
}

using model_spec_test::legacy_builtin_families;

TEST(BuiltinModelSpecs, FamilyListHoldsEveryBuiltinFamilyOnceInByteOrder) {
    const std::vector<std::string> families = listed_families();
    EXPECT_EQ(families.size(), 145u);
    // Looks for a neighbouring pair whose first name is greater than or equal to the second, so
    // both {"b", "a"} and {"a", "a"} are found. The binary searches below rely on this order.
    EXPECT_TRUE(std::adjacent_find(families.begin(), families.end(), std::greater_equal<>()) == families.end())
        << "families.txt must be strictly ascending";
    for (const std::string& family : legacy_builtin_families) {
        EXPECT_TRUE(std::binary_search(families.begin(), families.end(), family)) << family;
    }
    // The voice-activity detectors build their own metadata and have no document.
    for (const char* family : {"silero_vad", "marblenet_vad"}) {
        EXPECT_FALSE(std::binary_search(families.begin(), families.end(), family)) << family;
    }
}

TEST(BuiltinModelSpecs, HoldsExactlyTheListedFamiliesThatHaveADocumentInListOrder) {
    std::vector<std::string> expected;
    for (const std::string& family : listed_families()) {
        // A listed family without a file is left out of the expectation, so the table must not
        // carry it either.
        if (std::filesystem::exists(specs_dir / (family + ".json"))) {
            expected.push_back(family);
        }
    }
    std::vector<std::string> embedded;
    for (const auto& row : builtin_model_spec_texts()) {
        embedded.emplace_back(row.family);
    }
    EXPECT_EQ(embedded, expected);

    std::vector<std::string> keys;
    for (const auto& [family, text] : builtin_model_specs()) {
        keys.push_back(family);
    }
    // Sorted so that the comparison does not depend on the map's iteration order; expected is
    // already ascending because the list is.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, expected);
    // The rows that model code and tests depend on are never missing.
    for (const char* family : {"builtin_audio_utils", "chatterbox", "cosyvoice3", "qwen3_tts"}) {
        EXPECT_TRUE(builtin_model_specs().contains(family)) << family;
    }
}

TEST(BuiltinModelSpecs, EachTextIsItsFileByteForByteAndNulTerminated) {
    for (const auto& [family, text] : builtin_model_specs()) {
        SCOPED_TRACE(family);
        EXPECT_EQ(text, file_bytes(specs_dir / (family + ".json")));
        // Must hold before back() is called, since an empty text has no last character.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        // Index size() lies just past the text, so this reads the terminator and not a character
        // of the document.
        EXPECT_EQ(text.data()[text.size()], '\0');
    }
}

TEST(BuiltinModelSpecs, EachKeyIsItsDocumentsFamilyWithTheRightSchemaState) {
    const char* const top_level_keys[] = {"family",       "display_name", "description", "category", "status",
                                          "tasks",        "modes",        "languages",   "capabilities",
                                          "runtime",      "options",      "ui",          "packages", "sources"};
    for (const auto& [family, text] : builtin_model_specs()) {
        SCOPED_TRACE(family);
        const json::Value document = json::parse(text);
        EXPECT_EQ(document.require("family").as_string(), family);
        for (const char* key : top_level_keys) {
            EXPECT_NE(document.find(key), nullptr) << key;
        }
        // Version and dependencies go together: a legacy row has neither, any other row has both.
        // Moving a row to the complete form means adding the two members and taking its name out
        // of the legacy set.
        if (legacy_builtin_families.contains(family)) {
            EXPECT_EQ(document.find("schema_version"), nullptr);
            EXPECT_EQ(document.find("dependencies"), nullptr);
        } else {
            // Ends the test if the version is missing, ahead of the line that requires it.
            ASSERT_NE(document.find("schema_version"), nullptr);
            EXPECT_EQ(document.require("schema_version").as_i64(), 1);
            EXPECT_TRUE(document.require("dependencies").is_array());
        }
    }
}

// Schema-version-1 rows are checked completely, legacy rows for their family and sources.
TEST(BuiltinModelSpecs, EveryDocumentPassesTheValidator) {
    for (const auto& [family, text] : builtin_model_specs()) {
        const json::Value document = json::parse(text);
        const std::string label = "builtin model spec for family '" + std::string(family) + "'";
        EXPECT_EQ(io_test::error_of([&] {
                      engine::model_spec::validate_spec(document, label);
                  }),
                  "<no error>");
    }
}

// Near misses have to fail: other case, a trailing space, a mere prefix, the empty name, and the
// two detectors without a document.
TEST(BuiltinModelSpecs, LookupsAreExactAndCaseSensitive) {
    const struct {
        const char* family;
        bool found;
    } cases[] = {
        {"cosyvoice3", true}, {"COSYVOICE3", false},   {"CosyVoice3", false},    {"cosyvoice3 ", false},
        {"cosyvoice", false}, {"silero_vad", false},   {"marblenet_vad", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(builtin_model_specs().contains(c.family), c.found) << '"' << c.family << '"';
    }
}

TEST(BuiltinModelSpecs, EveryCallReturnsTheOneTable) {
    const auto* first = &builtin_model_specs();
    EXPECT_EQ(&builtin_model_specs(), first);
    // The same data pointer shows that the text is not copied or rebuilt between calls either.
    EXPECT_EQ(first->at("qwen3_tts").data(), builtin_model_specs().at("qwen3_tts").data());
}

}  // namespace
