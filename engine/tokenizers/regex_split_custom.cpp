/*
 * Cuts decoded text into pieces by scanning code points directly, with no regex engine involved.
 * unicode_regex_split_custom compares the expression with known texts and picks a step function;
 * split_pieces calls that step at each piece start and moves on by the length it returns.
 * for_each_segment turns the incoming lengths into absolute ranges, so a later expression can
 * subdivide earlier pieces but not join them. The lengths must not add up to more than cpts holds,
 * because a Segment checks indexes against its own end alone.
 */
#include "engine/tokenizers/regex_split_custom.h"

#include "engine/tokenizers/pre_tokenizer_regex.h"
#include "engine/tokenizers/unicode.h"

namespace {

using engine::tokenizers::han_split_expr;
using engine::tokenizers::newline_split_expr;
using engine::tokenizers::space_prefix_split_expr;
using engine::tokenizers::thousands_digits_expr;
using engine::tokenizers::thousands_lookahead_expr;
using engine::tokenizers::word_split_digits1_expr;
using engine::tokenizers::word_split_digits3_expr;
using engine::tokenizers::word_split_digits3_icase_expr;

// Lies above U+10FFFF, so comparisons with a character or a Han range fail past the end without a
// separate bounds test.
constexpr uint32_t no_cpt = 0xFFFFFFFF;
constexpr uint16_t word_bits = unicode_cpt_flags::LETTER | unicode_cpt_flags::NUMBER | unicode_cpt_flags::WHITESPACE;

// One segment [.., end) of the text: positions at or past its end read as no character with
// empty flags, so the rules never look across a piece boundary of an earlier expression.
struct Segment {
    const uint32_t* cpts;
    const unicode_cpt_flags* table;
    std::size_t table_size;
    // Absolute index into cpts, not a length; every position passed to the methods is absolute
    // too.
    std::size_t end;

    uint32_t cpt(std::size_t i) const { return i < end ? cpts[i] : no_cpt; }

    unicode_cpt_flags flags(std::size_t i) const {
        if (i >= end) return unicode_cpt_flags(0);
        const uint32_t c = cpts[i];
        return c < table_size ? table[c] : unicode_cpt_flags(unicode_cpt_flags::UNDEFINED);
    }

    bool letter(std::size_t i) const { return flags(i).is_letter(); }
    bool number(std::size_t i) const { return flags(i).is_number(); }
    bool whitespace(std::size_t i) const { return flags(i).is_whitespace(); }
    // Stands for [^\s\p{L}\p{N}]. The test for a non-zero value rejects positions past the end,
    // whose empty flags also lack every word bit.
    bool other(std::size_t i) const {
        const unicode_cpt_flags f = flags(i);
        return f.value != 0 && !(f.value & word_bits);
    }
    bool line_end(std::size_t i) const {
        const uint32_t c = cpt(i);
        return c == '\r' || c == '\n';
    }

