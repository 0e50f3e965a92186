/*
 * Pins how an option is looked up under several names: names are tried in list order, empty values
 * are passed over, and two different non-empty values are an error. The lookup that returns name
 * and value is tested beside the one that returns the value alone, and both must agree. Error
 * texts name the two options in the order of the list.
 */
#include "engine/options/option_lookup.h"

#include <gtest/gtest.h>

#include "tests/engine/io/error_message.h"

namespace {

using engine::runtime::find_option;
using engine::runtime::find_option_match;
using engine::runtime::OptionMatch;
using io_test::error_of;
using Options = std::unordered_map<std::string, std::string>;

// The returned name tells which spelling supplied the value, so the alias row expects "b", not the
// canonical "a".
TEST(OptionLookup, TheFirstSetNameWins) {
    struct Case {
        const char* what;
        Options options;
        std::optional<OptionMatch> match;
    };
    const Case cases[] = {
        {"nothing set", {{"other", "1"}}, std::nullopt},
        {"canonical only", {{"a", "1"}}, OptionMatch{"a", "1"}},
        {"alias only", {{"b", "2"}}, OptionMatch{"b", "2"}},
        {"both, same text", {{"a", "x"}, {"b", "x"}}, OptionMatch{"a", "x"}},
        {"empty counts as absent", {{"a", ""}, {"b", "2"}}, OptionMatch{"b", "2"}},
        {"all empty", {{"a", ""}, {"b", ""}}, std::nullopt},
        {"names are exact", {{"A", "1"}, {" a", "1"}, {"a ", "1"}}, std::nullopt},
        {"values are kept untrimmed", {{"a", " 1 "}}, OptionMatch{"a", " 1 "}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_option_match(c.options, {"a", "b"}), c.match) << c.what;
        // The same lookup without the name; its expected value is taken from the second half of
        // the match.
        const auto value = find_option(c.options, {"a", "b"});
        EXPECT_EQ(value, c.match ? std::optional<std::string>(c.match->second) : std::nullopt) << c.what;
    }
}

TEST(OptionLookup, DifferentTextsConflictInListOrder) {
    EXPECT_EQ(error_of([] { find_option_match({{"a", "1"}, {"b", "2"}}, {"a", "b"}); }),
              "conflicting option values for a and b");
    // Same map, reversed list: the message follows the list, so it does not depend on the
    // unordered map's iteration order.
    EXPECT_EQ(error_of([] { find_option_match({{"a", "1"}, {"b", "2"}}, {"b", "a"}); }),
              "conflicting option values for b and a");
    // The texts are compared byte-wise, not as numbers.
    EXPECT_EQ(error_of([] { find_option({{"a", "1"}, {"b", "01"}}, {"a", "b"}); }),
              "conflicting option values for a and b");
    // Every later name is compared with the first match, not with its neighbour.
    EXPECT_EQ(error_of([] { find_option_match({{"a", "1"}, {"b", ""}, {"c", "3"}}, {"a", "b", "c"}); }),
              "conflicting option values for a and c");
    // The empty "a" is skipped, so "b" becomes the first match that "c" is compared with.
    EXPECT_EQ(error_of([] { find_option_match({{"a", ""}, {"b", "2"}, {"c", "3"}}, {"a", "b", "c"}); }),
              "conflicting option values for b and c");
}

}  // namespace
