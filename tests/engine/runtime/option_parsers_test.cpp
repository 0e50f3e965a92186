/*
 * Runs option texts through the parsers and compares each outcome, value or failure, as one
 * string. A table drives the parsers that read an option map: a row names a parser, gives the
 * text, and states the printed value or the message expected. Separate tests cover what the table
 * cannot hold: several names for one option, booleans parsed straight from text, storage types
 * checked against an allowed list, and random seeds. The tests share constant tables and helpers
 * but no changing state, so their order does not matter.
 */
#include "engine/runtime/option_parsers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using engine::assets::TensorStorageType;
using namespace engine::runtime;
using Options = std::unordered_map<std::string, std::string>;

// What a call gave, as text: the value, "absent", or the kind of failure and its message,
// so that one table holds values, messages and which exception type carries them.
template <typename F>
std::string outcome_of(F&& call) {
    // Handlers are tried from top to bottom, so the request error is looked for before the general
    // runtime_error and keeps its own prefix. Any other exception type leaves this function and
    // fails the test that called it.
    try {
        return call();
    } catch (const InvalidRequestError& e) {
        return std::string("invalid request: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime error: ") + e.what();
    }
}

template <typename T>
std::string text_of(const T& value) {
    std::ostringstream out;
    // Nine significant digits are enough to tell any two different floats apart, so two distinct
    // results cannot print alike. Short values still print short: 0.25 stays "0.25" and 1e3
    // becomes "1000". Integers are not affected by the precision.
    out.precision(9);
    out << value;
    return out.str();
}

// Overload resolution prefers this more specialised form for optionals, and it passes the
// contained value on to the overload above. Parsers that return a plain value and those that
// return an optional can therefore share one table.
template <typename T>
std::string text_of(const std::optional<T>& value) {
    return value ? text_of(*value) : "absent";
}

// Every map parser, reading the one option "opt".
const std::map<std::string, std::function<std::string(const Options&)>> parsers = {
    {"int", [](const Options& o) { return text_of(parse_int_option(o, {"opt"})); }},
    {"i64", [](const Options& o) { return text_of(parse_i64_option(o, {"opt"})); }},
    {"u32", [](const Options& o) { return text_of(parse_u32_option(o, {"opt"})); }},
    {"u64", [](const Options& o) { return text_of(parse_u64_option(o, {"opt"})); }},
    {"float", [](const Options& o) { return text_of(parse_float_option(o, {"opt"})); }},
    {"finite", [](const Options& o) { return text_of(parse_finite_float_option(o, {"opt"})); }},
    {"positive finite", [](const Options& o) { return text_of(parse_positive_finite_float_option(o, {"opt"})); }},
    {"positive i64", [](const Options& o) { return text_of(parse_positive_i64_option(o, {"opt"}, -77)); }},
    {"size mb", [](const Options& o) { return text_of(parse_size_mb_option(o, {"opt"}, 12345)); }},
    {"flow steps", [](const Options& o) { return text_of(parse_flow_steps_option(o, {"opt"}, 10)); }},
};

// A row holds a key of the parsers map, the input and the expected outcome. An empty text and no
// text are different inputs: the first puts the option in the map with an empty value.
struct ParseCase {
    const char* parser;
    std::optional<std::string> text;  // nothing: the option is not in the map at all
    std::string expected;
};

// These strings have to stand above parse_cases. Both are initialised at run time, in order of
// definition within the file, so a table placed higher would copy strings that do not exist yet.
const std::string not_integer = "invalid request: opt must be an integer";
const std::string not_unsigned = "invalid request: opt must be an unsigned integer";
const std::string not_float = "invalid request: opt must be a float";
const std::string not_finite = "invalid request: opt must be a finite float";
const std::string out_of_range = "invalid request: opt is out of range";
const std::string not_positive = "invalid request: opt must be positive";

