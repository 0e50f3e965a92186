/*
 * Pins the Unicode tables and the functions built on them: flags, lowercase, decomposition, UTF-8
 * coding, the Han test and the byte symbols. Table tests fix the row counts, selected rows and
 * ordering, so new table data needs new numbers here. Function tests then check results at the
 * edges of ranges and on malformed input. Two tests sweep the code points against reference data
 * from Python, leaving out those its Unicode version does not assign.
 */
#include "engine/tokenizers/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tokenizers/unicode_data.h"
#include "tests/engine/text/unicode_reference.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds the string byte by byte from numbers, so a zero byte may appear anywhere; a literal
// converted from a char pointer would end there.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Compares the message only and accepts any type derived from std::exception. Tests that also fix
// the type use their own try block.
void expect_error(const std::function<void()>& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected an error: " << message;
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), message);
    }
}

TEST(UnicodeTables, FlagRowsMatchTheirCountsAndTellingRows) {
    ASSERT_EQ(std::size(unicode_ranges_flags), 2273u);
    // A row gives the flags from its first code point up to the next row's. The row at 0x0030 with
    // 0x02 thus covers the digits 0 to 9, as the next row starts at 0x003A.
    const std::vector<std::pair<uint32_t, uint16_t>> first = {
        {0x0000, 0x80}, {0x0020, 0x08}, {0x0021, 0x20}, {0x0024, 0x40}, {0x0025, 0x20}, {0x002B, 0x40},
        {0x002C, 0x20}, {0x0030, 0x02}, {0x003A, 0x20}, {0x003C, 0x40}, {0x003F, 0x20}, {0x0041, 0x04}};
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(unicode_ranges_flags[i].first, first[i].first) << i;
        EXPECT_EQ(unicode_ranges_flags[i].flags, first[i].second) << i;
    }
    // The row at 0x110000 has no flags and only closes the range before it.
    const std::vector<std::pair<uint32_t, uint16_t>> last = {
        {0xF0000, 0x80}, {0xFFFFE, 0x01}, {0x100000, 0x80}, {0x10FFFE, 0x01}, {0x110000, 0}};
    for (std::size_t i = 0; i < last.size(); ++i) {
        // Counts back from the end of the table: with 2273 rows and five expected ones, the first
        // row compared is 2268.
        const UnicodeRangeFlags& row = unicode_ranges_flags[std::size(unicode_ranges_flags) - last.size() + i];
        EXPECT_EQ(row.first, last[i].first) << i;
        EXPECT_EQ(row.flags, last[i].second) << i;
    }
    // Maximal runs of exactly one category bit, sorted.
    for (std::size_t i = 0; i + 1 < std::size(unicode_ranges_flags); ++i) {
        const UnicodeRangeFlags& row = unicode_ranges_flags[i];
        const UnicodeRangeFlags& next = unicode_ranges_flags[i + 1];
        // Strictly rising starts leave no empty range, and differing neighbours mean that no two
        // rows could be merged. The loop ends before the closing row, whose zero flags would fail
        // the one-bit check.
        EXPECT_LT(row.first, next.first);
        EXPECT_NE(row.flags, next.flags);
        EXPECT_EQ(__builtin_popcount(row.flags), 1) << std::hex << row.first;
    }
}

