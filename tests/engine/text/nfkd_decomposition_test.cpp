/*
 * Checks the compatibility decomposition table and a smaller table of accented letters, along with
 * the functions that look code points up in them. The large table is tested for its layout first,
 * then on chosen rows, then over the whole code space against the reference data from
 * unicode_reference(). The append functions add an expansion to a vector and report whether there
 * was one, while the sequence functions build on the same expansions and keep code points that
 * have none. The small table is compared with the same reference, so both depend on that data
 * being loaded.
 */
#include "engine/text/nfkd_decomposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/text/nfkd_data.h"
#include "tests/engine/text/unicode_reference.h"

namespace {

using engine::text::append_known_unicode_decomposition;
using engine::text::append_nfkd_decomposition;
using engine::text::decompose_known_unicode_codepoints;
using engine::text::normalize_nfkd_codepoints;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drops the returned flag: an empty result means that the code point has no row, not that it maps
// to itself.
std::vector<uint32_t> nfkd_of(uint32_t cp) {
    std::vector<uint32_t> out;
    append_nfkd_decomposition(cp, out);
    return out;
}

TEST(NfkdTable, RowsPoolAndCountsAsCompiled) {
    using engine::text::nfkd_pool;
    using engine::text::nfkd_rows;
    ASSERT_EQ(nfkd_rows.size(), 17029u);
    ASSERT_EQ(nfkd_pool.size(), 42229u);
    // Number of rows for each expansion length. The expected figures agree with the sizes above:
    // the rows add up to 17029, and rows times length, 3639 * 1 + 1787 * 2 + 11461 * 3 and so on,
    // to the 42229 pool entries.
    std::map<uint16_t, std::size_t> rows_by_count;
    uint32_t offset = 0;
    for (std::size_t i = 0; i < nfkd_rows.size(); ++i) {
        const auto& row = nfkd_rows[i];
        if (i > 0) {
            // Strictly ascending, so a duplicate code point fails as well as a misplaced one.
            ASSERT_LT(nfkd_rows[i - 1].codepoint, row.codepoint);
        }
        // A row's offset must be the sum of the counts before it. Expansions therefore lie in the
        // pool back to back, with no gap and no sharing between rows, and the final sum must reach
        // the pool's end.
        ASSERT_EQ(row.offset, offset) << i;
        ASSERT_EQ(row.reserved, 0);
        offset += row.count;
        ++rows_by_count[row.count];
    }
    EXPECT_EQ(offset, nfkd_pool.size());
    const std::map<uint16_t, std::size_t> expected = {{1, 3639}, {2, 1787}, {3, 11461}, {4, 109}, {5, 16},
                                                      {6, 14},   {7, 1},    {8, 1},     {18, 1}};
    EXPECT_EQ(rows_by_count, expected);
    EXPECT_EQ(nfkd_rows.front().codepoint, 0x00A0u);
    EXPECT_EQ(nfkd_rows.back().codepoint, 0x2FA1Du);
}

TEST(NfkdTable, TellingRows) {
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> cases = {
        {0x00A0, {0x0020}},
        {0x00A8, {0x0020, 0x0308}},
        {0x00C0, {0x0041, 0x0300}},
        {0x0390, {0x03B9, 0x0308, 0x0301}},
        {0x1E9B, {0x0073, 0x0307}},
        {0x2460, {0x0031}},
        {0x3000, {0x0020}},
        {0x32FF, {0x4EE4, 0x548C}},
        {0xAC00, {0x1100, 0x1161}},
        {0xAC01, {0x1100, 0x1161, 0x11A8}},
        {0xD7A3, {0x1112, 0x1175, 0x11C2}},
        {0xFB01, {0x0066, 0x0069}},
        {0xFF21, {0x0041}},
        {0x2FA1D, {0x2A600}},
    };
    for (const auto& [cp, expansion] : cases) {
        EXPECT_THAT(nfkd_of(cp), ElementsAreArray(expansion)) << std::hex << cp;
    }
    EXPECT_EQ(nfkd_of(0xFDFA).size(), 18u);
    // Characters new in Unicode 16.0 have no row.
    EXPECT_TRUE(nfkd_of(0x105C9).empty());
    for (uint32_t cp = 0x1CCD6; cp <= 0x1CCF9; ++cp) EXPECT_TRUE(nfkd_of(cp).empty()) << std::hex << cp;
}

TEST(NfkdDecomposition, SequencesConcatenateExpansionsWithoutReordering) {
    EXPECT_TRUE(normalize_nfkd_codepoints({}).empty());
    EXPECT_THAT(normalize_nfkd_codepoints({'a', 'B', ' ', '1', '~'}), ElementsAre('a', 'B', ' ', '1', '~'));
    EXPECT_THAT(normalize_nfkd_codepoints({0xFB01, 'x', 0xAC01}), ElementsAre(0x66, 0x69, 'x', 0x1100, 0x1161, 0x11A8));
    // The marks of U+00E1 and the following U+0323 stay in input order.
    EXPECT_THAT(normalize_nfkd_codepoints({0x00E1, 0x0323}), ElementsAre(0x61, 0x0301, 0x0323));
    // Code points without a row are copied through by the sequence function, although nfkd_of
    // gives nothing for them.
    EXPECT_THAT(normalize_nfkd_codepoints({0x1CCD6, 0x105C9}), ElementsAre(0x1CCD6, 0x105C9));
    EXPECT_EQ(normalize_nfkd_codepoints({0xFDFA}).size(), 18u);

    // The 7 already in the vector shows that the function appends: a miss leaves the vector as it
    // was, and a hit adds behind the existing content.
    std::vector<uint32_t> out = {7};
    EXPECT_FALSE(append_nfkd_decomposition(0x41, out));
    EXPECT_THAT(out, ElementsAre(7));
    EXPECT_TRUE(append_nfkd_decomposition(0x2460, out));
    EXPECT_THAT(out, ElementsAre(7, 0x31));
}

TEST(NfkdDecomposition, MatchesPythonForItsUnicodeVersion) {
    const text_test::UnicodeReference& ref = text_test::unicode_reference();
    ASSERT_GT(ref.nfkd.size(), 5000u);
    std::size_t compared_rows = 0;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        // Surrogates are not characters, so they are left out of the comparison.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (!ref.assigned(cp)) continue;  // may have been assigned since that version
        std::vector<uint32_t> expected;
        if (cp >= 0xAC00 && cp <= 0xD7A3) {
            // Hangul syllables decompose arithmetically into two or three jamo.
            const uint32_t s = cp - 0xAC00;
            // Each leading consonant covers 588 syllables, 21 vowels times 28 endings, and ending
            // 0 means none. For U+D7A3, s is 11171: 11171 / 588 = 18 gives 0x1112, 587 / 28 = 20
            // gives 0x1175, and 11171 % 28 = 27 gives 0x11C2.
            expected = {0x1100 + s / 588, 0x1161 + (s % 588) / 28};
            if (s % 28 != 0) expected.push_back(0x11A7 + s % 28);
        } else if (auto it = ref.nfkd.find(cp); it != ref.nfkd.end()) {
            expected = it->second;
        }
        // An empty expectation is still compared below, since such a code point must have no row;
        // it just does not count as a compared row.
        if (!expected.empty()) ++compared_rows;
        ASSERT_EQ(nfkd_of(cp), expected) << "U+" << std::hex << cp << " (Unicode " << ref.version << ")";
    }
    // Guards against a reference that marks too little as assigned, which would skip most of the
    // loop and still pass. The 11172 Hangul syllables and the more than 5000 reference entries
    // together exceed this bound.
    EXPECT_GT(compared_rows, 16000u);
}

