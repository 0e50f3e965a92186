/*
 * Runs the model spec validator over documents derived from JSON fixtures and compares the text it
 * refuses them with. load_cases patches a base document once per table row, and expect_table
 * passes each result through validation_error. An accepted document yields the passes text, so
 * acceptance and refusal are the same string comparison. expect_every_refusal_located instead puts
 * a value of each JSON kind at each pointer of a base document and checks only how a refusal
 * begins.
 */
#include "engine/model_spec/spec_validator.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/model_spec/json_patch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace json = engine::io::json;
using json::Value;
using model_spec_test::with_value;
using model_spec_test::without_value;

const std::filesystem::path fixtures = std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "model_spec";
// Root of the paths in the refusals. The located check looks for this letter at the start, so the
// two must change together.
constexpr const char* label = "P";
// Has to equal what error_of returns when nothing is thrown, because rows without a message are
// compared with it.
constexpr const char* passes = "<no error>";

std::string validation_error(const Value& document) {
    return io_test::error_of([&] { engine::model_spec::validate_spec(document, label); });
}

struct SpecCase {
    std::string name;
    Value document;
    std::string expected;
};

// The base document with each case's patch applied, and the text the case expects.
std::vector<SpecCase> load_cases(const std::string& base_file, const std::string& cases_file) {
    const Value base = json::parse_file(fixtures / base_file);
    const Value table = json::parse_jsonc_file(fixtures / cases_file);
    std::vector<SpecCase> cases;
    for (const Value& row : table.as_array()) {
        // Each row starts again from the unpatched base, so no patch carries over into the next
        // case.
        Value document = base;
        if (const Value* set = row.find("set")) {
            for (const auto& [pointer, value] : set->as_object()) {
                document = with_value(document, pointer, value);
            }
        }
        // Removals run after the row's sets, so their pointers are resolved against the already
        // patched document.
        if (const Value* remove = row.find("remove")) {
            for (const Value& pointer : remove->as_array()) {
                document = without_value(document, pointer.as_string());
            }
        }
        // A row without a message must validate. With one, the path key is required too: path
        // "P.a" and message "m" expect "P.a: m", while a null path expects the bare "m".
        std::string expected = passes;
        if (const Value* message = row.find("message")) {
            const Value& path = row.require("path");
            expected = path.is_null() ? message->as_string() : path.as_string() + ": " + message->as_string();
        }
        cases.push_back({row.require("case").as_string(), std::move(document), std::move(expected)});
    }
    return cases;
}

void expect_table(const std::string& base_file, const std::string& cases_file) {
    const auto cases = load_cases(base_file, cases_file);
    // An empty table would otherwise pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        EXPECT_EQ(validation_error(c.document), c.expected) << cases_file << ": " << c.name;
    }
}

TEST(ModelSpecValidator, VersionOneDocumentCases) {
    expect_table("v1_base.json", "v1_cases.jsonc");
}

TEST(ModelSpecValidator, LegacyDocumentCases) {
    expect_table("legacy_base.json", "legacy_cases.jsonc");
}

TEST(ModelSpecValidator, LegacySourceAtItsOwnPath) {
    // The file entry "x:" refers to root x while roots declares only m. The refusal must extend
    // the path given by the caller, here with ".files.model".
    const Value source = json::parse(R"({"format":"onnx","roots":{"m":"model.onnx"},"files":{"model":"x:"}})");
    EXPECT_EQ(io_test::error_of([&] { engine::model_spec::validate_legacy_source(source, "demo.sources[3]"); }),
              "demo.sources[3].files.model: unknown root 'x'");
}

// Every JSON pointer of a document, the document itself first.
void collect_pointers(const Value& node, const std::string& pointer, std::vector<std::string>& out) {
    out.push_back(pointer);
    if (node.is_object()) {
        for (const auto& [key, member] : node.as_object()) {
            collect_pointers(member, pointer + "/" + key, out);
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.as_array().size(); ++i) {
            collect_pointers(node.as_array()[i], pointer + "/" + std::to_string(i), out);
        }
    }
}

// Whatever JSON kind turns up anywhere in a document, a refusal names where it is: the
// JSON accessors' own texts never reach the caller bare.
void expect_every_refusal_located(const std::string& base_file) {
    const Value base = json::parse_file(fixtures / base_file);
    const Value replacements[] = {Value::make_null(),        Value::make_bool(false),   Value::make_number(7),
                                  Value::make_string("x"),   Value::make_array({}),     Value::make_object({})};
    std::vector<std::string> pointers;
    collect_pointers(base, "", pointers);
    for (const auto& pointer : pointers) {
        for (const auto& replacement : replacements) {
            const std::string error = validation_error(with_value(base, pointer, replacement));
            // A replacement may be valid where it lands, so acceptance is no failure here.
            if (error != passes) {
                // rfind with position 0 tests a prefix. "P: " is a refusal of the document itself,
                // "P." one of something inside it.
                EXPECT_TRUE(error.rfind("P: ", 0) == 0 || error.rfind("P.", 0) == 0)
                    << base_file << " " << pointer << " := " << json::stringify(replacement) << ": " << error;
            }
        }
    }
}

TEST(ModelSpecValidator, EveryRefusalCarriesItsPath) {
    expect_every_refusal_located("v1_base.json");
    expect_every_refusal_located("legacy_base.json");
}

}  // namespace
