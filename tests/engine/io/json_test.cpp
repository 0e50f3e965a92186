#include "engine/io/json.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace {

using io_test::error_of;

using engine::io::json::Value;
namespace json = engine::io::json;

struct ParseFailure {
    std::string text;
    std::string message;
};

TEST(JsonParse, RejectsWithExactMessages) {
    const ParseFailure cases[] = {
        {"", "failed to parse json at byte 0"},
        {"{\"a\":1,\"a\":2}", "duplicate json object key: a"},
        {"{\"outer\":{\"k\":1,\"k\":1}}", "duplicate json object key: k"},
        {"{\"a\":1} x", "unexpected trailing json content"},
        {"[1][2]", "unexpected trailing json content"},
        {std::string("{}\0", 3), "unexpected trailing json content"},
        {"[1,]", "failed to parse json at byte 3"},
        {"{\"a\" 1}", "failed to parse json at byte 5"},
        {"/* c */ {}", "failed to parse json at byte 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { json::parse(c.text); }), c.message) << c.text;
    }
}

TEST(JsonParse, AcceptsTrailingWhiteSpaceAndLeadingByteOrderMark) {
    EXPECT_EQ(json::parse("{\"a\":1}\n\n  \t\r\n").require("a").as_i64(), 1);
    EXPECT_TRUE(json::parse("\xEF\xBB\xBF[true]").as_array()[0].as_bool());
    EXPECT_EQ(json::parse(std::string_view("[1]   xyz", 6)).as_array().size(), 1u);
}

TEST(JsonParse, ConvertsEveryKind) {
    const Value v = json::parse(R"({"n":null,"t":true,"f":false,"x":-2.5e1,"s":"h\u00e9\n","a":[1,"two",[3]],"o":{"k":{}}})");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.as_object().size(), 7u);
    EXPECT_TRUE(v.require("n").is_null());
    EXPECT_EQ(v.require("n").kind(), Value::Kind::null);
    EXPECT_TRUE(v.require("t").as_bool());
    EXPECT_FALSE(v.require("f").as_bool());
    EXPECT_EQ(v.require("x").as_number(), -25.0);
    EXPECT_EQ(v.require("s").as_string(), "h\xC3\xA9\n");
    const auto& a = v.require("a").as_array();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].as_i64(), 1);
    EXPECT_EQ(a[1].as_string(), "two");
    EXPECT_EQ(a[2].as_array()[0].as_i64(), 3);
    EXPECT_TRUE(v.require("o").require("k").as_object().empty());
    EXPECT_EQ(v.as_object().max_load_factor(), 1.0f);
    // A string holding an escaped NUL keeps the text before it.
    EXPECT_EQ(json::parse(R"("ab\u0000cd")").as_string(), "ab");
}

TEST(JsonValue, AccessorsThrowOnTheWrongKind) {
    const Value number = Value::make_number(1);
    const Value text = Value::make_string("x");
    const Value array = Value::make_array({Value::make_number(1)});
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { text.as_bool(); }, "json value is not a bool"},
        {[&] { text.as_number(); }, "json value is not a number"},
        {[&] { text.as_i64(); }, "json value is not a number"},
        {[&] { text.as_f32(); }, "json value is not a number"},
        {[&] { number.as_string(); }, "json value is not a string"},
        {[&] { number.as_array(); }, "json value is not an array"},
        {[&] { number.as_object(); }, "json value is not an object"},
        {[&] { array.require("x"); }, "missing required json key: x"},
        {[&] { json::parse("{}").require("x"); }, "missing required json key: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.call), c.message) << c.message;
    }
    EXPECT_EQ(array.find("x"), nullptr);
    EXPECT_EQ(number.as_f32(), 1.0f);
}

TEST(JsonValue, I64AcceptsOnlyIntegersThatFit) {
    const double two63 = 9223372036854775808.0;
    const struct {
        double number;
        bool ok;
        std::int64_t expected;
    } cases[] = {
        {3.0, true, 3},
        {-0.0, true, 0},
        {-two63, true, std::numeric_limits<std::int64_t>::min()},
        {9223372036854774784.0, true, 9223372036854774784LL},  // largest double below 2^63
        {3.5, false, 0},
        {two63, false, 0},
        {1e300, false, 0},
        {-1e300, false, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0},
    };
    for (const auto& c : cases) {
        const Value v = Value::make_number(c.number);
        if (c.ok) {
            EXPECT_EQ(v.as_i64(), c.expected) << c.number;
        } else {
            EXPECT_EQ(error_of([&] { v.as_i64(); }), "json number is not an integer") << c.number;
        }
    }
    EXPECT_EQ(error_of([] { json::parse("[1e300]").as_array()[0].as_i64(); }), "json number is not an integer");
}

TEST(JsonValue, CopiesAreDeepAndMovesEmptyTheSource) {
    Value original = json::parse(R"({"a":[1,{"b":"c"}],"d":"e"})");
    Value copy = original;
    original = Value::make_null();
    EXPECT_EQ(copy.require("a").as_array()[1].require("b").as_string(), "c");
    EXPECT_EQ(copy.as_object().max_load_factor(), 1.0f);

    Value self = copy;
    const Value& alias = self;
    self = alias;
    EXPECT_EQ(self.require("d").as_string(), "e");

    Value moved = std::move(copy);
    EXPECT_EQ(moved.require("d").as_string(), "e");
    EXPECT_TRUE(copy.is_object());  // NOLINT(bugprone-use-after-move): the kind stays
    EXPECT_TRUE(copy.as_object().empty());
    EXPECT_EQ(copy.find("d"), nullptr);

    Value text = Value::make_string("long enough to live on the heap, not in the small buffer");
    Value target;
    target = std::move(text);
    EXPECT_EQ(text.as_string(), "");  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(text.is_string());
}