TEST(UnicodeTables, CaseAndNfdTablesMatchTheirCountsAndTellingRows) {
    struct CaseTable {
        const UnicodeCasePair* pairs;
        std::size_t size;
        std::size_t expected_size;
        std::vector<std::pair<uint32_t, uint32_t>> telling;  // the last pair comes last
    };
    const std::vector<CaseTable> tables = {
        {unicode_map_lowercase, std::size(unicode_map_lowercase), 1433,
         {{0x0041, 0x0061}, {0x0130, 0x0069}, {0x1E9E, 0x00DF}, {0x2126, 0x03C9}, {0x1E921, 0x1E943}}},
        {unicode_map_uppercase, std::size(unicode_map_uppercase), 1450,
         {{0x0061, 0x0041}, {0x00B5, 0x039C}, {0x0131, 0x0049}, {0x1F80, 0x1F88}, {0x1E943, 0x1E921}}},
    };
    for (const CaseTable& t : tables) {
        ASSERT_EQ(t.size, t.expected_size);
        for (const auto& [from, to] : t.telling) {
            // The init captures are needed because C++17 does not let a lambda capture structured
            // bindings by name.
            EXPECT_TRUE(std::any_of(t.pairs, t.pairs + t.size, [from = from, to = to](const UnicodeCasePair& p) {
                return p.from == from && p.to == to;
            })) << std::hex << from;
        }
        EXPECT_EQ(t.pairs[t.size - 1].from, t.telling.back().first);
        EXPECT_TRUE(std::is_sorted(t.pairs, t.pairs + t.size, [](auto& a, auto& b) { return a.from < b.from; }));
    }

    ASSERT_EQ(std::size(unicode_ranges_nfd), 1828u);
    auto row_is = [](std::size_t i, uint32_t first, uint32_t last, uint32_t nfd) {
        const UnicodeRangeNfd& r = unicode_ranges_nfd[i];
        return r.first == first && r.last == last && r.nfd == nfd;
    };
    EXPECT_TRUE(row_is(0, 0, 0, 0));
    // One value serves the whole range because only the first code point of a decomposition is
    // stored: U+00C0 to U+00C5 all begin with A. U+00C6 has no decomposition, hence the gap before
    // the next row.
    EXPECT_TRUE(row_is(1, 0xC0, 0xC5, 0x41));
    EXPECT_TRUE(row_is(2, 0xC7, 0xC7, 0x43));
    EXPECT_TRUE(row_is(3, 0xC8, 0xCB, 0x45));
    EXPECT_TRUE(row_is(1827, 0x2FA1D, 0x2FA1D, 0x2A600));
    // The Hangul syllables that share a leading consonant form one row: 21 vowels times 28 finals
    // make 588 syllables, from 0xAC00 to 0xAE4B.
    EXPECT_TRUE(std::any_of(std::begin(unicode_ranges_nfd), std::end(unicode_ranges_nfd),
                            [](const UnicodeRangeNfd& r) { return r.first == 0xAC00 && r.last == 0xAE4B && r.nfd == 0x1100; }));
    // Starts at 1 to look back at the row before. Ascending ranges without overlap put a code
    // point in at most one row.
    for (std::size_t i = 1; i < std::size(unicode_ranges_nfd); ++i) {
        EXPECT_LE(unicode_ranges_nfd[i].first, unicode_ranges_nfd[i].last);
        EXPECT_LT(unicode_ranges_nfd[i - 1].last, unicode_ranges_nfd[i].first);
    }

    const std::vector<uint32_t> whitespace = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                              0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                              0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Equal sizes together with each member being found prove that the sets are the same, with
    // nothing extra in the table.
    EXPECT_EQ(unicode_set_whitespace.size(), whitespace.size());
    for (uint32_t cp : whitespace) EXPECT_EQ(unicode_set_whitespace.count(cp), 1u) << std::hex << cp;
}

TEST(UnicodeFlags, CompleteValuesOfTellingCodePoints) {
    // The low byte holds the category and the high byte the added properties. A and a differ only
    // in 0x0400 against 0x0200, and white space adds 0x0100: a space is 0x0108, a tab 0x0180 as a
    // control character. Values past U+10FFFF are no error and read as unassigned, 0x0001.
    const std::map<uint32_t, uint16_t> cases = {
        {0x0041, 0x0C04},  {0x0061, 0x0A04}, {0x0020, 0x0108}, {0x00A0, 0x0108},  {0x0009, 0x0180},
        {0x0000, 0x0880},  {0x0300, 0x0810}, {0x0030, 0x0002}, {0x007E, 0x0040},  {0xFFFD, 0x0040},
        {0x4E00, 0x0004},  {0x10FFFF, 0x0001}, {0x110000, 0x0001}, {0xFFFFFFFF, 0x0001}, {0x0085, 0x0180},
        {0x2028, 0x0108},  {0xFFFE, 0x0001},
        // Assigned in 15.1; assigned only in 16.0.
        {0x2EBF0, 0x0004}, {0x31EF, 0x0040}, {0x2FFC, 0x0040}, {0x0897, 0x0001}, {0x1C89, 0x0001}, {0x105C0, 0x0001},
    };
    for (const auto& [cp, flags] : cases) {
        EXPECT_EQ(unicode_cpt_flags_from_cpt(cp).as_uint(), flags) << std::hex << cp;
    }
    // Case bits mark targets of the maps, not categories.
    EXPECT_TRUE(unicode_cpt_flags_from_cpt(0x00DF).is_lowercase());
    EXPECT_FALSE(unicode_cpt_flags_from_cpt(0x0138).is_lowercase());
    // An empty text reads as unassigned instead of throwing, and of a longer text only the first
    // code point counts.
    EXPECT_EQ(unicode_cpt_flags_from_utf8("").as_uint(), 0x0001);
    EXPECT_EQ(unicode_cpt_flags_from_utf8("Ab").as_uint(), 0x0C04);
    expect_error([] { unicode_cpt_flags_from_utf8(bytes({0xC3})); }, "invalid character");
}

