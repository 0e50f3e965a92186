#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/json/json_writer.h"

namespace qmaudio {
namespace {

TEST(JsonWriter, WritesCompactSortedAndEscapesSlash) {
  JsonObject nested{{"zeta", 1}, {"Alpha", JsonArray{true, nullptr, "a/b"}}, {"beta", JsonObject{{"y", 2}, {"x", 1}}}};
  EXPECT_EQ(write_json(JsonValue(nested)).value(),
            R"({"Alpha":[true,null,"a\/b"],"beta":{"x":1,"y":2},"zeta":1})");
}

TEST(JsonWriter, EscapesControlCharactersQuotesAndBackslashes) {
  std::string text = "q\"b\\n\nr\rt\tb\bf\f";
  text.push_back('\x01');
  text += "é";
  EXPECT_EQ(write_json(JsonValue(JsonArray{text})).value(), "[\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001é\"]");
}

TEST(JsonWriter, WritesNumbersExactly) {
  JsonArray numbers{0, -5, 18446744073709551615ull, 1.0, 0.5, 1.25e-7, 9007199254740993ll};
  EXPECT_EQ(write_json(JsonValue(numbers)).value(), "[0,-5,18446744073709551615,1,0.5,1.25e-07,9007199254740993]");
}

TEST(JsonWriter, RefusesWhatJsonCannotHold) {
  EXPECT_FALSE(write_json(JsonValue(JsonArray{std::numeric_limits<double>::infinity()})));
  EXPECT_FALSE(write_json(JsonValue(JsonArray{std::nan("")})));
  EXPECT_FALSE(write_json(JsonValue(JsonArray{std::string("\xff")})));
}

TEST(JsonReader, ReadsDocuments) {
  auto value = read_json(R"( {"a": [1, -2, 3.5, 1e2, 18446744073709551615, true, false, null],
                              "s": "x\/y\u00e9\ud83d\ude00", "a": {"dup": "last"}} )");
  ASSERT_TRUE(value);
  const JsonObject& object = *value->as_object();
  EXPECT_EQ(*object.at("s").as_string(), "x/yé\xF0\x9F\x98\x80");
  EXPECT_EQ(*object.at("a").as_object()->at("dup").as_string(), "last");

  auto numbers = read_json("[1, -2, 3.5, 1e2, 18446744073709551615, 60.0, true]");
  ASSERT_TRUE(numbers);
  const JsonArray& list = *numbers->as_array();
  EXPECT_EQ(list[0].as_integer(), 1);
  EXPECT_EQ(list[1].as_integer(), -2);
  EXPECT_EQ(list[2].as_integer(), std::nullopt);
  EXPECT_EQ(list[2].as_double(), 3.5);
  EXPECT_EQ(list[3].as_integer(), 100);
  EXPECT_EQ(list[4].as_integer(), std::nullopt);  // beyond the signed range
  EXPECT_EQ(list[5].as_integer(), 60);
  EXPECT_EQ(list[6].as_double(), std::nullopt);   // a boolean is not a number
}

TEST(JsonReader, RefusesMalformedDocuments) {
  const char* cases[] = {
      "",                 // empty
      "5",                // a scalar at the top
      "\"text\"",
      "{\"a\":1} x",      // trailing content
      "{\"a\":1,}",       // trailing comma
      "{'a':1}",
      "[01]",             // leading zero
      "[1.]",
      "[-]",
      "[\"\\ud800\"]",     // lone surrogate
      "[\"\\x\"]",
      "[\"a\nb\"]",        // raw control character
      "[\"\xc3\x28\"]",    // malformed UTF-8
      "{\"a\" 1}",
      "[nul]",
  };
  for (const char* text : cases) EXPECT_FALSE(read_json(text)) << text;
}

TEST(JsonReader, BoundsNesting) {
  EXPECT_TRUE(read_json(std::string(500, '[') + std::string(500, ']')));
  EXPECT_FALSE(read_json(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(JsonReader, ObjectsOnlyWhenAskedFor) {
  EXPECT_TRUE(read_json_object("{}"));
  EXPECT_FALSE(read_json_object("[]"));
  EXPECT_FALSE(read_json_object(""));
}

}  // namespace
}  // namespace qmaudio

namespace qmaudio {
namespace {

TEST(JsonWriter, PrettyFormIndentsNestedMembersAndReadsBack) {
  const JsonValue value(JsonObject{{"b", JsonArray{1, JsonObject{}}}, {"a", "x/y"}, {"c", JsonArray{}}});
  EXPECT_EQ(write_pretty_json(value).value(),
            "{\n  \"a\" : \"x\\/y\",\n  \"b\" : [\n    1,\n    {}\n  ],\n  \"c\" : []\n}");
  EXPECT_EQ(read_json(write_pretty_json(value).value()), value);
  EXPECT_EQ(write_pretty_json(JsonValue(std::string("\xff"))), std::nullopt);
}

}  // namespace
}  // namespace qmaudio
