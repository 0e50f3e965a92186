/*
 * Pins down how the YAML reader turns text into string maps and typed values, down to the wording
 * of its errors. parse_scalar_mapping takes one level of keys and scalars, while
 * parse_flattened_document walks nested maps and yields two maps, scalars and lists, keyed by
 * dotted paths. The getters look up such a path in a FlattenedDocument and convert the stored
 * text. Failing calls go through error_of, whose result is compared as text.
 */
#include "engine/io/yaml.h"

#include "tests/engine/io/error_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using io_test::error_of;

namespace yaml = engine::io::yaml;
using testing::StartsWith;
using testing::EndsWith;

TEST(YamlScalarMapping, ReadsOneLevelOfScalars) {
    const auto map = yaml::parse_scalar_mapping(
        "name: \"two words\"\n"
        "flag: true\n"
        "count: 12\n"
        "nothing: ~\n"
        "empty:\n"
        "\"\": dropped\n"
        "name2: 'single'\n"
        "count: 13\n");
    // Values stay text: true, 12 and ~ are not converted, and quotes are removed. A key without a
    // value maps to the empty string, an entry with an empty key is dropped, and of the two count
    // lines the later one wins, giving 13.
    const std::unordered_map<std::string, std::string> expected = {
        {"name", "two words"}, {"flag", "true"}, {"count", "13"}, {"nothing", "~"}, {"empty", ""}, {"name2", "single"},
    };
    EXPECT_EQ(map, expected);
    // Text that holds no document at all yields an empty map, not the error about the root.
    EXPECT_TRUE(yaml::parse_scalar_mapping("").empty());
    EXPECT_TRUE(yaml::parse_scalar_mapping("# only a comment\n").empty());
}

TEST(YamlScalarMapping, RejectsWithExactMessages) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"a: 1\n---\nb: 2\n", "yaml config must contain exactly one document"},
        {"- a\n- b\n", "yaml config root must be a mapping"},
        {"just text\n", "yaml config root must be a mapping"},
        {"list: [1, 2]\n", "yaml mapping value for key 'list' must be a scalar"},
        {"nested:\n  a: 1\n", "yaml mapping value for key 'nested' must be a scalar"},
        {"? [a, b]\n: 1\n", "yaml mapping key must be a scalar"},
    };
    // The text is streamed into the failure output because several cases share one message.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { yaml::parse_scalar_mapping(c.text); }), c.message) << c.text;
    }
}

TEST(YamlParseErrors, NameTheProblemAndItsPositionFromOne) {
    // The second colon on line 2 (fifth column) is the problem.
    const std::string message = error_of([] { yaml::parse_flattened_document("a: b\nc: d: e\n"); });
    // The words between the prefix and the position are left open, so the test fixes only the two
    // ends of the message.
    EXPECT_THAT(message, StartsWith("yaml parse error: "));
    EXPECT_THAT(message, EndsWith(" at line 2, column 5"));

    const std::string unclosed = error_of([] { yaml::parse_scalar_mapping("a: [1, 2\n"); });
    EXPECT_THAT(unclosed, StartsWith("yaml parse error: "));
    // MatchesRegex has to match the whole string, hence the leading wildcard. Where the parser
    // notices the missing bracket is left open; both numbers must merely start at one or higher.
    EXPECT_THAT(unclosed, testing::MatchesRegex(".* at line [1-9][0-9]*, column [1-9][0-9]*"));
}

TEST(YamlFlattenedDocument, JoinsNestedKeysAndCollectsLists) {
    const yaml::FlattenedDocument doc = yaml::parse_flattened_document(
        "a:\n"
        "  b:\n"
        "    c: 1\n"
        "  list: [x, \"y z\"]\n"
        "  none: []\n"
        "  emptymap: {}\n"
        "top: value\n"
        "'': dropped\n"
        "anchored: &base\n"
        "  k: v\n"
        "copy: *base\n"
        "items:\n"
        "  - 1\n"
        "  - 2\n");
    // The alias is resolved before flattening, so copy gets its own copy.k entry. The map with no
    // members leaves no trace in either result, and the entry with the empty key is dropped here
    // too.
    const std::unordered_map<std::string, std::string> scalars = {
        {"a.b.c", "1"}, {"top", "value"}, {"anchored.k", "v"}, {"copy.k", "v"},
    };
    // An empty list keeps its key with an empty vector, unlike an empty map. Flow and block lists
    // come out the same, and items are stored as text without their quotes.
    const std::unordered_map<std::string, std::vector<std::string>> lists = {
        {"a.list", {"x", "y z"}}, {"a.none", {}}, {"items", {"1", "2"}},
    };
    EXPECT_EQ(doc.scalars, scalars);
    EXPECT_EQ(doc.lists, lists);

    const yaml::FlattenedDocument empty = yaml::parse_flattened_document("");
    EXPECT_TRUE(empty.scalars.empty());
    EXPECT_TRUE(empty.lists.empty());
}

TEST(YamlFlattenedDocument, RejectsWithExactMessages) {
    // Lists and nested maps are legal here, so what remains to reject is a list inside a list or a
    // key that is not a scalar. The message names the full dotted path, a.list, not just the last
    // key.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"a: 1\n---\nb: 2\n", "yaml config must contain exactly one document"},
        {"- 1\n", "yaml config root must be a mapping"},
        {"a:\n  list:\n    - [1]\n", "yaml sequence item for key 'a.list' must be a scalar"},
        {"a:\n  ? {x: 1}\n  : 2\n", "yaml mapping key must be a scalar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { yaml::parse_flattened_document(c.text); }), c.message) << c.text;
    }
}