TEST(UnicodeFlags, CategoriesMatchPythonForItsUnicodeVersion) {
    const text_test::UnicodeReference& ref = text_test::unicode_reference();
    ASSERT_FALSE(ref.category_runs.empty());
    const std::map<char, uint16_t> bit_of_class = {{'N', 0x02}, {'L', 0x04}, {'Z', 0x08}, {'M', 0x10},
                                                   {'P', 0x20}, {'S', 0x40}, {'C', 0x80}};
    std::size_t checked = 0;
    for (std::size_t r = 0; r < ref.category_runs.size(); ++r) {
        const auto& [first, cat] = ref.category_runs[r];
        // A run ends where the next begins, and the last one reaches to the end of the code space.
        const uint32_t end = r + 1 < ref.category_runs.size() ? ref.category_runs[r + 1].first : 0x110000;
        if (cat == "Cn") continue;  // may have been assigned since that version
        // Only the major class matters, so Lu and Ll both expect the letter bit. An unknown class
        // letter makes at() throw.
        const uint16_t expected = bit_of_class.at(cat[0]);
        for (uint32_t cp = first; cp < end; ++cp, ++checked) {
            ASSERT_EQ(unicode_cpt_flags_from_cpt(cp).category_flag(), expected)
                << "U+" << std::hex << cp << " " << cat << " (Unicode " << ref.version << ")";
        }
    }
    // Guards against a pass that compared almost nothing, as skipped runs do not add to the count.
    EXPECT_GT(checked, 280000u);
}

TEST(Utf8, DecodesWholeTextsReplacingInvalidSequences) {
    // Replacement goes byte by byte: the cut-off E2 82 gives two U+FFFD, and an A after it is
    // kept. The decoder checks form, not meaning, so the long form C0 80, the surrogate U+D800 and
    // the 21-bit value 0x1FFFFF are all let through.
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
        {bytes({0x61, 0xFF, 0x62}), {0x61, 0xFFFD, 0x62}},
        {bytes({0xE2, 0x82}), {0xFFFD, 0xFFFD}},
        {bytes({0xC0, 0x80}), {0x0000}},
        {bytes({0xED, 0xA0, 0x80}), {0xD800}},
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), {0x1FFFFF}},
        {bytes({0xE2, 0x82, 0x41}), {0xFFFD, 0xFFFD, 0x41}},
        {bytes({0xF0, 0x9F, 0x91, 0x8B, 0x80}), {0x1F44B, 0xFFFD}},
        {"h\xC3\xA9llo \xE4\xBD\xA0", {'h', 0xE9, 'l', 'l', 'o', ' ', 0x4F60}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_THAT(unicode_cpts_from_utf8(text), ElementsAreArray(expected));
    }
}

TEST(Utf8, DecodesOneCodePointAndReportsFailures) {
    // Starting inside the text shows that the offset is honoured; the three-byte character then
    // moves it from 1 to 4.
    std::size_t offset = 1;
    EXPECT_EQ(unicode_cpt_from_utf8("a\xE4\xBD\xA0z", offset), 0x4F60u);
    EXPECT_EQ(offset, 4u);
    // Lead bytes from F8 up have a message of their own; stray, missing or wrong continuation
    // bytes share the other.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {bytes({0xC3}), "invalid character"},
        {bytes({0x80}), "invalid character"},
        {bytes({0xC3, 0x41}), "invalid character"},
        {bytes({0xF0, 0x9F, 0x91}), "invalid character"},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), "failed to convert utf8 to codepoint"},
        {bytes({0xFF}), "failed to convert utf8 to codepoint"},
    };
    for (const auto& [text, message] : failures) {
        std::size_t at = 0;
        try {
            unicode_cpt_from_utf8(text, at);
            ADD_FAILURE() << "no error for " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
            // A failed read leaves the offset alone, so a caller that wants to go on must advance
            // it itself.
            EXPECT_EQ(at, 0u);
        }
    }
}

