#pragma once

// Hand-written splitters for the expressions the regex split recognises byte for byte. Each
// refines piece offsets (lengths in code points, tiling the text) segment by segment, the same
// way the expression would on the regex engine, in one scan with one flags lookup per code point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs the splitter of a recognised expression over the decoded text; an empty result when the
// expression is not recognised (or when it yields no piece, as for an empty text).
std::vector<std::size_t> unicode_regex_split_custom(const std::vector<uint32_t>& cpts, const std::string& regex_expr,
                                                    const std::vector<std::size_t>& offsets);

// Runs of number code points cut into groups of three from their end; what lies between runs
// joins the following group.
std::vector<std::size_t> unicode_regex_split_custom_afmoe(const std::vector<uint32_t>& cpts,
                                                          const std::vector<std::size_t>& offsets);

// Alternating maximal runs of line feeds and of everything else.
std::vector<std::size_t> unicode_regex_split_custom_newlines(const std::vector<uint32_t>& cpts,
                                                             const std::vector<std::size_t>& offsets);
