/*
 * Runs an expression on std::regex and returns both the matches and the gaps between them as piece
 * lengths. unicode_regex_split_engine chooses the form: with category keys, expression and text
 * are both reduced to bytes, otherwise both are widened. split_guarded then compiles the
 * expression, checks the longest segment and chooses the stack, and split_segments does the
 * matching. Both text forms keep one element per code point, which is why the same offsets index
 * either of them. They are cached in the RegexEngineText, so several expressions run over one text
 * share the conversion.
 */
#include "engine/tokenizers/regex_split_engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "engine/core/sized_thread.h"
#include "engine/tokenizers/unicode.h"

namespace engine::tokenizers {
namespace {

struct CategoryKey {
    std::string_view key;
    // A single category bit; make_category_placeholders compares it with one shifted bit at a
    // time.
    uint16_t flag;
    char placeholder;
    std::string_view ascii_members;  // as a bracket-expression fragment
};

// The vertical tab is matched by \s but not by [\r\n], so replaced white space still counts as
// space without turning into a line end.
constexpr char whitespace_placeholder = 0x0B;
constexpr char other_placeholder = static_cast<char>(0xD0);

// The ASCII members of \p{S} leave out the tilde, though the flags class it as a symbol.
constexpr std::array<CategoryKey, 10> category_keys = {{
    {"\\p{N}", unicode_cpt_flags::NUMBER, static_cast<char>(0xD1), "0-9"},
    {"\\p{L}", unicode_cpt_flags::LETTER, static_cast<char>(0xD2), "A-Za-z"},
    {"\\p{Lu}", unicode_cpt_flags::LETTER, static_cast<char>(0xD2), "A-Za-z"},
    {"\\p{Ll}", unicode_cpt_flags::LETTER, static_cast<char>(0xD2), "A-Za-z"},
    {"\\p{Lt}", unicode_cpt_flags::LETTER, static_cast<char>(0xD2), "A-Za-z"},
    {"\\p{Lm}", unicode_cpt_flags::LETTER, static_cast<char>(0xD2), "A-Za-z"},
    {"\\p{Lo}", unicode_cpt_flags::LETTER, static_cast<char>(0xD2), "A-Za-z"},
    {"\\p{P}", unicode_cpt_flags::PUNCTUATION, static_cast<char>(0xD3), "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}"},
    {"\\p{M}", unicode_cpt_flags::ACCENT_MARK, static_cast<char>(0xD4), ""},
    {"\\p{S}", unicode_cpt_flags::SYMBOL, static_cast<char>(0xD5), "\\$\\+<->^`\\|"},
}};

// Placeholder byte of each single category bit (index = bit position).
constexpr std::array<char, 8> make_category_placeholders() {
    std::array<char, 8> placeholders{};
    // Category bits without a row in the table keep this value, which no key expands to; such
    // characters can then be matched by negated classes but not by a category.
    placeholders.fill(other_placeholder);
    for (const CategoryKey& k : category_keys) {
        for (int bit = 0; bit < 8; ++bit) {
            if (k.flag == (1u << bit)) placeholders[bit] = k.placeholder;
        }
    }
    return placeholders;
}

constexpr std::array<char, 8> category_placeholders = make_category_placeholders();

// The key must be complete, from backslash to closing brace. Names that are not in the table, such
// as \p{Han}, give nullptr.
const CategoryKey* find_category_key(std::string_view key) {
    for (const CategoryKey& k : category_keys) {
        if (k.key == key) return &k;
    }
    return nullptr;
}

// Being [[noreturn]] lets split_guarded end in a catch block without returning a value.
[[noreturn]] void fail_regex(const std::string& regex_expr, const char* what) {
    std::fprintf(stderr, "Failed to process regex: '%s'\n", regex_expr.c_str());
    std::fprintf(stderr, "Regex error: %s\n", what);
    throw std::runtime_error("Failed to process regex");
}

template <class CharT>
std::vector<std::size_t> split_segments(const std::basic_string<CharT>& text, const std::basic_regex<CharT>& re,
                                        const std::vector<std::size_t>& offsets) {
    using Iterator = std::regex_iterator<const CharT*>;
    std::vector<std::size_t> result;
    result.reserve(offsets.size());
    std::size_t start = 0;
    for (std::size_t length : offsets) {
        // The engine is given the segment alone, so anchors, \b and lookaheads treat its edges as
        // the edges of the text, and no match can cross into a neighbour.
        const CharT* begin = text.data() + start;
        std::size_t matched_end = 0;
        for (Iterator it(begin, begin + length, re), end; it != end; ++it) {
            const auto position = static_cast<std::size_t>(it->position());
            const auto match_length = static_cast<std::size_t>(it->length());
            // position() counts from the segment start, as matched_end does. With [0-9]+ on
            // "ab12c" this emits the gap 2, then the match 2, and the tail 1 is added after the
            // loop.
            if (position > matched_end) {
                result.push_back(position - matched_end);
            }
            // An empty match adds a 0, which leaves the sum of the pieces equal to the segment
            // length.
            result.push_back(match_length);
            matched_end = position + match_length;
        }
        // A segment without a match comes through here whole, as one unchanged piece.
        if (matched_end < length) {
            result.push_back(length - matched_end);
        }
        start += length;
    }
    return result;
}

// The executor recurses once per matched character, so a long match needs a deep stack; the
// longest segment bounds the longest match.
template <class CharT>
std::vector<std::size_t> split_guarded(const std::string& regex_expr, const std::basic_string<CharT>& expr,
                                       const std::basic_string<CharT>& text, const std::vector<std::size_t>& offsets) {
    const std::size_t longest = offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end());
    // Checked before anything is compiled or any stack is reserved; 4 << 20 is 4194304 code
    // points.
    if (longest > regex_engine_segment_limit) {
        const std::string what = "text run of " + std::to_string(longest) + " code points exceeds the limit of " +
                                 std::to_string(regex_engine_segment_limit);
        fail_regex(regex_expr, what.c_str());
    }
    try {
        // nosubs is enough because just the position and length of the whole match are read.
        const std::basic_regex<CharT> re(expr, std::regex_constants::ECMAScript | std::regex_constants::nosubs |
                                                   std::regex_constants::optimize);
        if (longest <= regex_engine_inline_limit) {
            return split_segments(text, re, offsets);
        }
        constexpr std::size_t stack_base = std::size_t{1} << 20;
        constexpr std::size_t stack_per_cpt = 1024;  // a few times what an optimised build uses
        std::vector<std::size_t> result;
        try {
            // The stack grows with the longest segment: 1000 code points ask for 1048576 + 1000 *
            // 1024 = 2072576 bytes. The lambda fills result by reference, so the call must not
            // return before the lambda has finished.
            core::run_on_sized_thread(stack_base + longest * stack_per_cpt,
                                  [&] { result = split_segments(text, re, offsets); });
        } catch (const std::regex_error&) {
            // regex_error derives from runtime_error, so it needs its own handler ahead of the
            // general one. It is passed on to the outer handler, which reports it like an error
            // from the inline path.
            throw;
        } catch (const std::runtime_error& e) {
            fail_regex(regex_expr, e.what());
        }
        return result;
    } catch (const std::regex_error& e) {
        fail_regex(regex_expr, e.what());
    }
}

}  // namespace