TEST(Utf8, EncodesEveryCodePointAndRejectsLargerValues) {
    EXPECT_EQ(unicode_cpt_to_utf8(0x10FFFF), bytes({0xF4, 0x8F, 0xBF, 0xBF}));
    // Surrogates are encoded like other three-byte values, which the round trip below relies on.
    // The calls after this one sit where the encoded length changes.
    EXPECT_EQ(unicode_cpt_to_utf8(0xD800), bytes({0xED, 0xA0, 0x80}));
    EXPECT_EQ(unicode_cpt_to_utf8(0x7F), bytes({0x7F}));
    EXPECT_EQ(unicode_cpt_to_utf8(0x80), bytes({0xC2, 0x80}));
    EXPECT_EQ(unicode_cpt_to_utf8(0x800), bytes({0xE0, 0xA0, 0x80}));
    EXPECT_EQ(unicode_cpt_to_utf8(0x10000), bytes({0xF0, 0x90, 0x80, 0x80}));
    expect_error([] { unicode_cpt_to_utf8(0x110000); }, "invalid codepoint");
    // Every code point survives a round trip through its own encoding.
    std::string all;
    // All encodings go into one string, so a wrong length for one code point would also disturb
    // the ones after it.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) unicode_append_cpt_utf8(all, cp);
    const std::vector<uint32_t> decoded = unicode_cpts_from_utf8(all);
    ASSERT_EQ(decoded.size(), 0x110000u);
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) ASSERT_EQ(decoded[cp], cp);
}

TEST(Utf8, SequenceLengthFromLeadByte) {
    // A continuation byte counts as length 1, so stepping over a stray one moves a single byte. F8
    // and above still give 4 although the decoder refuses them, so a length does not show that a
    // sequence is valid.
    const std::vector<std::pair<int, std::size_t>> cases = {{0x00, 1}, {0x41, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1},
                                                            {0xC2, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4},
                                                            {0xF7, 4}, {0xF8, 4}, {0xFF, 4}};
    for (const auto& [byte, length] : cases) {
        EXPECT_EQ(unicode_len_utf8(static_cast<char>(byte)), length) << byte;
    }
}

TEST(UnicodeCase, SimpleLowercase) {
    // Code points without a mapping, such as U+00DF and U+10FFFF, come back unchanged.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0x0130, 0x0069}, {0x0041, 0x0061}, {0x1E9E, 0x00DF}, {0x0061, 0x0061}, {0x00DF, 0x00DF},
        {0x10FFFF, 0x10FFFF}, {0x2126, 0x03C9}, {0x1E921, 0x1E943}, {0x0410, 0x0430}, {0x0000, 0x0000}};
    for (const auto& [from, to] : cases) EXPECT_EQ(unicode_tolower(from), to) << std::hex << from;
}

TEST(UnicodeNfd, KeepsOnlyTheFirstCodePointOfTheDecomposition) {
    // The output has one code point for each input. U+212B goes all the way down to A, not just to
    // U+00C5, while the ligature U+FB01 stays because its decomposition is only a compatibility
    // one.
    EXPECT_THAT(unicode_cpts_normalize_nfd({0x0000, 0x212B, 0xD7A3, 0x00C5, 0xAC00, 0xFB01, 0x1F80, 0x1E9B, 0x41}),
                ElementsAre(0x0000, 0x0041, 0x1112, 0x0041, 0x1100, 0xFB01, 0x03B1, 0x017F, 0x41));
    EXPECT_TRUE(unicode_cpts_normalize_nfd({}).empty());
}

TEST(UnicodeNfd, MatchesPythonForItsUnicodeVersion) {
    const text_test::UnicodeReference& ref = text_test::unicode_reference();
    std::vector<uint32_t> all(0x110000);
    // With each index holding its own value, the result at an index is the decomposition of that
    // code point.
    for (uint32_t cp = 0; cp < all.size(); ++cp) all[cp] = cp;
    const std::vector<uint32_t> ours = unicode_cpts_normalize_nfd(all);
    std::vector<uint32_t> expected = all;
    for (const auto& run : ref.nfd_runs) {
        // These runs include their last code point, unlike the category runs, which stop before
        // the next start. Code points outside them must map to themselves.
        for (uint32_t cp = run.first; cp <= run.last; ++cp) expected[cp] = run.nfd;
    }
    for (uint32_t cp = 0; cp < all.size(); ++cp) {
        if (!ref.assigned(cp)) continue;
        ASSERT_EQ(ours[cp], expected[cp]) << "U+" << std::hex << cp;
    }
}