// Integers can fail at two limits, with two messages. 3000000000 fits in 64 bits but not in an
// int, so it is "outside int range"; 99999999999999999999 does not even fit in 64 bits, so it is
// "out of range". The u32 rows split the same way at 4294967296 and 18446744073709551616. Among
// the floats, 1e50 is beyond the largest float, about 3.4e38, and is refused, while the literal
// text "inf" is accepted.
const ParseCase parse_cases[] = {
    // Whole-text base-10 integers: leading blanks and one sign pass, anything trailing fails.
    {"int", " 42", "42"},
    {"int", "\t-5", "-5"},
    {"int", "+7", "7"},
    {"int", "42 ", not_integer},
    {"int", "0x10", not_integer},
    {"int", "abc", not_integer},
    {"int", "--1", not_integer},
    {"int", "1.5", not_integer},
    {"int", "-2147483648", "-2147483648"},
    {"int", "2147483647", "2147483647"},
    {"int", "2147483648", "invalid request: opt is outside int range"},
    {"int", "3000000000", "invalid request: opt is outside int range"},
    {"int", "-2147483649", "invalid request: opt is outside int range"},
    {"int", "99999999999999999999", out_of_range},
    {"int", "", "absent"},
    {"int", std::nullopt, "absent"},
    {"i64", "-9223372036854775808", "-9223372036854775808"},
    {"i64", "9223372036854775807", "9223372036854775807"},
    {"i64", "9223372036854775808", out_of_range},
    {"i64", "007", "7"},
    {"i64", "7e2", not_integer},
    // Unsigned: any '-' is refused before converting, which would wrap it around.
    {"u32", "-0", not_unsigned},
    {"u32", "1-", not_unsigned},
    {"u32", "+3", "3"},
    {"u32", " 8", "8"},
    {"u32", "8x", not_unsigned},
    {"u32", "4294967295", "4294967295"},
    {"u32", "4294967296", "invalid request: opt is outside uint32 range"},
    {"u32", "18446744073709551616", out_of_range},
    {"u64", "18446744073709551615", "18446744073709551615"},
    {"u64", "18446744073709551616", out_of_range},
    {"u64", "-1", not_unsigned},
    {"u64", "", "absent"},
    // Floats: exponents, hexadecimal forms, inf and nan convert; the finite parsers refuse the last two.
    {"float", "inf", "inf"},
    {"float", "-inf", "-inf"},
    {"float", "nan", "nan"},
    {"float", "1e3", "1000"},
    {"float", "0x1p4", "16"},
    {"float", " 2.5", "2.5"},
    {"float", "2.5 ", not_float},
    {"float", "1e3x", not_float},
    {"float", "x", not_float},
    {"float", "1e50", out_of_range},
    {"finite", "inf", not_finite},
    {"finite", "nan", not_finite},
    {"finite", "-3.5", "-3.5"},
    {"finite", "1e3x", not_float},
    {"positive finite", "0.25", "0.25"},
    {"positive finite", "0", not_positive},
    {"positive finite", "-0.0", not_positive},
    {"positive finite", "-1", not_positive},
    {"positive finite", "inf", not_finite},
    {"positive finite", "nan", not_finite},
    {"positive finite", std::nullopt, "absent"},
    // The default is returned as given, even when it would not pass the check.
    {"positive i64", std::nullopt, "-77"},
    {"positive i64", "", "-77"},
    {"positive i64", "5", "5"},
    {"positive i64", "0", not_positive},
    {"positive i64", "-3", not_positive},
    {"positive i64", "x", not_integer},
    // Sizes in MiB come back in bytes; the default is bytes already.
    // A flow decoder's steps: work and host memory per step, so bounded.
    {"flow steps", std::nullopt, "10"},
    {"flow steps", "1", "1"},
    {"flow steps", "1000", "1000"},
    {"flow steps", "1001", "invalid request: opt must be at most 1000"},
    {"flow steps", "100000000", "invalid request: opt must be at most 1000"},
    {"flow steps", "0", not_positive},
    {"size mb", "1", "1048576"},
    {"size mb", std::nullopt, "12345"},
    // 2^44 - 1 MiB is 2^64 - 2^20 bytes, the largest size that fits.
    {"size mb", "17592186044415", "18446744073708503040"},
    {"size mb", "17592186044416", "invalid request: opt is too large"},
    {"size mb", "0", not_positive},
    {"size mb", "-1", not_positive},
    {"size mb", "1.5", not_integer},
};

