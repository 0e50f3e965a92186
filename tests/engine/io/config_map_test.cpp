/*
 * Tests the readers that turn small configuration files into a ConfigMap of text keys and text
 * values. load_config_map picks a parser by the file's extension: JSON, YAML or lines of key and
 * value. The line and JSON parsers are also tested directly on strings, without a file. The rules
 * differ by format, notably for a key given twice: lines keep the last value, JSON refuses.
 */
#include "engine/io/config_map.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace {

using io_test::error_of;

namespace fs = std::filesystem;
using namespace engine::io;

TEST(KeyValueText, ReadsLinesByTheirRules) {
    const std::string text =
        "name = \"a b\"\n"
        "apostrophe = 'open\n"
        "single = 'x'\n"
        "lone = \"\n"
        "# commented = yes\n"
        "= no key\n"
        "no separator here\n"
        "k = 1\r\n"
        "url = a=b\n"
        "\n"
        "   \t\n"
        "k = 2\n"
        "empty =\n"
        "  spaced key\t=\t spaced value  ";
    // Quotes go only as a matching pair, so 'open and the lone quote stay as they are. The line
    // splits at its first separator, which leaves a=b whole as the value of url. Comment lines,
    // lines without a key and lines without a separator are dropped without an error, and the
    // second k replaces the first.
    const ConfigMap expected = {
        {"name", "a b"}, {"apostrophe", "'open"}, {"single", "x"}, {"lone", "\""}, {"k", "2"},
        {"url", "a=b"},  {"empty", ""},           {"spaced key", "spaced value"},
    };
    EXPECT_EQ(parse_key_value_text(text, '='), expected);
    EXPECT_EQ(parse_key_value_text("a: b\nc=d", ':'), (ConfigMap{{"a", "b"}}));
    EXPECT_TRUE(parse_key_value_text("", '=').empty());
}

TEST(FlatJsonObject, TurnsScalarsIntoText) {
    const ConfigMap config = parse_flat_json_object(
        R"({"n":2,"f":0.25,"b":true,"off":false,"z":null,"s":"text","i":3.0,"long":1.23456789,)"
        R"("tiny":1e-7,"neg":-12,"big":1e300})");
    // Numbers are kept to six significant digits, so 1.23456789 becomes 1.23457 and 3.0 loses its
    // fraction. A caller that needs more precision has to write the value as a JSON string.
    const ConfigMap expected = {
        {"n", "2"},           {"f", "0.25"},  {"b", "true"},   {"off", "false"}, {"z", "null"},    {"s", "text"},
        {"i", "3"},           {"long", "1.23457"}, {"tiny", "1e-07"}, {"neg", "-12"}, {"big", "1e+300"},
    };
    EXPECT_EQ(config, expected);

    // Arrays and objects are refused even when empty, since a ConfigMap value is one text and
    // could not hold them.
    EXPECT_EQ(error_of([] { parse_flat_json_object(R"({"a":[1]})"); }), "flat json config values must be scalar");
    EXPECT_EQ(error_of([] { parse_flat_json_object(R"({"a":{}})"); }), "flat json config values must be scalar");
    EXPECT_EQ(error_of([] { parse_flat_json_object("[1]"); }), "json value is not an object");
    EXPECT_EQ(error_of([] { parse_flat_json_object(R"({"a":1,"a":2})"); }), "duplicate json object key: a");
}

using ConfigFileTest = io_test::ScratchDirectoryTest;

TEST_F(ConfigFileTest, ChoosesTheReaderByExactExtension) {
    const std::string json = R"({"families": "qwen3_tts", "n": 2})";
    const struct {
        std::string name;
        std::string text;
        ConfigMap expected;
    } cases[] = {
        {"registry.json", json, {{"families", "qwen3_tts"}, {"n", "2"}}},
        {"registry.JSON", json, {}},  // capital extension: key=value text, and no '=' anywhere
        {"registry.yaml", "families: qwen3_tts\nn: 2\n", {{"families", "qwen3_tts"}, {"n", "2"}}},
        {"registry.yml", "families: 'a b'\n", {{"families", "a b"}}},
        {"registry.conf", "families=qwen3_tts\n", {{"families", "qwen3_tts"}}},
        {"registry", "families = x\n", {{"families", "x"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_config_map(write(c.name, c.text)), c.expected) << c.name;
    }
    EXPECT_EQ(error_of([&] { load_config_map(root_ / "missing.json"); }),
              "failed to open text file: " + (root_ / "missing.json").native());
    // A YAML list parses without trouble but has no keys, so it gets an error of its own instead
    // of an empty map.
    EXPECT_EQ(error_of([&] { load_config_map(write("bad.yaml", "- a\n- b\n")); }), "yaml config root must be a mapping");
}

TEST(ConfigKeys, AreSortedByteWise) {
    // Capital B (0x42) sorts before a (0x61), and a prefix before its longer form. The accented
    // key starts with 0xC3 and comes last only if bytes compare as unsigned; as signed values they
    // would be negative and come first.
    const ConfigMap config = {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"\xC3\xA9", "4"}, {"a.b", "5"}};
    EXPECT_EQ(discover_config_keys(config), (std::vector<std::string>{"B", "a", "a.b", "b", "\xC3\xA9"}));
    EXPECT_TRUE(discover_config_keys({}).empty());
}

}  // namespace