TEST(YamlGetters, ConvertAndFallBack) {
    const yaml::FlattenedDocument doc = yaml::parse_flattened_document(
        "model:\n"
        "  name: \"two words\"\n"
        "  layers: 12abc\n"
        "  big: 9000000000\n"
        "  rate: 0.5\n"
        "  on: true\n"
        "  off: false\n"
        "  yes_word: yes\n"
        "  tilde: ~\n"
        "  none: None\n"
        "  null_word: null\n"
        "  caps: NULL\n"
        "  text: abc\n"
        "  ids: [1, -2, 3]\n"
        "  wide: [9000000000]\n"
        "  empty: []\n");
    EXPECT_EQ(yaml::require_string(doc, "model.name"), "two words");
    EXPECT_EQ(yaml::optional_string(doc, "model.missing", "fallback"), "fallback");
    EXPECT_EQ(yaml::optional_string(doc, "model.text", "fallback"), "abc");
    // The integer conversion reads the leading digits and ignores what follows, so 12abc gives 12.
    EXPECT_EQ(yaml::require_int(doc, "model.layers"), 12);
    EXPECT_EQ(yaml::require_i64(doc, "model.big"), 9000000000LL);
    // 0.5 has an exact binary form, so comparing floats for equality holds here.
    EXPECT_EQ(yaml::require_float(doc, "model.rate"), 0.5f);
    EXPECT_TRUE(yaml::require_bool(doc, "model.on"));
    EXPECT_FALSE(yaml::require_bool(doc, "model.off"));
    EXPECT_TRUE(yaml::optional_bool(doc, "model.missing", true));
    // The fallback is the opposite of the stored value, which proves that the stored one is
    // returned.
    EXPECT_FALSE(yaml::optional_bool(doc, "model.off", true));
    EXPECT_EQ(yaml::optional_int(doc, "model.layers"), 12);
    EXPECT_EQ(yaml::optional_int(doc, "model.missing"), std::nullopt);
    EXPECT_EQ(yaml::optional_float(doc, "model.rate"), 0.5f);
    EXPECT_EQ(yaml::optional_float(doc, "model.missing"), std::nullopt);
    EXPECT_EQ(yaml::optional_f32(doc, "model.rate", 2.0f), 0.5f);
    EXPECT_EQ(yaml::optional_f32(doc, "model.missing", 2.0f), 2.0f);
    EXPECT_EQ(yaml::optional_nullable_f32(doc, "model.none"), std::nullopt);
    EXPECT_EQ(yaml::optional_nullable_f32(doc, "model.null_word"), std::nullopt);
    EXPECT_EQ(yaml::optional_nullable_f32(doc, "model.rate"), 0.5f);
    // For the nullable integer, the four null spellings and a missing key all mean no value. The
    // float getter is narrower: it takes None and null, but ~ makes it throw, as checked at the
    // end.
    for (const char* key : {"model.tilde", "model.none", "model.null_word", "model.caps", "model.missing"}) {
        EXPECT_EQ(yaml::optional_nullable_int(doc, key), std::nullopt) << key;
    }
    EXPECT_EQ(yaml::optional_nullable_int(doc, "model.layers"), 12);
    EXPECT_EQ(yaml::require_list_strings(doc, "model.ids"), (std::vector<std::string>{"1", "-2", "3"}));
    EXPECT_EQ(yaml::require_list_int(doc, "model.ids"), (std::vector<int>{1, -2, 3}));
    EXPECT_EQ(yaml::require_list_i64(doc, "model.wide"), (std::vector<std::int64_t>{9000000000LL}));

    // Scalars and lists are looked up separately, so asking for one where the other is stored
    // reports a missing key. An empty list counts as missing as well, although the parser keeps
    // it. An optional getter falls back only when the key is absent; a value that is present but
    // invalid still throws.
    const struct {
        std::function<void()> call;
        std::string message;
    } failures[] = {
        {[&] { yaml::require_string(doc, "model.missing"); }, "Missing yaml scalar key: model.missing"},
        {[&] { yaml::require_string(doc, "model.ids"); }, "Missing yaml scalar key: model.ids"},
        {[&] { yaml::require_bool(doc, "model.yes_word"); }, "yaml boolean key has invalid value: model.yes_word"},
        {[&] { yaml::optional_bool(doc, "model.text", false); }, "yaml boolean key has invalid value: model.text"},
        {[&] { yaml::require_list_strings(doc, "model.empty"); }, "Missing yaml list key: model.empty"},
        {[&] { yaml::require_list_int(doc, "model.name"); }, "Missing yaml list key: model.name"},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(error_of(f.call), f.message);
    }
    // Conversions fail with the standard library's own errors.
    EXPECT_THROW(yaml::optional_nullable_f32(doc, "model.tilde"), std::invalid_argument);
    // Text without a leading number gives invalid_argument; 9000000000 is a number but exceeds a
    // 32-bit int, whose largest value is 2147483647, so it gives out_of_range. List items follow
    // the same rule.
    EXPECT_THROW(yaml::require_int(doc, "model.text"), std::invalid_argument);
    EXPECT_THROW(yaml::require_int(doc, "model.big"), std::out_of_range);
    EXPECT_THROW(yaml::require_list_int(doc, "model.wide"), std::out_of_range);
}

}  // namespace
