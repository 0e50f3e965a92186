/*
 * Replaces code points by their decompositions through two tables: a binary search in nfkd_rows,
 * whose rows point into the shared nfkd_pool, and a linear scan of known_decompositions. Both
 * append functions signal a miss by returning false with the output untouched, and the vector
 * versions then copy the code point through unchanged.
 */
#include "engine/text/nfkd_decomposition.h"

#include <algorithm>

#include "engine/text/nfkd_data.h"

namespace engine::text {

bool append_nfkd_decomposition(uint32_t codepoint, std::vector<uint32_t>& out) {
    if (codepoint < nfkd_rows.front().codepoint) {  // ASCII and C1 controls: no search
        return false;
    }
    // The search needs nfkd_rows in ascending codepoint order. It yields the first row not below
    // the code point, so equality is still to be checked.
    const auto row = std::lower_bound(nfkd_rows.begin(), nfkd_rows.end(), codepoint,
                                      [](const NfkdRow& r, uint32_t c) { return r.codepoint < c; });
    if (row == nfkd_rows.end() || row->codepoint != codepoint) {
        return false;
    }
    const uint32_t* expansion = nfkd_pool.data() + row->offset;
    out.insert(out.end(), expansion, expansion + row->count);
    return true;
}

std::vector<uint32_t> normalize_nfkd_codepoints(const std::vector<uint32_t>& codepoints) {
    std::vector<uint32_t> out;
    out.reserve(codepoints.size() * 3);
    for (uint32_t cp : codepoints) {
        if (!append_nfkd_decomposition(cp, out)) {
            out.push_back(cp);
        }
    }
    return out;
}

bool append_known_unicode_decomposition(uint32_t codepoint, std::vector<uint32_t>& out) {
    for (const KnownDecomposition& row : known_decompositions) {
        if (row.codepoint == codepoint) {
            out.push_back(row.part1);
            out.push_back(row.part2);
            // A zero part3 marks a decomposition of two parts.
            if (row.part3 != 0) {
                out.push_back(row.part3);
            }
            return true;
        }
    }
    return false;
}

std::vector<uint32_t> decompose_known_unicode_codepoints(const std::vector<uint32_t>& codepoints) {
    std::vector<uint32_t> out;
    out.reserve(codepoints.size());
    for (uint32_t cp : codepoints) {
        if (!append_known_unicode_decomposition(cp, out)) {
            out.push_back(cp);
        }
    }
    return out;
}

}  // namespace engine::text
