/*
 * Checks LinearRegex in three ways: against std::regex over a grid of patterns and texts, on
 * patterns that blow up a backtracking matcher, and on patterns it has to refuse with an exact
 * message. The first two compare whole-text matches, and the last relies on the constructor
 * throwing.
 */
#include "engine/assets/linear_regex.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/engine/io/error_message.h"

namespace {

using engine::assets::LinearRegex;
using io_test::error_of;

// Patterns std::regex handles without trouble: the standard library's ECMAScript
// matcher is the reference for which texts match.
TEST(LinearRegex, AgreesWithTheStandardMatcher) {
    // Each pattern also has to compile under std::regex. In ECMAScript [] is a class with no
    // members and [^] one that takes any character, newline included.
    const std::vector<std::string> patterns{
        "(.*\\.)?(q_proj)",         "(.*\\.)?(layers\\.[0-9]+\\.q_proj)", "(.*\\.)?(layers.0.q_proj)",
        "a|b|",                     "(ab|a)(bc|c)?",                      "a{2,3}b{0,}c{1}",
        "[^a-c_]+x",                "[\\d\\s-]+",                         "\\w+\\W\\w*",
        "a*?b+?c??",                "(?:ab)+",                            "^abc$",
        "\\bab\\b.*",               "a\\Bb",                              "[]a",
        "[^]*",                     "\\x41\\u0042\\t?",                   "x.y",
        "(a*)*b",                   "[a\\-z]+",                           "a]}",
        "\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\^\\$\\/",
    };
    // Some texts separate near-identical patterns: layersX0Xq_proj fits layers.0.q_proj with its
    // bare dots but not the escaped form, and x.y takes x-y but not x, newline, y.
    const std::vector<std::string> texts{
        "",         "q_proj",      "layers.0.q_proj", "model.layers.12.q_proj", "layersX0Xq_proj", "q_proj_extra",
        "a",        "b",           "abc",             "aabbc",                  "aaabc",           "dddx",
        "1 2-3",    "ab cd",       "abbbc",           "ababab",                 "ab",              "AB\t",
        "x\ny",     "x-y",         "aaab",            "a-z",                    "a]}",             ".*+?()[]{}|^$/",
    };
    for (const std::string& pattern : patterns) {
        // regex_match has to consume the whole text, as full_match does. A search would accept
        // q_proj_extra for the q_proj patterns.
        const std::regex reference(pattern, std::regex::ECMAScript);
        const LinearRegex regex(pattern);
        for (const std::string& text : texts) {
            EXPECT_EQ(regex.full_match(text), std::regex_match(text, reference)) << pattern << " on " << text;
        }
    }
}

// Each of these takes exponential time in a backtracking matcher on the texts below.
TEST(LinearRegex, MatchesCatastrophicPatternsInLinearTime) {
    // The run has no b, c or x, so three of the patterns can fail only once every way of splitting
    // it is ruled out.
    const std::string long_run(20000, 'a');
    const struct {
        std::string pattern;
        std::string text;
        bool matches;
    } cases[] = {
        {"(.*\\.)?((a+)+b)", long_run, false},
        {"(.*\\.)?((a|aa)*c)", long_run, false},
        {"(.*\\.)?((a*)*)", long_run, true},
        {"(.*\\.)?((.*a){12}x)", long_run, false},
        {"(.*\\.)?(a+)", std::string(5000, '.') + "a", true},
    };
    for (const auto& c : cases) {
        // No time is measured. An exponential matcher would show as a run that does not finish.
        EXPECT_EQ(LinearRegex(c.pattern).full_match(c.text), c.matches) << c.pattern;
    }
}

TEST(LinearRegex, RefusesWhatItCannotMatchSafely) {
    const std::string too_long(LinearRegex::k_max_pattern_bytes + 1, 'a');
    EXPECT_EQ(error_of([&] { LinearRegex{too_long}; }), "invalid regular expression: pattern is longer than 1024 bytes");
    // The message is prefix, reason, then pattern, as in "invalid regular expression: missing ):
    // (a". A count of 1000 passes and 1001 does not, but four nested counts of 1000 multiply to
    // 10^12 copies and are refused as too complex.
    const struct {
        std::string pattern;
        std::string reason;
    } cases[] = {
        {"(a)\\1", "backreferences are not supported"},
        {"a(?=b)", "lookahead is not supported"},
        {"a(?!b)", "lookahead is not supported"},
        {"(?<n>a)", "unsupported group"},
        {"(a", "missing )"},
        {"a)", "unmatched )"},
        {"[ab", "missing ]"},
        {"*a", "nothing to repeat"},
        {"a**", "nothing to repeat"},
        {"^*", "nothing to repeat"},
        {"a{3,2}", "repetition range out of order"},
        {"a{1001}", "repetition count too large"},
        {"a{x}", "invalid repetition"},
        {"[z-a]", "invalid class range"},
        {"\\q", "invalid escape"},
        {"\\u0100", "unicode escapes above \\u00FF are not supported"},
        {"((((a{1000}){1000}){1000}){1000})", "pattern is too complex"},
        {"a\\", "unexpected end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { LinearRegex{c.pattern}; }), "invalid regular expression: " + c.reason + ": " + c.pattern)
            << c.pattern;
    }
    // rfind from position 0 is a prefix test, which leaves the echoed pattern unchecked. At 400
    // bytes the pattern is under the length limit, so nesting is what gets refused.
    EXPECT_EQ(error_of([] { LinearRegex{std::string(200, '(') + std::string(200, ')')}; }).rfind(
                  "invalid regular expression: groups nested too deeply", 0),
              0u);
}

}  // namespace