    // Returns i itself when the first test fails or i is already at the end, so callers may pass p
    // + 1 even for the last code point of a segment.
    template <class Pred>
    std::size_t run_end(std::size_t i, Pred pred) const {
        while (i < end && pred(i)) ++i;
        return i;
    }
};

// Calls fn(segment, first position, result) for every segment of the incoming offsets.
template <class Fn>
std::vector<std::size_t> for_each_segment(const std::vector<uint32_t>& cpts, const std::vector<std::size_t>& offsets,
                                          Fn fn) {
    const std::vector<unicode_cpt_flags>& table = unicode_cpt_flags_array();
    std::vector<std::size_t> result;
    result.reserve(offsets.size());
    std::size_t start = 0;
    for (std::size_t length : offsets) {
        fn(Segment{cpts.data(), table.data(), table.size(), start + length}, start, result);
        // A zero length calls fn with an empty segment, for which the splitters here add no piece,
        // so empty pieces disappear from the result.
        start += length;
    }
    return result;
}

// Calls step(segment, p) at the start of every piece; step returns the piece's length (>= 1).
template <class Step>
std::vector<std::size_t> split_pieces(const std::vector<uint32_t>& cpts, const std::vector<std::size_t>& offsets,
                                      Step step) {
    return for_each_segment(cpts, offsets, [&](const Segment& seg, std::size_t start, std::vector<std::size_t>& out) {
        for (std::size_t p = start; p < seg.end;) {
            const std::size_t n = step(seg, p);
            out.push_back(n);
            // The step must return at least 1, or this loop would not end, and must not run past
            // seg.end, or the next segment's code points would be counted twice.
            p += n;
        }
    });
}

bool is_short_contraction(uint32_t c) {
    return c == 's' || c == 't' || c == 'm' || c == 'd';
}

bool is_long_contraction(uint32_t c1, uint32_t c2) {
    return (c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l');
}

// Length of the contraction after the apostrophe at p ('s, 't, 'm, 'd, 're, 've, 'll), or 0;
// case-insensitive unless exact_case. At least one code point of the segment must follow.
std::size_t contraction_after_apostrophe(const Segment& seg, std::size_t p, bool exact_case) {
    if (p + 1 >= seg.end) return 0;
    auto fold = [&](uint32_t c) { return exact_case ? c : unicode_tolower(c); };
    const uint32_t c1 = fold(seg.cpt(p + 1));
    // No word boundary is required after the suffix, just as in the expression: "'sure" gives 2
    // here and "ure" is left for the next step.
    if (is_short_contraction(c1)) return 2;
    if (p + 2 < seg.end && is_long_contraction(c1, fold(seg.cpt(p + 2)))) return 3;
    return 0;
}

// Checked at the start of most pieces, so the common case stays inline.
inline std::size_t contraction_at(const Segment& seg, std::size_t p, bool exact_case) {
    return seg.cpt(p) == '\'' ? contraction_after_apostrophe(seg, p, exact_case) : 0;
}

// A white-space run at p: up to the last line end in it; else all but its last code point when
// that one leads a following non-space; else the whole run; else a single code point.
std::size_t whitespace_piece(const Segment& seg, std::size_t p, bool line_ends_end_run) {
    std::size_t n = 0;
    std::size_t after_line_end = 0;
    while (p + n < seg.end && seg.whitespace(p + n)) {
        if (line_ends_end_run && seg.line_end(p + n)) after_line_end = n + 1;
        ++n;
    }
    // The greedy \s*[\r\n]+ comes first among the alternatives and reaches the last line end. For
    // two spaces, a line feed, two spaces and "x" this returns 3; the next call sees two spaces
    // and returns 1, leaving " x" to become one word.
    if (after_line_end > 0) return after_line_end;
    // This is \s+(?!\S) backing off by one. A run that reaches the segment end has nothing after
    // it and is taken whole below.
    if (n >= 2 && p + n < seg.end) return n - 1;
    if (n >= 1) return n;
    // Reached when no rule fits the code point; it becomes a piece of its own so that the scan
    // still advances.
    return 1;
}

// " ?[^\s\p{L}\p{N}]+[\r\n]*" then "\s*[\r\n]+|\s+(?!\S)|\s+": the tail of the word and Han rules.
std::size_t other_or_whitespace_piece(const Segment& seg, std::size_t p) {
    const uint32_t c = seg.cpt(p);
    const unicode_cpt_flags f0 = seg.flags(p);
    const unicode_cpt_flags f = c == ' ' ? seg.flags(p + 1) : f0;
    // A space is judged by what follows it. A space that ends the segment sees empty flags and
    // also enters here; both runs are then empty and the result is 1, the same as the white-space
    // rule gives.
    if (!(f.value & word_bits) && f0.value != 0) {
        std::size_t q = seg.run_end(p + (c == ' ' ? 1 : 0), [&](std::size_t i) { return seg.other(i); });
        // Line ends directly after the symbols belong to the same piece: " ?!" followed by two
        // line feeds gives 5.
        q = seg.run_end(q, [&](std::size_t i) { return seg.line_end(i); });
        return q - p;
    }
    return whitespace_piece(seg, p, true);
}

// "'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)"
std::size_t space_prefix_step(const Segment& seg, std::size_t p) {
    // Tried first because the contractions lead the alternation. Case counts here: "'S" falls
    // through and splits into "'" and "S". As a whole example, "it's 42" gives 2, 2 and 3.
    if (const std::size_t n = contraction_at(seg, p, true)) return n;
    const uint32_t c = seg.cpt(p);
    const unicode_cpt_flags f = c == ' ' ? seg.flags(p + 1) : seg.flags(p);
    const std::size_t from = p + (c == ' ' ? 1 : 0);
    if (f.is_letter()) return seg.run_end(from, [&](std::size_t i) { return seg.letter(i); }) - p;
    if (f.is_number()) return seg.run_end(from, [&](std::size_t i) { return seg.number(i); }) - p;
    if (f.value != 0 && !(f.value & word_bits)) return seg.run_end(from, [&](std::size_t i) { return seg.other(i); }) - p;
    return whitespace_piece(seg, p, false);
}

// Contractions in any case, "[^\r\n\p{L}\p{N}]?\p{L}+", "\p{N}{1,L}", then the other and
// white-space rules.
template <std::size_t DigitLimit>
std::size_t word_step(const Segment& seg, std::size_t p) {
    if (const std::size_t n = contraction_at(seg, p, false)) return n;
    const unicode_cpt_flags f0 = seg.flags(p);
    // One leading code point that is not a letter, number or line end joins the word after it, so
    // "(abc" is one piece of 4. The rule must precede the symbol rule, which would otherwise take
    // the "(" away.
    if (!seg.line_end(p) && !f0.is_number() && (f0.is_letter() || seg.letter(p + 1))) {
        return seg.run_end(p + 1, [&](std::size_t i) { return seg.letter(i); }) - p;
    }
    // Digits are grouped from the left: with a limit of 3, "12345" gives 3 and then 2; with a
    // limit of 1 each digit stands alone.
    if (f0.is_number()) {
        std::size_t q = p;
        while (q < seg.end && q - p < DigitLimit && seg.number(q)) ++q;
        return q - p;
    }
    return other_or_whitespace_piece(seg, p);
}

// Han runs on their own; other letters as words with an optional trailing contraction.
std::size_t han_step(const Segment& seg, std::size_t p) {
    auto han = [&](std::size_t i) { return unicode_cpt_is_han(seg.cpt(i)); };
    auto non_han_letter = [&](std::size_t i) { return seg.letter(i) && !han(i); };
    // Must come before the letter rule. A Han code point flagged as a letter would yield an empty
    // non-Han run there, and a length of 0 would stall split_pieces.
    if (han(p)) return seg.run_end(p, han) - p;
    const unicode_cpt_flags f0 = seg.flags(p);
    // A symbol in front of a Han run does not lead a word, because the next code point has to be a
    // non-Han letter.
    const bool leads_word = !seg.line_end(p) && !f0.is_letter() && !f0.is_number() && non_han_letter(p + 1);
    if (f0.is_letter() || leads_word) {
        std::size_t q = seg.run_end(f0.is_letter() ? p : p + 1, non_han_letter);
        // The suffix stays with its word, so "don't" is one piece of 5, where word_step gives 3
        // and 2. At the segment end contraction_at reads no character and adds 0.
        q += contraction_at(seg, q, false);
        return q - p;
    }
    if (f0.is_number()) {
        std::size_t q = p;
        while (q < seg.end && q - p < 3 && seg.number(q)) ++q;
        return q - p;
    }
    return other_or_whitespace_piece(seg, p);
}

}  // namespace

std::vector<std::size_t> unicode_regex_split_custom(const std::vector<uint32_t>& cpts, const std::string& regex_expr,
                                                    const std::vector<std::size_t>& offsets) {
    if (regex_expr == space_prefix_split_expr) {
        return split_pieces(cpts, offsets, [](const Segment& seg, std::size_t p) { return space_prefix_step(seg, p); });
    }
    // Both spellings share one step, since word_step folds case when it looks for contractions.
    if (regex_expr == word_split_digits3_icase_expr || regex_expr == word_split_digits3_expr) {
        return split_pieces(cpts, offsets, [](const Segment& seg, std::size_t p) { return word_step<3>(seg, p); });
    }
    if (regex_expr == word_split_digits1_expr) {
        return split_pieces(cpts, offsets, [](const Segment& seg, std::size_t p) { return word_step<1>(seg, p); });
    }
    // This text selects the whole rule set of han_step, including words, digits, symbols and white
    // space, not just the Han runs it spells out.
    if (regex_expr == han_split_expr) {
        return split_pieces(cpts, offsets, [](const Segment& seg, std::size_t p) { return han_step(seg, p); });
    }
    if (regex_expr == thousands_digits_expr || regex_expr == thousands_lookahead_expr) {
        return unicode_regex_split_custom_afmoe(cpts, offsets);
    }
    if (regex_expr == newline_split_expr) {
        return unicode_regex_split_custom_newlines(cpts, offsets);
    }
    return {};
}

std::vector<std::size_t> unicode_regex_split_custom_afmoe(const std::vector<uint32_t>& cpts,
                                                          const std::vector<std::size_t>& offsets) {
    return for_each_segment(cpts, offsets, [](const Segment& seg, std::size_t start, std::vector<std::size_t>& out) {
        // cut is the end of the last piece emitted, while p scans ahead; text without numbers is
        // held back until the next group or the segment end.
        std::size_t cut = start;
        std::size_t p = start;
        while (p < seg.end) {
            if (!seg.number(p)) {
                ++p;
                continue;
            }
            const std::size_t run_end = seg.run_end(p, [&](std::size_t i) { return seg.number(i); });
            const std::size_t head = (run_end - p) % 3;
            // The short group goes first so that the rest are full threes. For "ab12345" the run
            // has 5 digits and head is 2, giving 4 ("ab12") and 3 ("345"); with head 0 the first
            // group is already three long.
            for (std::size_t next = p + (head ? head : 3); next <= run_end; next += 3) {
                out.push_back(next - cut);
                cut = next;
            }
            p = run_end;
        }
        if (cut < seg.end) out.push_back(seg.end - cut);
    });
}

std::vector<std::size_t> unicode_regex_split_custom_newlines(const std::vector<uint32_t>& cpts,
                                                             const std::vector<std::size_t>& offsets) {
    return split_pieces(cpts, offsets, [](const Segment& seg, std::size_t p) {
        // The first code point decides the kind of the run. A carriage return counts as ordinary
        // text, so "a", two line feeds and "b" give 1, 2, 1.
        const bool newline = seg.cpt(p) == '\n';
        return seg.run_end(p + 1, [&](std::size_t i) { return (seg.cpt(i) == '\n') == newline; }) - p;
    });
}