TEST(OptionParsers, ConvertOrRefuseEachText) {
    for (const ParseCase& c : parse_cases) {
        Options options;
        // A row without text leaves the map empty, which is how a missing option differs from one
        // set to "".
        if (c.text) options["opt"] = *c.text;
        // at() throws on a misspelt parser name, so a bad row fails the test and is not silently
        // skipped.
        const auto& parse = parsers.at(c.parser);
        EXPECT_EQ(outcome_of([&] { return parse(options); }), c.expected)
            << c.parser << " of \"" << c.text.value_or("<unset>") << "\"";
    }
}

// The table sees printed text alone, so this looks at the value itself: a true infinity with a
// positive sign.
TEST(OptionParsers, InfinityIsAFloatValue) {
    const auto value = parse_float_option({{"opt", "inf"}}, {"opt"});
    // The fatal form ends the test here, since dereferencing an empty optional below would be
    // undefined.
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isinf(*value));
    EXPECT_GT(*value, 0.0f);
}

TEST(OptionParsers, MessagesNameTheNameThatWasSet) {
    // The first name is present but empty, which counts as not set. The parser moves on to
    // "alias", and the message must name the option whose text was bad, not the first in the list.
    const Options options = {{"canonical", ""}, {"alias", "x"}};
    EXPECT_EQ(outcome_of([&] { return text_of(parse_int_option(options, {"canonical", "alias"})); }),
              "invalid request: alias must be an integer");
    // The zero passes the integer conversion and fails the later check for a positive size, so the
    // second kind of failure names the alias too. The default of 1 plays no part once a value is
    // given.
    EXPECT_EQ(outcome_of([&] { return text_of(parse_size_mb_option({{"alias", "0"}}, {"canonical", "alias"}, 1)); }),
              "invalid request: alias must be positive");
    // Two names set to different values are the caller's mistake as much as a bad value.
    EXPECT_EQ(outcome_of([] { return text_of(parse_int_option({{"a", "1"}, {"b", "2"}}, {"a", "b"})); }),
              "invalid request: conflicting option values for a and b");
}

// The match is exact: capitals, surrounding blanks and shortened words are refused. Expected
// values are "1" and "0" because a stream prints a bool as a number unless told otherwise.
TEST(BoolOption, AcceptsExactlyEightWords) {
    const std::pair<std::string, std::string> cases[] = {
        {"true", "1"},  {"1", "1"},  {"yes", "1"}, {"on", "1"},
        {"false", "0"}, {"0", "0"},  {"no", "0"},  {"off", "0"},
    };
    for (const auto& [text, expected] : cases) {
        // The init-capture gives the lambda an ordinary reference to use. Capturing a structured
        // binding by its own name is not allowed in C++17.
        EXPECT_EQ(outcome_of([&text = text] { return text_of(parse_bool_option(text, "flag")); }), expected) << text;
    }
    // The empty text is refused here, whereas the map parsers above take an empty value for an
    // absent one. This parser gets the text itself, and there is no default to fall back on.
    for (const std::string text : {"True", "YES", " on", "on ", "2", "", "y"}) {
        EXPECT_EQ(outcome_of([&] { return text_of(parse_bool_option(text, "flag")); }),
                  "invalid request: flag must be true/false, yes/no, on/off, or 1/0")
            << text;
    }
}