TEST(UnicodeHan, IdeographBlocks) {
    // Both ends of each accepted block are tried here, and the list below holds close neighbours
    // such as U+4DC0 and U+A000.
    for (uint32_t cp : {0x4E00u, 0x9FFFu, 0x3400u, 0x4DBFu, 0x20000u, 0x2A6DFu, 0x2A700u, 0x2EBEFu, 0xF900u,
                        0xFAFFu, 0x2F800u, 0x2FA1Fu}) {
        EXPECT_TRUE(unicode_cpt_is_han(cp)) << std::hex << cp;
    }
    // U+2EBF0 has the letter flag in the test of complete values and still is not Han here, so the
    // blocks decide and not the category.
    for (uint32_t cp : {0x4DC0u, 0x2EBF0u, 0x2EE5Du, 0x3007u, 0x3005u, 0x33FFu, 0xA000u, 0x2A6E0u, 0x2FA20u, 0x41u}) {
        EXPECT_FALSE(unicode_cpt_is_han(cp)) << std::hex << cp;
    }
}

TEST(ByteSymbols, MapEveryByteToAPrintableSymbolAndBack) {
    EXPECT_EQ(unicode_byte_to_utf8(0x20), bytes({0xC4, 0xA0}));
    EXPECT_EQ(unicode_utf8_to_byte(bytes({0xC4, 0xA0})), 0x20);
    const std::map<int, uint32_t> telling = {{0x00, 0x100}, {0x0A, 0x10A}, {0x0D, 0x10D}, {0x20, 0x120}, {0x7F, 0x121},
                                             {0x80, 0x122}, {0xA0, 0x142}, {0xAD, 0x143}, {0x21, 0x21},  {0xFF, 0xFF}};
    for (const auto& [byte, cp] : telling) {
        EXPECT_EQ(unicode_byte_to_utf8(static_cast<uint8_t>(byte)), unicode_cpt_to_utf8(cp)) << byte;
    }
    // Printable Latin-1 bytes stand for themselves; the rest count up from U+0100 in byte order.
    ASSERT_EQ(unicode_byte_to_utf8_map().size(), 256u);
    ASSERT_EQ(unicode_utf8_to_byte_map().size(), 256u);
    uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
        // Bytes 0x00 to 0x20 take U+0100 to U+0120, 0x7F takes U+0121, 0x80 to 0xA0 take U+0122 to
        // U+0142, and 0xAD takes U+0143. That makes 68 replaced bytes, so the counter ends at
        // 0x144, the first value that is no symbol.
        const uint32_t cp = printable ? static_cast<uint32_t>(b) : next++;
        const std::string symbol = unicode_byte_to_utf8(static_cast<uint8_t>(b));
        EXPECT_EQ(symbol, unicode_cpt_to_utf8(cp)) << b;
        EXPECT_EQ(unicode_utf8_to_byte(symbol), b);
    }
    EXPECT_EQ(next, 0x144u);
    // The bulk writers agree with encoding and mapping byte by byte.
    const std::vector<uint32_t> cpts = {'a', ' ', '\n', 0x7F, 0xAD, 0xE9, 0x20AC, 0x4E2D, 0x1F44B, 0x10FFFF, 0xD800};
    std::string utf8, symbols;
    for (uint32_t cp : cpts) utf8 += unicode_cpt_to_utf8(cp);
    for (char c : utf8) symbols += unicode_byte_to_utf8(static_cast<uint8_t>(c));
    // Eight bytes per code point are enough for both writers: at most four UTF-8 bytes, each
    // becoming a symbol of at most two bytes.
    std::string buffer(cpts.size() * 8, '\0');
    // The writer returns the number of bytes written. It runs as an argument, before substr copies
    // from the buffer, so the copy sees the new content.
    EXPECT_EQ(buffer.substr(0, unicode_write_utf8(cpts.data(), cpts.size(), buffer.data())), utf8);
    EXPECT_EQ(buffer.substr(0, unicode_write_byte_symbols(cpts.data(), cpts.size(), buffer.data())), symbols);
    const uint32_t too_large = 0x110000;
    expect_error([&] { unicode_write_byte_symbols(&too_large, 1, buffer.data()); }, "invalid codepoint");
    try {
        // Both letters are symbols on their own, but the lookup takes the whole text as one key.
        unicode_utf8_to_byte("ab");
        ADD_FAILURE() << "no error for a text that is no byte symbol";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "unordered_map::at: key not found");
    }
    EXPECT_THROW(unicode_utf8_to_byte(unicode_cpt_to_utf8(0x144)), std::out_of_range);
}

}  // namespace