const std::string& RegexEngineText::collapsed() {
    if (!has_collapsed_) {
        const std::vector<unicode_cpt_flags>& flags = unicode_cpt_flags_array();
        collapsed_.resize(cpts_.size());
        for (std::size_t i = 0; i < cpts_.size(); ++i) {
            const uint32_t cpt = cpts_[i];
            // ASCII stays as it is, so literals and ranges such as 0-9 in the expression keep
            // matching.
            if (cpt < 0x80) {
                collapsed_[i] = static_cast<char>(cpt);
                continue;
            }
            const unicode_cpt_flags f = cpt < flags.size() ? flags[cpt] : unicode_cpt_flags();
            // White space is tested before the category; otherwise a non-ASCII space would get a
            // category byte and \s would miss it.
            if (f.is_whitespace()) {
                collapsed_[i] = whitespace_placeholder;
            } else {
                const uint16_t category = f.category_flag();
                // The test for zero is needed because countr_zero(0) is 16 for this type, beyond
                // the eight placeholders.
                collapsed_[i] = category ? category_placeholders[std::countr_zero(category)] : other_placeholder;
            }
        }
        // A separate flag, not a test for an empty string, marks the work as done, so an empty
        // text is not converted again.
        has_collapsed_ = true;
    }
    return collapsed_;
}