// The default is native, which none of the lists in these tests contains, so "native" in a result
// shows that the default was used and not a value from the options.
std::string storage_outcome(const Options& options, const std::vector<TensorStorageType>& allowed) {
    return outcome_of([&] {
        return std::string(tensor_storage_type_name(parse_tensor_storage_option(options, "w", TensorStorageType::native, allowed)));
    });
}

TEST(TensorStorageOption, ChoosesFromTheAllowedList) {
    const std::vector<TensorStorageType> three = {TensorStorageType::f32, TensorStorageType::f16, TensorStorageType::bf16};
    EXPECT_EQ(storage_outcome({{"w", "f16"}}, three), "f16");
    // The text is turned into a storage type before the list is consulted, so another spelling of
    // an allowed type passes and comes back under its usual name.
    EXPECT_EQ(storage_outcome({{"w", "FP16"}}, three), "f16");
    // The default is not checked against the list.
    EXPECT_EQ(storage_outcome({}, three), "native");
    EXPECT_EQ(storage_outcome({{"w", ""}}, three), "native");
    // q8_0 is a known type that is not on the list, so the message states what is allowed. "bogus"
    // further down names no type and fails earlier, in the conversion, with a different message.
    EXPECT_EQ(storage_outcome({{"w", "q8_0"}}, three), "invalid request: w supports only f32, f16, and bf16");
    EXPECT_EQ(storage_outcome({{"w", "q8_0"}}, {TensorStorageType::f32, TensorStorageType::f16}),
              "invalid request: w supports only f32, and f16");
    EXPECT_EQ(storage_outcome({{"w", "q8_0"}}, {TensorStorageType::f32}), "invalid request: w supports only f32");
    EXPECT_EQ(storage_outcome({{"w", "bogus"}}, three), "invalid request: unsupported tensor storage type: bogus");
    // An empty list is a caller's mistake, reported even when nothing is asked for.
    EXPECT_EQ(storage_outcome({}, {}), "runtime error: tensor storage option allowlist must not be empty");
    EXPECT_EQ(storage_outcome({{"w", "f32"}}, {}), "runtime error: tensor storage option allowlist must not be empty");
}

// The second name is read when the first is missing or empty. Unlike the integer parser, which
// reports two differing names as a conflict, this one lets the first name win.
TEST(TensorStorageOption, FallsBackToTheSecondNameWithoutComparingThem) {
    const std::vector<TensorStorageType> allowed = {TensorStorageType::f32, TensorStorageType::f16};
    const auto read = [&](const Options& options) {
        return outcome_of([&] {
            return std::string(tensor_storage_type_name(
                parse_tensor_storage_option(options, "own", "shared", TensorStorageType::native, allowed)));
        });
    };
    // Both names hold valid but different values, and no conflict is reported.
    EXPECT_EQ(read({{"own", "f16"}, {"shared", "f32"}}), "f16");
    EXPECT_EQ(read({{"own", ""}, {"shared", "f32"}}), "f32");
    EXPECT_EQ(read({{"shared", "q4_0"}}), "invalid request: shared supports only f32, and f16");
    // A bad value under the first name is an error even though the second holds a good one;
    // falling back depends on the value being absent, not on its being wrong.
    EXPECT_EQ(read({{"own", "q4_0"}, {"shared", "f32"}}), "invalid request: own supports only f32, and f16");
    EXPECT_EQ(read({}), "native");
}

// Eight draws must all differ, so a generator that restarts from a fixed state on each call would
// fail. For uniform 32-bit values the chance of a false alarm is small: 28 pairs among 2^32
// values, or about one run in 150 million.
TEST(RandomSeeds, DrawFreshValues) {
    std::set<std::uint64_t> seeds;
    for (int i = 0; i < 8; ++i) seeds.insert(random_u64_seed());
    EXPECT_EQ(seeds.size(), 8u);
    std::set<std::uint32_t> small_seeds;
    for (int i = 0; i < 8; ++i) small_seeds.insert(random_u32_seed());
    EXPECT_EQ(small_seeds.size(), 8u);
}

}  // namespace
