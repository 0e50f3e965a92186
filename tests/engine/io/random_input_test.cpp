// Bounded random-input runs over the readers that take text from files: mutated valid
// documents and random structural noise must end in a value or a std::exception, never
// a crash, a hang or a sanitizer report. Seeds are fixed so a failure replays.
#include "engine/io/json.h"
#include "engine/io/safetensors.h"
#include "engine/io/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

namespace {

namespace json = engine::io::json;
using json::Value;

class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string mutate(std::string text, std::string_view alphabet) {
        const std::size_t steps = 1 + below(4);
        for (std::size_t s = 0; s < steps; ++s) {
            const std::size_t at = below(text.size() + 1);
            switch (below(6)) {
            case 0:  // overwrite a byte with something structural
                if (at < text.size()) {
                    text[at] = alphabet[below(alphabet.size())];
                }
                break;
            case 1:  // insert structural bytes
                text.insert(at, 1 + below(3), alphabet[below(alphabet.size())]);
                break;
            case 2:  // delete a run
                text.erase(at, below(8));
                break;
            case 3:  // truncate
                text.resize(at);
                break;
            case 4:  // duplicate a run
                if (at < text.size()) {
                    text.insert(at, text.substr(at, below(16)));
                }
                break;
            default:  // any byte at all
                if (at < text.size()) {
                    text[at] = static_cast<char>(below(256));
                }
                break;
            }
        }
        return text;
    }

    std::string noise(std::string_view alphabet, std::size_t max_length) {
        std::string text(below(max_length + 1), ' ');
        for (char& c : text) {
            c = alphabet[below(alphabet.size())];
        }
        return text;
    }

private:
    std::mt19937 rng_;
};

// b is a read back of a printed a; numbers beyond the double range read as infinity,
// which JSON can only print as null.
bool same_value(const Value& a, const Value& b) {
    if (a.is_number() && !std::isfinite(a.as_number())) {
        return b.is_null();
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
    case Value::Kind::null:
        return true;
    case Value::Kind::boolean:
        return a.as_bool() == b.as_bool();
    case Value::Kind::number:
        return a.as_number() == b.as_number();
    case Value::Kind::string:
        return a.as_string() == b.as_string();
    case Value::Kind::array: {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_value(x[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    case Value::Kind::object: {
        const auto& x = a.as_object();
        const auto& y = b.as_object();
        if (x.size() != y.size()) {
            return false;
        }
        for (const auto& [key, value] : x) {
            const Value* other = b.find(key);
            if (other == nullptr || !same_value(value, *other)) {
                return false;
            }
        }
        return true;
    }
    }
    return false;
}

constexpr std::string_view json_alphabet = "{}[],:\"\\/ \t\n0123456789-+.eEtrufalsn\x01\xC3\xA9u";

TEST(RandomInput, JsonParserEndsInAValueOrAnError) {
    const std::string seeds[] = {
        R"({"a":[1,2.5,-3e-4,"x\ty\u00e9\ud83d\ude00"],"b":{"c":null,"d":true,"e":false},"f":""})",
        R"([[[[{"k":[]}]]],{"":0},"\\\"",1e308,-0])",
        "{\"model\": {\"layers\": 24, // comment\n \"dims\": [1, 2, 3,],\n},}",
    };
    Mutator mutator(0x5eed1234u);
    int parsed = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string text = i % 5 == 4 ? mutator.noise(json_alphabet, 64)
                                            : mutator.mutate(seeds[static_cast<std::size_t>(i) % 3], json_alphabet);
        for (const bool jsonc : {false, true}) {
            try {
                const Value value = jsonc ? json::parse_jsonc(text) : json::parse(text);
                // Whatever parses prints to text that parses back to the same value.
                const Value again = json::parse(json::stringify(value));
                ASSERT_TRUE(same_value(value, again)) << text;
                ++parsed;
            } catch (const std::runtime_error&) {
            }
        }
    }
    EXPECT_GT(parsed, 0);
}

constexpr std::string_view header_alphabet = "{}[],:\"\\ \t\n0123456789-_.dtypeshapdaofsuFBI\x01\xC3";