const std::wstring& RegexEngineText::wide() {
    if (!has_wide_) {
        const std::vector<unicode_cpt_flags>& flags = unicode_cpt_flags_array();
        wide_.resize(cpts_.size());
        for (std::size_t i = 0; i < cpts_.size(); ++i) {
            const uint32_t cpt = cpts_[i];
            // ASCII white space is left out on purpose: a line feed turned into 0x0B would no
            // longer match \n in an expression.
            const bool spaced = cpt > 0x7F && cpt < flags.size() && flags[cpt].is_whitespace();
            wide_[i] = static_cast<wchar_t>(spaced ? 0x0B : cpt);
        }
        has_wide_ = true;
    }
    return wide_;
}

bool regex_has_category_key(std::string_view regex_expr) {
    return std::any_of(category_keys.begin(), category_keys.end(),
                       [&](const CategoryKey& k) { return regex_expr.find(k.key) != std::string_view::npos; });
}

std::string collapse_regex_categories(std::string_view regex_expr) {
    std::string out;
    out.reserve(regex_expr.size() * 2);
    bool inside = false;
    for (std::size_t i = 0; i < regex_expr.size(); ++i) {
        const char c = regex_expr[i];
        // A bracket after a backslash is a literal and must not change the inside state.
        const bool escaped = i > 0 && regex_expr[i - 1] == '\\';
        if (c == '[' && !escaped) {
            out.push_back(c);
            inside = true;
            continue;
        }
        if (inside && c == ']' && !escaped) {
            out.push_back(c);
            inside = false;
            continue;
        }
        if (c == '\\' && regex_expr.compare(i, 3, "\\p{") == 0) {
            const std::size_t close = regex_expr.find('}', i + 3);
            const CategoryKey* key =
                close == std::string_view::npos ? nullptr : find_category_key(regex_expr.substr(i, close - i + 1));
            if (key != nullptr) {
                // Inside a class the members are added bare, because a second ']' would close the
                // class early. \p{N}+ becomes [, the byte 0xD1, then 0-9]+, while [^\s\p{N}] keeps
                // its own brackets.
                if (!inside) out.push_back('[');
                out.push_back(key->placeholder);
                out.append(key->ascii_members);
                if (!inside) out.push_back(']');
                i = close;
                continue;
            }
        }
        // An unknown \p{...} also ends up here and is copied through character by character.
        out.push_back(c);
    }
    return out;
}

std::vector<std::size_t> unicode_regex_split_engine(RegexEngineText& text, const std::string& regex_expr,
                                                    const std::vector<std::size_t>& offsets) {
    const std::vector<uint32_t> expr_cpts = unicode_cpts_from_utf8(regex_expr);
    if (regex_has_category_key(regex_expr)) {
        // The collapsed text has one byte per code point, while a non-ASCII literal in the
        // expression would take several UTF-8 bytes and could not match it.
        if (std::any_of(expr_cpts.begin(), expr_cpts.end(), [](uint32_t c) { return c >= 0x80; })) {
            throw std::runtime_error("Regex includes both unicode categories and non-ASCII characters - not supported");
        }
        return split_guarded(regex_expr, collapse_regex_categories(regex_expr), text.collapsed(), offsets);
    }
    const std::wstring wide_expr(expr_cpts.begin(), expr_cpts.end());
    return split_guarded(regex_expr, wide_expr, text.wide(), offsets);
}

}  // namespace engine::tokenizers