TEST(KnownDecomposition, TableOfCommonAccentedLetters) {
    using engine::text::known_decompositions;
    // Both ends are inclusive. The gaps matter too: U+00C6, for example, lies between two ranges
    // and must have no row, as checked further down.
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
        {0x00C0, 0x00C5}, {0x00C7, 0x00CF}, {0x00D1, 0x00D6}, {0x00D9, 0x00DD}, {0x00E0, 0x00E5}, {0x00E7, 0x00EF},
        {0x00F1, 0x00F6}, {0x00F9, 0x00FD}, {0x00FF, 0x0107}, {0x010C, 0x010F}, {0x0112, 0x0113}, {0x0116, 0x011B},
        {0x011E, 0x011F}, {0x0122, 0x0123}, {0x012A, 0x012B}, {0x012E, 0x0130}, {0x0136, 0x0137}, {0x0139, 0x013E},
        {0x0143, 0x0148}, {0x0150, 0x0151}, {0x0154, 0x0155}, {0x0158, 0x015B}, {0x015E, 0x0161}, {0x0164, 0x0165},
        {0x016A, 0x016B}, {0x016E, 0x0173}, {0x0178, 0x017E}, {0x0218, 0x021B}, {0x0386, 0x0386}, {0x0388, 0x038A},
        {0x038C, 0x038C}, {0x038E, 0x0390}, {0x03AA, 0x03B0}, {0x03CA, 0x03CE}, {0x0401, 0x0401}, {0x0407, 0x0407},
        {0x040E, 0x040E}, {0x0419, 0x0419}, {0x0439, 0x0439}, {0x0451, 0x0451}, {0x0457, 0x0457}, {0x045E, 0x045E}};
    std::vector<uint32_t> expected_order;
    for (const auto& [first, last] : ranges) {
        for (uint32_t cp = first; cp <= last; ++cp) expected_order.push_back(cp);
    }
    ASSERT_EQ(std::size(known_decompositions), 157u);
    ASSERT_EQ(expected_order.size(), 157u);
    const text_test::UnicodeReference& ref = text_test::unicode_reference();
    for (std::size_t i = 0; i < expected_order.size(); ++i) {
        const auto& row = known_decompositions[i];
        EXPECT_EQ(row.codepoint, expected_order[i]) << i;
        // These letters have no compatibility mapping, so Python's NFKD is their NFD.
        std::vector<uint32_t> parts;
        EXPECT_TRUE(append_known_unicode_decomposition(row.codepoint, parts));
        EXPECT_EQ(parts, ref.nfkd.at(row.codepoint)) << std::hex << row.codepoint;
        // These two letters carry two marks each. Three parts show that the row holds the full
        // expansion, not a single step to a letter that still has a mark.
        EXPECT_EQ(parts.size(), (row.codepoint == 0x0390 || row.codepoint == 0x03B0) ? 3u : 2u);
    }

    std::vector<uint32_t> out;
    // A miss must leave the vector empty, and the U+0419 check that follows reuses it on that
    // condition.
    EXPECT_FALSE(append_known_unicode_decomposition(0x00C6, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(append_known_unicode_decomposition(0x0419, out));
    EXPECT_THAT(out, ElementsAre(0x0418, 0x0306));
    EXPECT_THAT(decompose_known_unicode_codepoints({'a', 0x0390, 0x00C6, 0x00E9}),
                ElementsAre('a', 0x03B9, 0x0308, 0x0301, 0x00C6, 0x65, 0x0301));
    EXPECT_TRUE(decompose_known_unicode_codepoints({}).empty());
}

}  // namespace
