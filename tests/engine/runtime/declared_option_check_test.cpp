#include "engine/runtime/declared_option_check.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/options/invalid_request_error.h"

namespace {

using namespace engine::runtime;

CliOptionInfo declared(const char* name, const char* type, std::optional<std::string> min = std::nullopt,
                       std::optional<std::string> max = std::nullopt) {
    return {name, type, "", false, std::nullopt, std::move(min), std::move(max)};
}

// The options of a family table: bounds as the table writes them (negative, beyond 32 bits, a fraction).
const std::vector<CliOptionInfo> kDeclared = {
    declared("steps", "int", "1"),
    declared("max_tokens", "int", "-1"),
    declared("seed", "int", "0", "4294967295"),
    declared("top_p", "float", "0", "1"),
    declared("scale", "float"),
    declared("share", "float", "0.25"),
    declared("low", "float", "0.7"),
    declared("high", "float", std::nullopt, "0.3"),
    declared("sample", "bool"),
    declared("mode", "grow|fixed"),
    declared("voice", "enum"),
    declared("text", "string"),
    declared("path", "audio_path"),
};
constexpr DeclaredOptionAlias kAliases[] = {{"steps", "max_steps"}};

// "" when accepted, else the invalid-request message.
std::string outcome(const OptionMap& options) {
    try {
        check_declared_options(options, kDeclared, kAliases);
    } catch (const InvalidRequestError& error) {
        return error.what();
    }
    return "";
}

TEST(DeclaredOptionCheck, TypesAndBoundsAsDeclared) {
    const struct {
        OptionMap options;
        std::string outcome;
    } cases[] = {
        {{}, ""},
        {{{"steps", "1"}, {"max_tokens", "-1"}, {"seed", "4294967295"}, {"top_p", "1"}, {"share", "0.25"}}, ""},
        {{{"seed", "0"}, {"top_p", "0"}, {"scale", "-3.5e3"}, {"sample", "off"}}, ""},
        // Enumerations, texts and paths are the family readers' to judge; an empty value is absent.
        {{{"mode", "sideways"}, {"voice", "anyone"}, {"text", "x"}, {"path", "/nowhere"}, {"steps", ""}}, ""},
        {{{"steps", "0"}}, "steps must be at least 1"},
        {{{"steps", "x"}}, "steps must be an integer"},
        {{{"steps", "1.5"}}, "steps must be an integer"},
        {{{"steps", "nan"}}, "steps must be an integer"},
        {{{"steps", "99999999999999999999"}}, "steps is out of range"},
        {{{"max_tokens", "-2"}}, "max_tokens must be at least -1"},
        {{{"seed", "-1"}}, "seed must be at least 0"},
        {{{"seed", "4294967296"}}, "seed must be at most 4294967295"},
        {{{"top_p", "-0.01"}}, "top_p must be at least 0"},
        {{{"top_p", "1.01"}}, "top_p must be at most 1"},
        {{{"top_p", "nan"}}, "top_p must be a finite float"},
        {{{"scale", "inf"}}, "scale must be a finite float"},
        {{{"scale", "-inf"}}, "scale must be a finite float"},
        {{{"scale", "1,5"}}, "scale must be a float"},
        {{{"share", "0.2"}}, "share must be at least 0.25"},
        // A float written as its fractional bound meets it, though neither is exact in binary.
        {{{"low", "0.7"}, {"high", "0.3"}}, ""},
        {{{"low", "0.69999"}}, "low must be at least 0.7"},
        {{{"high", "0.30001"}}, "high must be at most 0.3"},
        {{{"sample", "TRUE"}}, "sample must be true/false, yes/no, on/off, or 1/0"},
        // The alias is checked under its own name, and may not disagree with the declared one.
        {{{"max_steps", "0"}}, "max_steps must be at least 1"},
        {{{"max_steps", "2"}}, ""},
        {{{"steps", "2"}, {"max_steps", "3"}}, "conflicting option values for steps and max_steps"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.options) label += name + "=" + value + " ";
        EXPECT_EQ(outcome(c.options), c.outcome) << label;
    }
}

TEST(DeclaredOptionCheck, ABoundThatIsNoNumberIsTheTablesFault) {
    const std::vector<CliOptionInfo> broken = {declared("steps", "int", "one")};
    EXPECT_THROW(check_declared_options({{"steps", "2"}}, broken), std::logic_error);
    // Not read while the option is absent.
    EXPECT_NO_THROW(check_declared_options({}, broken));
}

}  // namespace
