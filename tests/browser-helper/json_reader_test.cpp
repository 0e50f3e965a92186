#include "browser-helper/src/protocol/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

struct ReadCase {
  std::string text;
  bool valid;
};

class JsonReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReaderCases, AcceptsExactlyOneValidValue) {
  EXPECT_EQ(read_json(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, JsonReaderCases,
    ::testing::Values(
        ReadCase{"{}", true}, ReadCase{" [1, -0, 2.5e+3, 0.1E-2] ", true}, ReadCase{"\"a\\u00e9\\ud83d\\ude00\"", true},
        ReadCase{"null", true}, ReadCase{"true", true},
        // Trailing data and a second value.
        ReadCase{"{} {}", false}, ReadCase{"{}x", false}, ReadCase{"1 2", false},
        // Numbers outside the grammar.
        ReadCase{"01", false}, ReadCase{"1.", false}, ReadCase{".5", false}, ReadCase{"+1", false},
        ReadCase{"1e", false}, ReadCase{"-", false}, ReadCase{"NaN", false}, ReadCase{"Infinity", false},
        // Strings: raw control characters, bad escapes, lone surrogates, ill-formed UTF-8.
        ReadCase{"\"a\tb\"", false}, ReadCase{"\"\\x41\"", false}, ReadCase{"\"\\ud83d\"", false},
        ReadCase{"\"\\ude00\"", false}, ReadCase{"\"\\ud83dx\"", false}, ReadCase{"\"\xC3\"", false},
        ReadCase{"\"\xC0\xAF\"", false}, ReadCase{"\"\xED\xA0\x80\"", false}, ReadCase{"\"abc", false},
        // Structure.
        ReadCase{"{\"a\":1,}", false}, ReadCase{"[1,]", false}, ReadCase{"{'a':1}", false}, ReadCase{"{\"a\" 1}", false},
        ReadCase{"", false}, ReadCase{"tru", false}, ReadCase{"nul", false},
        // Only the four JSON whitespace characters may surround tokens.
        ReadCase{"\v{}", false}, ReadCase{"{}\xC2\xA0", false}));

TEST(JsonReader, DuplicateMembersAreRefusedOrResolvedAsAsked) {
  const std::string text = R"({"a":1,"b":{"c":true},"a":"x"})";
  EXPECT_FALSE(read_json(text).has_value());
  EXPECT_FALSE(read_json(R"({"o":{"k":1,"k":2}})").has_value());  // nested objects too

  const auto kept = read_json(text, {.duplicates = DuplicateMembers::KeepLast});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->as_object()->size(), 2u);
  EXPECT_EQ(kept->as_object()->front().first, "a");
  ASSERT_NE(kept->member("a")->as_string(), nullptr);
  EXPECT_EQ(*kept->member("a")->as_string(), "x");

  const auto all = read_json(text, {.duplicates = DuplicateMembers::KeepAll});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->as_object()->size(), 3u);
  EXPECT_EQ(all->as_object()->back().first, "a");
  EXPECT_TRUE(all->member("a")->is_number());  // the first of the repeated members
}

TEST(JsonReader, DecodesEscapesIntoUtf8) {
  const auto value = read_json(R"("q\"b\\s\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value->as_string(), "q\"b\\s/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReader, NestingIsBounded) {
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(read_json(deep_ok).has_value());
  EXPECT_FALSE(read_json(too_deep).has_value());
  // A whole line of brackets must be refused without exhausting the stack.
  EXPECT_FALSE(read_json(std::string(65535, '[')).has_value());
}

}  // namespace
}  // namespace protocol
