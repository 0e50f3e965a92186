#pragma once

// Compatibility decomposition (NFKD) of code points, one code point at a time from a compiled
// table of full expansions, and a small table of canonical decompositions of common accented
// Latin, Greek and Cyrillic letters.

#include <cstdint>
#include <vector>

namespace engine::text {

// Every code point replaced by its NFKD expansion. Expansions are concatenated as they are:
// combining marks are not reordered across input code points and nothing is recomposed.
std::vector<uint32_t> normalize_nfkd_codepoints(const std::vector<uint32_t>& codepoints);

// Appends the expansion and returns true; returns false and appends nothing when the code
// point is its own NFKD form.
bool append_nfkd_decomposition(uint32_t codepoint, std::vector<uint32_t>& out);

// Every code point of the known table replaced by its two or three canonical parts.
std::vector<uint32_t> decompose_known_unicode_codepoints(const std::vector<uint32_t>& codepoints);

// Appends the parts and returns true, or returns false and appends nothing.
bool append_known_unicode_decomposition(uint32_t codepoint, std::vector<uint32_t>& out);

}  // namespace engine::text
