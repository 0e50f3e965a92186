/*
 * Checks how text is cut into pieces by pre-tokenizer expressions, some run by hand-written
 * splitters and the rest by a regex engine. Most tests go through split and compare whole pieces;
 * others call the two routes directly on code points and compare segment lengths. The failure
 * tests also read stderr, because the exception for a bad expression carries only a general
 * message. Two tests need the multilingual corpus from the fixtures directory, and one of them
 * also a file of reference splits.
 */
#include "engine/tokenizers/unicode_regex_split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tokenizers/pre_tokenizer_regex.h"
#include "engine/tokenizers/regex_split_custom.h"
#include "engine/tokenizers/regex_split_engine.h"
#include "engine/tokenizers/unicode.h"

namespace {

using engine::tokenizers::RegexEngineText;
using Pieces = std::vector<std::string>;

const std::string space_prefix(engine::tokenizers::space_prefix_split_expr);
const std::string digits3(engine::tokenizers::word_split_digits3_expr);
const std::string digits3_icase(engine::tokenizers::word_split_digits3_icase_expr);
const std::string digits1(engine::tokenizers::word_split_digits1_expr);
const std::string han(engine::tokenizers::han_split_expr);
const std::string thousands(engine::tokenizers::thousands_digits_expr);
const std::string thousands_lookahead(engine::tokenizers::thousands_lookahead_expr);
const std::string newlines(engine::tokenizers::newline_split_expr);

// With byte_encode left false the expected pieces can be written as plain text; with true each
// byte of a piece comes back as its printable symbol, a space as U+0120.
Pieces split(const std::string& text, const std::vector<std::string>& exprs, bool byte_encode = false) {
    return unicode_regex_split(text, exprs, byte_encode);
}

// Binary mode keeps line endings as they are stored. EXPECT is used because ASSERT cannot return
// from a non-void function, so a file that fails to open is reported by name and reads as an empty
// string.
std::string read_file(const std::string& name) {
    std::ifstream in(std::string(QUILLMARSH_FIXTURES_DIR) + "/text/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Yields one more line than there are newlines: "a\n" gives "a" and "", and an empty text gives
// one empty line. A carriage return stays in its line. The reference test pairs lines by index, so
// empty lines must not be dropped.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The expressions apply in order. Failure messages print the first one, so a case needs at least
// one.
struct SplitCase {
    std::string text;
    std::vector<std::string> exprs;
    Pieces pieces;
};

TEST(RegexSplit, HandWrittenSplittersOnTheirEdgeCases) {
    // With space_prefix the last space of a run goes to the next word, so "a  b" gives " " and "
    // b", while spaces at the end stay together. Its contractions are lower case only, which is
    // why "I'M" falls into three pieces. digits3 groups digits from the left, 12345 into 123 and
    // 45; the thousands expressions group from the right, 1000000 into 1, 000 and 000.
    const std::vector<SplitCase> cases = {
        {"Hello world's 123", {space_prefix}, {"Hello", " world", "'s", " 123"}},
        {"I'M", {space_prefix}, {"I", "'", "M"}},
        {"a  b", {space_prefix}, {"a", " ", " b"}},
        {"a  ", {space_prefix}, {"a", "  "}},
        {"hello\n\nworld", {space_prefix}, {"hello", "\n", "\n", "world"}},
        {"it's're've'll'd'x", {space_prefix}, {"it", "'s", "'re", "'ve", "'ll", "'d", "'", "x"}},
        {" 're", {space_prefix}, {" '", "re"}},
        {"12345", {digits3}, {"123", "45"}},
        {"I'M", {digits3}, {"I", "'M"}},
        {" hello", {digits3}, {" hello"}},
        {"(hello", {digits3}, {"(hello"}},
        {"  \n  x", {digits3}, {"  \n", " ", " x"}},
        {"ab!!\r\n", {digits3}, {"ab", "!!\r\n"}},
        {"We'Re 12345", {digits3_icase}, {"We", "'Re", " ", "123", "45"}},
        {"2024", {digits1}, {"2", "0", "2", "4"}},
        {"x ", {digits1}, {"x", " "}},
        {"\u4f60\u597dworld 123", {han}, {"\u4f60\u597d", "world", " ", "123"}},
        {"don't", {han}, {"don't"}},
        {" \u4e2d\u6587", {han}, {" ", "\u4e2d\u6587"}},
        {"(abc\u4e2d 12345!!\r\n", {han}, {"(abc", "\u4e2d", " ", "123", "45", "!!\r\n"}},
        {"abc1234def", {thousands}, {"abc1", "234", "def"}},
        {"1000000", {thousands}, {"1", "000", "000"}},
        {"123", {thousands}, {"123"}},
        {"abc1234def", {thousands_lookahead}, {"abc1", "234", "def"}},
        {"a\u0661\u0662\u0663\u0664", {thousands}, {"a\u0661", "\u0662\u0663\u0664"}},
        {"a\n\nb\n", {newlines}, {"a", "\n\n", "b", "\n"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split(c.text, c.exprs), c.pieces) << c.text << " / " << c.exprs[0];
    }
}

TEST(RegexSplit, LaterExpressionsOnlyRefineEarlierPieces) {
    const std::string digit("\\p{N}");
    EXPECT_EQ(split("a12 b", {space_prefix}), (Pieces{"a", "12", " b"}));
    // The first expression isolates each digit, and space_prefix then works inside those pieces,
    // so it cannot join "1" and "2" again as it does when it runs alone.
    EXPECT_EQ(split("a12 b", {digit, space_prefix}), (Pieces{"a", "1", "2", " b"}));
    EXPECT_EQ(split("ab cd\nef", {newlines, digits1}), (Pieces{"ab", " cd", "\n", "ef"}));
    // A space that would lead the next word stays in its piece of the first split.
    EXPECT_EQ(split("ab cd", {"[^ ]+", digits1}), (Pieces{"ab", " ", "cd"}));
}

TEST(RegexSplit, EnginePathOnCategoryAndWideExpressions) {
    // In the lookahead case a match needs a multiple of three digits ahead. "1234567" has six left
    // after the 1 and three left after the 4, so an empty piece appears at each of those two
    // places.
    const std::vector<SplitCase> cases = {
        // Arabic-Indic digits collapse to the number placeholder.
        {"ab\u0661\u06623", {"\\p{N}+"}, {"ab", "\u0661\u06623"}},
        // Zero-length matches become empty pieces.
        {"1234567", {"(?=(\\d{3})+(?!\\d))"}, {"1", "", "234", "", "567"}},
        // The tilde is no member of \p{S} on this path.
        {"a~+b", {"\\p{S}"}, {"a~", "+", "b"}},
        {"\u00bfQu\u00e9?", {"\\p{P}"}, {"\u00bf", "Qu\u00e9", "?"}},
        {"e\u0301x", {"\\p{M}"}, {"e", "\u0301", "x"}},
        {"\u4e00\u4e01 a", {"[\u4e00-\u9fa5]+"}, {"\u4e00\u4e01", " a"}},
        // Non-ASCII white space reads as \s on the wide path too.
        {"a\u3000b", {"\\s"}, {"a", "\u3000", "b"}},
        // A 139-byte expression that is not the recognised one runs on the engine.
        {"ab!!\r\n", {std::string(engine::tokenizers::pre_tokenizer_regex(42).regex_exprs[0])}, {"ab", "!!", "\r\n"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split(c.text, c.exprs), c.pieces) << c.exprs[0];
    }
    // A splitter that took the expression would have to cover the one code point given, so an
    // empty result means none did, and the last case above did run on the engine.
    EXPECT_TRUE(unicode_regex_split_custom({'a'}, engine::tokenizers::pre_tokenizer_regex(42).regex_exprs[0], {1}).empty());
}

TEST(RegexSplit, ByteEncodingAndEmptyLists) {
    EXPECT_EQ(split("hello world", {digits1}, true), (Pieces{"hello", "\u0120world"}));
    // The lone byte is decoded to U+FFFD, whose encoding is EF BF BD. All three bytes are
    // printable in Latin-1 and so stand for themselves as symbols.
    EXPECT_EQ(split("\xff", {digits1}, true), (Pieces{"\u00ef\u00bf\u00bd"}));
    // Without expressions the whole text is one piece, even when it is empty. With an expression
    // an empty text gives no piece at all.
    EXPECT_EQ(split("a\nb", {}, false), (Pieces{"a\nb"}));
    EXPECT_EQ(split("a\nb", {}, true), (Pieces{"a\u010ab"}));
    EXPECT_EQ(split("", {}, false), (Pieces{""}));
    EXPECT_TRUE(split("", {digits1}, true).empty());
    // C0 80 is a two-byte form that decodes to U+0000. The expected piece is built with a count
    // because a "\0" literal would convert to an empty string.
    EXPECT_EQ(split("\xc0\x80", {newlines}, false), (Pieces{std::string(1, '\0')}));
}

TEST(RegexSplit, Failures) {
    // A plain EXPECT_THROW could not compare the message, hence the try block with a failure for
    // the case where nothing is thrown.
    try {
        // A category is matched against collapsed text of one byte per code point, where a letter
        // such as U+00E9 is only a placeholder and can no longer be told from other letters.
        split("abc", {"\\p{L}\u00e9"});
        ADD_FAILURE() << "mixed expression accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Regex includes both unicode categories and non-ASCII characters - not supported");
    }
    for (const std::string expr : {"(", "\\p{L}(", "[z-a]"}) {
        // Only one stderr capture may be active at a time, so every round must fetch its output
        // before the next one starts.
        testing::internal::CaptureStderr();
        try {
            split("abc", {expr});
            ADD_FAILURE() << "invalid expression accepted: " << expr;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to process regex");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, testing::StartsWith("Failed to process regex: '" + expr + "'\nRegex error: "));
    }
    // A sequence decoding above U+10FFFF splits, but cannot be encoded again.
    try {
        // F5 80 80 80 carries the value 5 << 18, which is 0x140000.
        split("a\xf5\x80\x80\x80", {digits1});
        ADD_FAILURE() << "value above U+10FFFF encoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid codepoint");
    }
}

TEST(RegexSplit, CollapsesCategoriesIntoPlaceholders) {
    using engine::tokenizers::collapse_regex_categories;
    // A letter category becomes the placeholder byte D2 plus the ASCII letters, since ASCII
    // characters keep their own byte in collapsed text. Brackets are added only outside an
    // existing class. The literal is cut after \xD2 because the following A would otherwise be
    // read as another hex digit.
    EXPECT_EQ(collapse_regex_categories("[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"),
              "[^\\r\\n\xD2" "A-Za-z\xD1" "0-9]?[\xD2" "A-Za-z]+");
    EXPECT_EQ(collapse_regex_categories("\\p{Han}+"), "\\p{Han}+");
    // An escaped bracket opens no class, so the category after it still gets brackets of its own.
    // Lu widens to all letters.
    EXPECT_EQ(collapse_regex_categories("\\p{S}\\[\\p{Lu}"), "[\xD5\\$\\+<->^`\\|]\\[[\xD2" "A-Za-z]");
    EXPECT_EQ(collapse_regex_categories("[\\p{P}\\p{M}]"), "[\xD3!-#%-*,-/:-;?-@\\[-\\]_\\{\\}\xD4]");
    EXPECT_TRUE(engine::tokenizers::regex_has_category_key("x\\p{Lo}"));
    EXPECT_FALSE(engine::tokenizers::regex_has_category_key("\\p{Han}"));

    // Letter, number, white space, mark, punctuation, symbol, unassigned, control, above U+10FFFF.
    const std::vector<uint32_t> cpts = {'a', 0x0661, 0x00A0, 0x00E9, 0x0301, '!', 0x00BF, 0x20AC, 0x0378, 0x0085,
                                        0x0080, 0x150000};
    RegexEngineText text(cpts);
    // One byte per code point keeps positions equal in both forms, so lengths matched here count
    // code points. Non-ASCII white space becomes 0x0B; unassigned, control and out-of-range values
    // share D0.
    EXPECT_EQ(text.collapsed(), "a\xD1\x0B\xD2\xD4!\xD3\xD5\xD0\x0B\xD0\xD0");
    const std::wstring wide = text.wide();
    // The wide form replaces only the non-ASCII white space and keeps all other values, which
    // needs a wchar_t of more than 16 bits.
    EXPECT_EQ(wide, (std::wstring{L'a', 0x0661, 0x0B, 0xE9, 0x0301, L'!', 0xBF, 0x20AC, 0x0378, 0x0B, 0x80, 0x150000}));
}

// The shipped families' pre-tokenizer (kind 25) against the third-party `regex` module's matches.
TEST(RegexSplit, WordSplitDigits1MatchesReferenceSplits) {
    const std::string corpus = read_file("multilingual_corpus.txt");
    std::vector<std::string> texts = split_lines(corpus);
    // The whole corpus comes last, so that pieces spanning line breaks are checked too.
    texts.push_back(corpus);
    const std::vector<std::string> reference = split_lines(read_file("word_split_digits1_reference.txt"));
    // A final newline in the reference file adds an empty line, so it may hold more lines than
    // there are texts. Fewer would make the indexing below run past the end.
    ASSERT_GE(reference.size(), texts.size());
    const auto regex = engine::tokenizers::pre_tokenizer_regex(engine::tokenizers::pre_type_for_kind(25));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Pieces expected;
        std::istringstream hex_pieces(reference[i]);
        for (std::string hex; hex_pieces >> hex;) {
            std::string piece;
            // Two hex digits make a byte, so "2061" is a space and an a. A "-" stands for an empty
            // piece, which whitespace-separated fields could not show otherwise.
            for (std::size_t k = 0; hex != "-" && k + 1 < hex.size(); k += 2) {
                piece.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
            }
            expected.push_back(piece);
        }
        EXPECT_EQ(split(texts[i], regex.regex_exprs), expected) << "text " << i << ": " << texts[i];
    }
}

// Offsets are the lengths of consecutive segments, not positions, and the result holds the lengths
// of the finer segments.
std::vector<std::size_t> split_custom(const std::vector<uint32_t>& cpts, const std::string& expr,
                                      const std::vector<std::size_t>& offsets) {
    return unicode_regex_split_custom(cpts, expr, offsets);
}

std::vector<std::size_t> split_engine(const std::vector<uint32_t>& cpts, const std::string& expr,
                                      const std::vector<std::size_t>& offsets) {
    RegexEngineText text(cpts);
    return engine::tokenizers::unicode_regex_split_engine(text, expr, offsets);
}

// Hand-written splitters against the engine running the same expression.
TEST(RegexSplit, HandWrittenSplittersEqualTheEngine) {
    // Only expressions with a hand-written splitter belong here; for others split_custom returns
    // nothing and the comparison fails.
    const std::vector<std::string> exprs = {space_prefix, digits3, digits1, newlines};
    const std::string corpus = read_file("multilingual_corpus.txt");
    std::vector<std::string> texts = split_lines(corpus);
    texts.push_back(corpus);
    for (const std::string& expr : exprs) {
        for (const std::string& text : texts) {
            const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
            if (cpts.empty()) continue;
            EXPECT_EQ(split_custom(cpts, expr, {cpts.size()}), split_engine(cpts, expr, {cpts.size()}))
                << expr << "\n" << text;
        }
    }

    // Random texts over characters that sit on the rules' edges, cut into random segments first.
    const std::vector<uint32_t> alphabet = {
        'a', 'Z', 's', 't', 'r', 'e', 'v', 'l', 'm', 'd', 'S', 'T', 'R', 'E', 'L', 'M', 'D', 'V', '0', '9',
        ' ', ' ', ' ', ' ', '\t', '\n', '\n', '\r', '\'', '\'', '!', '.', '-', '~', '$', '(', 0x0B, 0x0C,
        0x4E2D, 0x3042, 0xAC00, 0x00E9, 0x0301, 0x0661, 0x00B2, 0x2165, 0x00A0, 0x3000, 0x0085, 0x2028,
        0x200B, 0x0378, 0x1F44B, 0x20AC, 0xFF01, 0xFF21, 0xD800, 0x10FFFF, 0x0130, 0x017F, 0x212A, 0x150000};
    // The fixed seed and the plain remainder, instead of a library distribution, give the same
    // texts on every platform. Changing the alphabet's size changes them all.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        std::vector<uint32_t> cpts(1 + rng() % 40);
        for (uint32_t& c : cpts) c = alphabet[rng() % alphabet.size()];
        std::vector<std::size_t> offsets;
        for (std::size_t left = cpts.size(); left > 0;) {
            // Even rounds use one segment for the whole text. Odd rounds draw lengths from 0 to
            // 11, so empty segments occur as well.
            const std::size_t n = round % 2 == 0 ? left : std::min<std::size_t>(left, rng() % 12);
            offsets.push_back(n);
            left -= n;
        }
        for (const std::string& expr : exprs) {
            const auto custom = split_custom(cpts, expr, offsets);
            ASSERT_EQ(custom, split_engine(cpts, expr, offsets)) << expr << " round " << round;
            // Two equal results could still both lose characters; the sum shows that every code
            // point is covered.
            std::size_t total = 0;
            for (std::size_t n : custom) total += n;
            ASSERT_EQ(total, cpts.size());
        }
    }
}

// The engine recurses per matched character; a long run must still end with a result.
TEST(RegexSplit, LongSingleRunsOnTheEngine) {
    // This length must stay within regex_engine_segment_limit, or the next two checks would throw.
    // One expression has a category and the other has none, so both text forms are tried.
    const std::size_t n = std::size_t{1} << 20;
    EXPECT_EQ(split(std::string(n, 'a'), {"\\s?\\p{L}+"}), (Pieces{std::string(n, 'a')}));
    EXPECT_EQ(split(std::string(n, 'b'), {"[a-z]+"}), (Pieces{std::string(n, 'b')}));

    testing::internal::CaptureStderr();
    EXPECT_THROW(split(std::string(engine::tokenizers::regex_engine_segment_limit + 1, 'c'), {"[a-z]+"}),
                 std::runtime_error);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Regex error: text run of"));
}

}  // namespace
