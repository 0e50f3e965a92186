#pragma once

// The general path of the regex split: expressions without a hand-written splitter run on the
// standard library's ECMAScript engine, either over wide characters or, when they use Unicode
// category classes, over a collapsed copy of the text with one placeholder byte per category.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tokenizers {

// The text of one split call in the forms the engine needs, each built on first use.
class RegexEngineText {
public:
    explicit RegexEngineText(const std::vector<uint32_t>& cpts) : cpts_(cpts) {}

    // One byte per code point: ASCII as itself, non-ASCII white space as 0x0B, other non-ASCII
    // code points as the placeholder of their category (0xD0 for categories without a key).
    const std::string& collapsed();
    // One wide character per code point, non-ASCII white space replaced by 0x0B.
    const std::wstring& wide();

private:
    const std::vector<uint32_t>& cpts_;
    std::string collapsed_;
    std::wstring wide_;
    bool has_collapsed_ = false;
    bool has_wide_ = false;
};

// Whether the expression contains one of the category keys "\p{N}", "\p{L}", "\p{Lu}", "\p{Ll}",
// "\p{Lt}", "\p{Lm}", "\p{Lo}", "\p{P}", "\p{M}" or "\p{S}".
bool regex_has_category_key(std::string_view regex_expr);

// Replaces every category key by a bracket expression (or, inside brackets, by its members)
// made of the category's placeholder byte and its ASCII members.
std::string collapse_regex_categories(std::string_view regex_expr);

// Longest segment, in code points, that the engine matches on the caller's own stack; longer
// segments run on a thread with a stack sized for them.
inline constexpr std::size_t regex_engine_inline_limit = 256;
// Longest segment the engine accepts at all.
inline constexpr std::size_t regex_engine_segment_limit = std::size_t{4} << 20;

// Refines offsets (piece lengths in code points) with one expression on the engine: matches and
// the gaps between them become pieces, zero-length matches included. Throws std::runtime_error
// "Failed to process regex" on an engine error (after writing it to standard error) and
// "Regex includes both unicode categories and non-ASCII characters - not supported".
std::vector<std::size_t> unicode_regex_split_engine(RegexEngineText& text, const std::string& regex_expr,
                                                    const std::vector<std::size_t>& offsets);

}  // namespace engine::tokenizers
