/*
 * Pins down which pre-type each kind selects and which regular expressions each pre-type uses.
 * Most expressions are checked by byte length, through numbers that have meaning only in this
 * test, and a few by their text. A final test runs all 48 lists over one mixed string to see that
 * the splitter accepts them and loses nothing. The list tests pass pre-types directly, without
 * going through pre_type_for_kind.
 */
#include "engine/tokenizers/pre_tokenizer_regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tokenizers/unicode_regex_split.h"

namespace {

using engine::tokenizers::pre_tokenizer_regex;
using engine::tokenizers::pre_type_for_kind;

TEST(PreTokenizerKind, SelectsItsPreType) {
    for (uint32_t kind = 0; kind < 48; ++kind) {
        // Kinds 26, 27 and 28 are rotated to pre-types 27, 28 and 26; the others map to
        // themselves. The mapping therefore stays one-to-one over the 48 values.
        const uint32_t expected = kind == 26 ? 27 : kind == 27 ? 28 : kind == 28 ? 26 : kind;
        EXPECT_EQ(pre_type_for_kind(kind), expected) << kind;
    }
    for (uint32_t kind : {48u, 1000u}) {
        // A try block is used because the message is checked as well as the type. ADD_FAILURE does
        // not end the test, so 1000 is still tried if 48 is wrongly accepted.
        try {
            pre_type_for_kind(kind);
            ADD_FAILURE() << "kind " << kind << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unknown llama_bpe pre-tokenizer");
        }
    }
    EXPECT_THROW(pre_tokenizer_regex(48), std::runtime_error);
}

// Byte lengths of the expressions, numbered as the lists below use them.
const std::map<int, std::size_t> expression_bytes = {
    {1, 144}, {2, 255}, {3, 4},   {4, 499}, {5, 40},  {6, 4},    {7, 24},  {8, 6},   {9, 10},  {10, 24},
    {11, 132}, {12, 101}, {13, 327}, {14, 9}, {15, 9}, {16, 5},  {17, 21}, {18, 70}, {19, 15}, {20, 139},
    {21, 151}, {22, 34}, {23, 183}, {24, 17}, {25, 35}, {26, 16}, {27, 20}, {28, 304}, {29, 23}, {30, 332},
    {31, 8},  {32, 18}, {33, 123}, {34, 139}, {35, 16}, {36, 108}, {37, 166}, {38, 12}};

// The order within a list matters, since the test compares position by position. A new pre-type
// needs a case here, and a new expression also needs its length in expression_bytes.
std::vector<int> expressions_of(uint32_t pre_type) {
    switch (pre_type) {
        case 0: case 2: case 3: case 32: return {1};
        case 1: return {2};
        case 4: return {3, 4, 5, 6, 7, 8};
        case 5: case 6: case 7: return {9, 10, 11};
        case 8: return {12, 13};
        case 9: return {3, 14, 15, 7, 16};
        case 10: return {17, 18, 19};
        case 11: case 12: case 13: case 14: case 15: case 16: case 17: return {16, 18};
        case 18: case 19: case 20: case 21: case 22: case 23: return {18};
        case 24: case 25: case 27: case 28: case 43: return {20};
        case 26: return {21};
        case 29: case 30: case 31: return {22};
        case 33: return {22, 16};
        case 34: return {23};
        case 35: return {24, 25, 26, 16, 27, 18};
        case 36: case 37: return {28};
        case 38: return {29, 30};
        case 39: return {31};
        case 40: return {8, 32};
        case 41: return {33};
        case 42: return {34};
        case 44: return {35, 36, 11};
        case 45: return {37};
        case 46: case 47: return {38};
    }
    return {};
}

TEST(PreTokenizerRegex, EveryPreTypeHasItsExpressionList) {
    for (uint32_t pre_type = 0; pre_type < 48; ++pre_type) {
        const auto regex = pre_tokenizer_regex(pre_type);
        const std::vector<int> numbers = expressions_of(pre_type);
        // This must be an ASSERT: the loop below indexes regex_exprs by the length of numbers and
        // would read past the end of a shorter list.
        ASSERT_EQ(regex.regex_exprs.size(), numbers.size()) << pre_type;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            EXPECT_EQ(regex.regex_exprs[i].size(), expression_bytes.at(numbers[i]))
                << "pre-type " << pre_type << " expression " << numbers[i];
        }
        EXPECT_EQ(regex.byte_encode, pre_type != 46 && pre_type != 47) << pre_type;
    }
    // Length does not tell expressions 20 and 34 apart, both having 139 bytes; comparing the full
    // text does.
    EXPECT_EQ(pre_tokenizer_regex(25).regex_exprs,
              std::vector<std::string>{"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?"
                                       "\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"});
    // This expression holds real CR and LF characters, which makes it 4 bytes long. The next one
    // spells \n as a backslash and a letter, which gives 12.
    EXPECT_EQ(pre_tokenizer_regex(4).regex_exprs[0], "[\r\n]");
    EXPECT_EQ(pre_tokenizer_regex(46).regex_exprs[0], "[^\\n]+|[\\n]+");
    EXPECT_EQ(pre_tokenizer_regex(5).regex_exprs[2].substr(0, 3), "[!\"");
    EXPECT_EQ(pre_tokenizer_regex(29).regex_exprs[0].substr(0, 2), " ?");
}

// Every list runs through the splitter on mixed text, whatever engine serves it, and the pieces
// tile the text.
TEST(PreTokenizerRegex, EveryListSplitsMixedText) {
    const std::string text =
        "Hello, world! It's 2024: 1234567 items\u2014caf\u00e9 na\u00efve.\r\n\t  \u4f60\u597d\u4e16\u754c "
        "\u3053\u3093\u306b\u3061\u306f \uc548\ub155 \u0645\u0631\u062d\u0628\u0627 \u0661\u0662 <sentinel:12> "
        "IMGIMGABZ    x  y\n\nend \U0001F44B";
    for (uint32_t pre_type = 0; pre_type < 48; ++pre_type) {
        const auto regex = pre_tokenizer_regex(pre_type);
        std::vector<std::string> pieces;
        // The last argument is false for every list, whatever its byte_encode says, and the pieces
        // are compared with the raw text. Assigning inside the macro turns an exception into a
        // failure that names the pre-type.
        ASSERT_NO_THROW(pieces = unicode_regex_split(text, regex.regex_exprs, false)) << pre_type;
        std::string joined;
        for (const std::string& p : pieces) joined += p;
        EXPECT_EQ(joined, text) << pre_type;
        // Joining alone would also pass if the whole text came back as one piece, so at least one
        // split is required too.
        EXPECT_GT(pieces.size(), 1u) << pre_type;
    }
}

}  // namespace