TEST(RandomInput, SafetensorsHeaderScannerEndsInAnIndexOrAnError) {
    const std::vector<engine::io::SafeTensorWriteEntry> tensors = {
        {"w\"\\\n", "F32", {2, 3}, std::vector<std::uint8_t>(24)},
        {"b", "BF16", {}, std::vector<std::uint8_t>(2)},
    };
    const std::vector<std::uint8_t> image = engine::io::encode_safetensors(tensors, {{"format", "pt"}});
    const std::string written(image.begin() + 8, image.end() - 26);
    const std::string seeds[] = {
        written,
        R"({"__metadata__":[[1,{"k":"v","n":[true,false,null,-1]}],"s"],"t":{"shape":[1,],"data_offsets":[0,4]}})",
        R"({"a":{"dtype":"F16","shape":[4],"data_offsets":[0,8]},"a":{"dtype":"I8","data_offsets":[8,9]}})",
    };
    Mutator mutator(0xc0ffee01u);
    int scanned = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string text = i % 5 == 4 ? mutator.noise(header_alphabet, 96)
                                            : mutator.mutate(seeds[static_cast<std::size_t>(i) % 3], header_alphabet);
        try {
            const engine::io::SafeTensorIndex index = engine::io::scan_safetensors_header(text);
            for (const auto& [name, info] : index.tensors) {
                ASSERT_EQ(name, info.name);
                ASSERT_LE(info.data_begin, info.data_end) << text;
            }
            ++scanned;
        } catch (const std::exception&) {  // runtime_error, or the integer conversion's own errors
        }
    }
    EXPECT_GT(scanned, 0);
    // Deep nesting in a skipped metadata value stays bounded.
    EXPECT_THROW(engine::io::scan_safetensors_header("{\"__metadata__\":" + std::string(100000, '[')),
                 std::runtime_error);
}

// The readers' own failures: libyaml's parse errors and the document checks.
bool is_yaml_reader_error(const std::string& message) {
    static constexpr std::string_view known[] = {
        "yaml parse error", "yaml config must contain exactly one document", "yaml config root must be a mapping",
        "yaml document is missing node", "yaml alias nodes are not supported",
    };
    for (const std::string_view prefix : known) {
        if (message.starts_with(prefix)) {
            return true;
        }
    }
    return message.starts_with("yaml ") && message.ends_with(" must be a scalar");
}

TEST(RandomInput, YamlReadersEndInADocumentOrAnError) {
    const std::string seed =
        "model:\n  name: \"two words\"\n  layers: [1, 2, 3]\n  nested: {a: 1, b: [x, y]}\n"
        "anchor: &a {k: v}\ncopy: *a\nlist:\n  - 'q'\n  - ~\n";
    Mutator mutator(0x7a3111u);
    constexpr std::string_view alphabet = "{}[],:-?&*!|>'\"#% \t\n\rabk0123456789~";
    int documents = 0;
    int mappings = 0;
    int errors = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = mutator.mutate(seed, alphabet);
        std::optional<engine::io::yaml::FlattenedDocument> document;
        try {
            document = engine::io::yaml::parse_flattened_document(text);
            ++documents;
            for (const auto& [key, value] : document->scalars) {
                ASSERT_FALSE(key.empty()) << text;  // pairs with empty keys are dropped
            }
            for (const auto& [key, items] : document->lists) {
                ASSERT_FALSE(key.empty()) << text;
            }
        } catch (const std::runtime_error& error) {
            ASSERT_TRUE(is_yaml_reader_error(error.what())) << error.what() << "\n" << text;
            ++errors;
        }
        try {
            const auto mapping = engine::io::yaml::parse_scalar_mapping(text);
            ++mappings;
            // A one-level mapping of scalars flattens to the very same pairs.
            ASSERT_TRUE(document.has_value()) << text;
            ASSERT_EQ(mapping, document->scalars) << text;
            ASSERT_TRUE(document->lists.empty()) << text;
        } catch (const std::runtime_error& error) {
            ASSERT_TRUE(is_yaml_reader_error(error.what())) << error.what() << "\n" << text;
        }
    }
    // The mutations reach both outcomes of both readers.
    EXPECT_GT(documents, mappings);
    EXPECT_GT(mappings, 0);
    EXPECT_GT(errors, 0);
}

}  // namespace