TEST(JsonParseJsonc, StripsLineCommentsAndTrailingCommas) {
    const Value v = json::parse_jsonc("{\"a\": 1, // first\n \"b\": [1, 2,\n],\n}");
    EXPECT_EQ(v.require("a").as_i64(), 1);
    EXPECT_EQ(json::number_array_as<long long>(v.require("b")), (std::vector<long long>{1, 2}));

    const struct {
        std::string text;
        std::string expected;  // the compact form of the result
    } cases[] = {
        {R"({"u":"http://x//y"})", R"({"u":"http://x//y"})"},
        {R"({"q":"a\"//b"} // tail)", R"({"q":"a\"//b"})"},
        {R"({"c":",}"})", R"({"c":",}"})"},
        {"[1, 2, // two\n 3,]", "[1,2,3]"},
        {"// only a comment\n[]", "[]"},
        {"[1 /2]", "<error>"},
        {"/* block */ {}", "<error>"},
        {"[1],   ", "<error>"},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            result = json::stringify(json::parse_jsonc(c.text));
        } catch (const std::runtime_error&) {
            result = "<error>";
        }
        EXPECT_EQ(result, c.expected) << c.text;
    }
}

TEST(JsonStringify, PrintsCompactText) {
    const struct {
        Value value;
        std::string expected;
    } cases[] = {
        {Value::make_number(3), "3"},
        {Value::make_number(0.1), "0.1"},
        {Value::make_number(-2147483648.0), "-2147483648"},
        {Value::make_number(1e10), "10000000000"},
        {Value::make_number(1.0 / 3.0), "0.33333333333333331"},
        {Value::make_number(std::numeric_limits<double>::infinity()), "null"},
        {Value::make_number(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Value::make_string("a\nb"), "\"a\\nb\""},
        {Value::make_string("q\"\\\b\f\r\t\x01\xC3\xA9"), "\"q\\\"\\\\\\b\\f\\r\\t\\u0001\xC3\xA9\""},
        {Value::make_string(std::string("ab\0cd", 5)), "\"ab\""},
        {Value::make_null(), "null"},
        {Value::make_bool(false), "false"},
        {Value::make_array({Value::make_number(1), Value::make_array({}), Value::make_object({})}), "[1,[],{}]"},
        {Value::make_object({{"k", Value::make_array({Value::make_bool(true)})}}), "{\"k\":[true]}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::stringify(c.value), c.expected);
    }
    EXPECT_EQ(json::stringify_number(0.5), "0.5");
    EXPECT_EQ(json::stringify_string("tab\there"), "\"tab\\there\"");
}

TEST(JsonStringify, RoundTripsThroughParse) {
    const std::string text = R"({"a":[1,2.5,"x\ty",null,true],"b":{"c":{"d":-1e-07}}})";
    const Value v = json::parse(text);
    const Value again = json::parse(json::stringify(v));
    EXPECT_EQ(again.require("a").as_array()[2].as_string(), "x\ty");
    EXPECT_EQ(again.require("b").require("c").require("d").as_number(), -1e-07);
    EXPECT_EQ(again.require("a").as_array()[1].as_number(), 2.5);
}

TEST(JsonStringArrays, FollowTheirMissingAndWrongKindRules) {
    const Value v = json::parse(R"({"names":["a","b"],"n":3,"mixed":["a",1]})");
    EXPECT_EQ(json::optional_string_array(v, "names"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json::optional_string_array(v, "n").empty());
    EXPECT_TRUE(json::optional_string_array(v, "missing").empty());
    EXPECT_TRUE(json::optional_string_array(Value::make_number(1), "names").empty());
    EXPECT_EQ(error_of([&] { json::optional_string_array(v, "mixed"); }), "json value is not a string");

    EXPECT_EQ(json::require_string_array(v, "names"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(error_of([&] { json::require_string_array(v, "missing"); }), "missing required json key: missing");
    EXPECT_EQ(error_of([&] { json::require_string_array(v, "n"); }), "json value is not an array");
    EXPECT_EQ(error_of([&] { json::number_array_as<long long>(json::parse("[1,2.5]")); }),
              "json number is not an integer");
}

using JsonFiles = io_test::ScratchDirectoryTest;

TEST_F(JsonFiles, ParseFileAndJsoncFile) {
    EXPECT_EQ(json::parse_file(write("plain.json", "{\"a\": 1}\n")).require("a").as_i64(), 1);
    EXPECT_EQ(json::parse_jsonc_file(write("commented.jsonc", "{\"a\": 2, // two\n}\n")).require("a").as_i64(), 2);
    EXPECT_EQ(error_of([&] { json::parse_file(root_ / "missing.json"); }),
              "failed to open text file: " + (root_ / "missing.json").native());
}

TEST(JsonParse, SerializedParsingGivesTheSameResultsOnManyThreads) {
    json::enable_serialized_json_parsing();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&good, t] {
            for (int i = 0; i < 200; ++i) {
                const Value v = json::parse("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
                if (v.require("t").as_i64() == t && v.require("i").as_i64() == i) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 800);
}

}  // namespace
