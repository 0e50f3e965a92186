/*
 * Cuts text into chunks whose size is counted in code points, and reads the options for size and
 * mode. split_text_chunks checks the budget, trims the text and passes it to the splitter of the
 * chosen mode. Each splitter decodes the text into spans that pair a code point with its byte
 * range, so lengths are differences of span indices while chunks are copied from the original
 * bytes. The word-budget and tag-aware modes first group spans into larger items and then pack
 * those; the Japanese mode works on spans directly and also cuts the oversized pieces of the
 * end-of-line mode. No state is kept between calls.
 */
#include "engine/text/text_chunking.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "engine/io/ascii_whitespace.h"
#include "engine/options/invalid_request_error.h"
#include "engine/options/option_lookup.h"

namespace engine::text {
namespace {

// One code point of the text. cp is the decoded value, or not_a_class_member when the bytes are
// an overlong form: the character classes below compare exact bytes, so an overlong "." is no
// full stop.
struct Span {
    // Byte offsets into the decoded text, end exclusive. A span's index in its vector equals the
    // number of code points before it.
    std::size_t begin;
    std::size_t end;
    uint32_t cp;
};

// Lies above anything a four-byte sequence can carry, so it equals no member of a class and no tag
// character.
constexpr uint32_t not_a_class_member = 0xFFFFFFFFu;

// The fewest bytes that can encode cp; walk_utf8 compares this with the bytes actually read to
// recognise overlong forms.
std::size_t canonical_utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Walks the text code point by code point, calling on_span(begin, end, cp) for each.
template <typename OnSpan>
void walk_utf8(std::string_view text, std::string_view context, OnSpan&& on_span) {
    // Unsigned bytes keep the lead-byte comparisons and the shifts below free of sign extension.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const uint8_t lead = s[i];
        std::size_t length;
        uint32_t cp;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07u;
        } else {
            throw runtime::InvalidRequestError(std::string(context) + " contains invalid UTF-8");
        }
        // Checked before any continuation byte is read, so the loop below stays inside the text.
        // As i < size, the subtraction cannot wrap.
        if (length > size - i) {
            throw runtime::InvalidRequestError(std::string(context) + " contains truncated UTF-8");
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                throw runtime::InvalidRequestError(std::string(context) + " contains invalid UTF-8 continuation byte");
            }
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        // The bytes C0 AE decode to 0x2E, a full stop, but take two bytes where one is enough, so
        // they are reported as not_a_class_member. Their byte range is still passed on, and the
        // text keeps them.
        on_span(i, i + length, canonical_utf8_length(cp) == length ? cp : not_a_class_member);
        i += length;
    }
}

std::vector<Span> split_utf8_spans(std::string_view text, std::string_view context) {
    std::vector<Span> spans;
    // Counting first walks the text an extra time, but gives the exact capacity; malformed text
    // already throws here, before any span is stored.
    spans.reserve(utf8_codepoint_count(text, context));
    walk_utf8(text, context, [&](std::size_t begin, std::size_t end, uint32_t cp) { spans.push_back({begin, end, cp}); });
    return spans;
}

bool contains(std::initializer_list<uint32_t> set, uint32_t cp) {
    return std::find(set.begin(), set.end(), cp) != set.end();
}

// The range test must come before the cast: U+0120 narrowed to a char would become 0x20 and pass
// for a space.
bool is_whitespace(const Span& s) { return s.cp < 0x80 && io::is_ascii_whitespace(static_cast<char>(s.cp)); }
// Blanks that may stand between a sentence end and the line break it closes.
bool is_inline_blank(const Span& s) { return contains({' ', '\t', '\v', '\f'}, s.cp); }
bool is_line_break(const Span& s) { return s.cp == '\n' || s.cp == '\r'; }
bool is_sentence_end(const Span& s) { return contains({'!', '.', '?', 0x3002, 0xFF01, 0xFF1F}, s.cp); }
bool is_clause_break(const Span& s) { return contains({',', ':', ';', 0xFF0C, 0x3001, 0xFF1B, 0xFF1A}, s.cp); }
// The non-ASCII members of the two classes above. In word-budget mode each of these marks is a
// segment by itself, while an ASCII '.' or ',' stays attached to its word.
bool is_cjk_punctuation(const Span& s) {
    return contains({0x3002, 0xFF01, 0xFF1F, 0xFF0C, 0x3001, 0xFF1B, 0xFF1A}, s.cp);
}
// Hiragana and Katakana, two ranges of ideographs, and Hangul syllables. An overlong word may be
// cut between two neighbours of this class.
bool is_cjk_letter(const Span& s) {
    const uint32_t c = s.cp;
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7A3);
}

// Tag openers and their closers, by position.
constexpr std::array<uint32_t, 3> tag_openers = {'(', '<', '['};
constexpr std::array<uint32_t, 3> tag_closers = {')', '>', ']'};

// The index names the same kind in tag_openers, tag_closers and the next_closer tables of
// split_units; -1 means no opener.
int tag_kind(const Span& s) {
    for (int k = 0; k < 3; ++k) {
        if (s.cp == tag_openers[k]) return k;
    }
    return -1;
}
bool is_tag_opener(const Span& s) { return tag_kind(s) >= 0; }

// A firm closer always belongs to the sentence it follows; an ambiguous one may open the next.
bool is_firm_sentence_closer(const Span& s) { return contains({0x201D, 0x300D, 0x300F, 0xFF09, 0x00BB, ')'}, s.cp); }
bool is_sentence_closer(const Span& s) { return is_firm_sentence_closer(s) || contains({0x2019, '"', '\''}, s.cp); }

std::string trimmed(std::string_view text) { return io::trim_ascii_whitespace(std::string(text)); }

void append_trimmed(std::vector<std::string>& out, std::string_view text) {
    std::string chunk = trimmed(text);
    if (!chunk.empty()) out.push_back(std::move(chunk));
}

// Both spans are included, so a caller holding an exclusive end index passes the span before it.
std::string_view bytes_between(std::string_view text, const Span& first, const Span& last) {
    return text.substr(first.begin, last.end - first.begin);
}

// The cast requires a budget that is not negative. split_text_chunks refuses values below 1, and
// the tag-aware mode clamps its reduced budget to 1.
bool fits(std::size_t length, int64_t budget) { return length <= static_cast<uint64_t>(budget); }

// For every index j, the largest index i <= j whose item satisfies the test, or -1.
template <typename Items, typename Test>
std::vector<int64_t> last_at_or_before(const Items& items, Test&& test) {
    // With six items of which 1 and 4 pass the test, the result is -1, 1, 1, 1, 4, 4. A splitter
    // can then find the last sentence end inside a window with one lookup instead of scanning
    // back.
    std::vector<int64_t> last(items.size());
    int64_t seen = -1;
    for (std::size_t j = 0; j < items.size(); ++j) {
        if (test(items[j])) seen = static_cast<int64_t>(j);
        last[j] = seen;
    }
    return last;
}

// Word-budget mode ------------------------------------------------------------------------------

struct Segment {
    std::size_t first;  // span indices
    std::size_t end;
    bool ends_sentence;
    bool ends_clause;
};

// Adds the segment, split between CJK letters into near-equal pieces when it exceeds the budget.
void add_segment(std::vector<Segment>& segments, const std::vector<Span>& spans, std::size_t first, std::size_t end,
                 int64_t budget) {
    // Only the last span decides, so a word whose full stop is followed by a quotation mark does
    // not end a sentence in this mode.
    const bool ends_sentence = is_sentence_end(spans[end - 1]);
    const bool ends_clause = is_clause_break(spans[end - 1]);
    const std::size_t length = end - first;
    std::vector<std::size_t> candidates;
    // A candidate k means a cut just before span k. An overlong word without neighbouring CJK
    // letters has no candidates and stays whole.
    if (!fits(length, budget) && length >= 2) {
        for (std::size_t k = first + 1; k < end; ++k) {
            if (is_cjk_letter(spans[k - 1]) && is_cjk_letter(spans[k])) candidates.push_back(k);
        }
    }
    std::size_t previous = first;
    if (!candidates.empty()) {
        // Rounded up: 10 spans with a budget of 4 give (10 + 3) / 4 = 3 pieces.
        const uint64_t pieces = (length + static_cast<uint64_t>(budget) - 1) / static_cast<uint64_t>(budget);
        for (uint64_t p = 1; p < pieces; ++p) {
            // The ideal cuts lie at equal fractions: for 10 spans in 3 pieces, at 3 and 6, which
            // gives lengths 3, 3 and 4 when every position is a candidate. The product is formed
            // in 128 bits so that it cannot overflow.
            const std::size_t target =
                first + static_cast<std::size_t>(static_cast<unsigned __int128>(p) * length / pieces);
            // Looks at the nearest candidate on either side of the target. Either one must lie
            // beyond the previous cut, or a piece would be empty; on equal distance the later one
            // wins.
            const auto upper_it = std::lower_bound(candidates.begin(), candidates.end(), target);
            const bool has_upper = upper_it != candidates.end() && *upper_it > previous;
            const bool has_lower = upper_it != candidates.begin() && *(upper_it - 1) > previous;
            std::size_t cut;
            if (has_upper && has_lower) {
                const std::size_t upper = *upper_it;
                const std::size_t lower = *(upper_it - 1);
                cut = target - lower < upper - target ? lower : upper;
            } else if (has_upper) {
                cut = *upper_it;
            } else if (has_lower) {
                cut = *(upper_it - 1);
            } else {
                // With no usable candidate this cut is dropped, and its spans go to the following
                // piece.
                continue;
            }
            // Pieces before the last end in the middle of a word, so they carry neither flag.
            segments.push_back({previous, cut, false, false});
            previous = cut;
        }
    }
    segments.push_back({previous, end, ends_sentence, ends_clause});
}

std::vector<std::string> split_text_chunks_default(const std::string& text, int64_t budget) {
    const std::vector<Span> spans = split_utf8_spans(text, "text chunk");
    if (fits(spans.size(), budget)) return {text};

    std::vector<Segment> segments;
    for (std::size_t i = 0; i < spans.size();) {
        if (is_whitespace(spans[i])) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // "ab。cd" gives three segments: "ab", "。" and "cd". Whitespace belongs to no segment.
        if (!is_cjk_punctuation(spans[i])) {
            while (end < spans.size() && !is_whitespace(spans[end]) && !is_cjk_punctuation(spans[end])) ++end;
        }
        add_segment(segments, spans, i, end, budget);
        i = end;
    }

    const auto last_sentence = last_at_or_before(segments, [](const Segment& s) { return s.ends_sentence; });
    const auto last_clause = last_at_or_before(segments, [](const Segment& s) { return s.ends_clause; });
    std::vector<std::string> chunks;
    const std::size_t n = segments.size();
    std::size_t reach = 0;  // the window's end only moves forward as its start does
    for (std::size_t i = 0; i < n;) {
        // A segment that exceeds the budget by itself leaves reach at its own index, so the next
        // start lies one past reach and has to pull it along.
        reach = std::max(reach, i);
        while (reach < n && fits(segments[reach].end - segments[i].first, budget)) ++reach;
        // An oversized first segment is taken alone; without this the loop would not advance.
        const std::size_t e = reach == i ? i + 1 : reach;
        std::size_t cut = e;
        // A window that reaches the last segment is taken as it is. Otherwise the cut moves back
        // to a sentence end, or failing that to a clause break. With a budget of 18, "One two.
        // Three four" first fits three words, then falls back to "One two." and leaves "Three
        // four".
        if (e < n && e > i + 1) {
            // The window's first segment is never the last of an improved cut.
            const auto floor = static_cast<int64_t>(i + 1);
            if (last_sentence[e - 1] >= floor) {
                cut = static_cast<std::size_t>(last_sentence[e - 1]) + 1;
            } else if (last_clause[e - 1] >= floor) {
                cut = static_cast<std::size_t>(last_clause[e - 1]) + 1;
            }
        }
        // Copies one byte range, so the whitespace between the words is kept as written; it also
        // counted towards the budget.
        append_trimmed(chunks, bytes_between(text, spans[segments[i].first], spans[segments[cut - 1].end - 1]));
        i = cut;
    }
    return chunks;
}

// Japanese mode ---------------------------------------------------------------------------------

std::vector<std::string> split_text_chunks_japanese(std::string_view text, int64_t budget) {
    const std::string body = trimmed(text);
    if (body.empty()) return {};
    const std::vector<Span> spans = split_utf8_spans(body, "Japanese text chunk");
    const std::size_t count = spans.size();
    if (fits(count, budget)) return {body};

    const auto last_sentence = last_at_or_before(spans, is_sentence_end);
    const auto last_clause = last_at_or_before(spans, is_clause_break);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < count;) {
        // Leading blanks are skipped before the window is measured, so they use up none of the
        // budget.
        std::size_t f = i;
        while (f < count && is_whitespace(spans[f])) ++f;
        if (f == count) break;
        std::size_t cut = count;
        // Comparing the remaining length first also ensures that f + budget stays within the
        // spans.
        if (count - f > static_cast<uint64_t>(budget)) {
            const std::size_t j = f + static_cast<std::size_t>(budget);
            // A mark at f itself does not count, or the chunk would consist of that mark alone.
            const auto floor = static_cast<int64_t>(f + 1);
            // A sentence end wins even when a clause break stands later in the window. For
            // "あい。うえお" and a budget of 5, the window holds five spans, the mark is at index 2, and
            // the cut at 3 gives "あい。" and "うえお".
            if (last_sentence[j - 1] >= floor) {
                cut = static_cast<std::size_t>(last_sentence[j - 1]) + 1;
            } else if (last_clause[j - 1] >= floor) {
                cut = static_cast<std::size_t>(last_clause[j - 1]) + 1;
            } else {
                // Without punctuation the window is cut at the full budget, even inside a word.
                cut = j;
            }
        }
        append_trimmed(chunks, bytes_between(body, spans[f], spans[cut - 1]));
        i = cut;
    }
    return chunks;
}

// End-of-line mode ------------------------------------------------------------------------------

void append_endline_chunk(const std::string& piece, int64_t budget, std::vector<std::string>& out) {
    // A piece within the budget is kept whole with its inner line breaks; a longer one goes
    // through the Japanese windows, which cut at punctuation where they can.
    if (piece.empty()) return;
    if (fits(utf8_codepoint_count(piece, "endline text chunk"), budget)) {
        out.push_back(piece);
        return;
    }
    for (std::string& chunk : split_text_chunks_japanese(piece, budget)) out.push_back(std::move(chunk));
}

std::vector<std::string> split_text_chunks_endline(const std::string& text, int64_t budget) {
    const std::vector<Span> spans = split_utf8_spans(text, "endline text chunk");
    std::vector<std::string> chunks;
    std::size_t l = 0;
    for (std::size_t m = 0; m < spans.size(); ++m) {
        if (!is_sentence_end(spans[m])) continue;
        std::size_t k = m + 1;
        while (k < spans.size() && is_inline_blank(spans[k])) ++k;
        // A sentence end counts only if nothing but blanks separates it from a line break or the
        // end of the text. "Hi.\nab\ncd." gives "Hi." and "ab\ncd.", since the break after "ab"
        // closes no sentence.
        if (k < spans.size() && !is_line_break(spans[k])) continue;
        append_endline_chunk(trimmed(bytes_between(text, spans[l], spans[m])), budget, chunks);
        l = m + 1;
    }
    // What follows the last cut has no sentence end at a line end, and forms the final piece.
    if (l < spans.size()) {
        append_endline_chunk(trimmed(std::string_view(text).substr(spans[l].begin)), budget, chunks);
    }
    return chunks;
}

// Tag-aware mode --------------------------------------------------------------------------------

struct TextUnit {
    std::size_t first;  // span indices
    std::size_t end;
    // False for a tag with its closer, even when the text inside holds a full stop.
    bool ends_sentence;
};

// Whether a word or unclosed-opener unit ends a sentence: its last span, looking past trailing
// sentence closers, though never past its first span.
bool unit_ends_sentence(const std::vector<Span>& spans, std::size_t first, std::size_t end) {
    // For the unit "Go.)" the walk steps back over ')' and finds the full stop.
    std::size_t k = end - 1;
    while (k > first && is_sentence_closer(spans[k])) --k;
    return is_sentence_end(spans[k]);
}

std::vector<TextUnit> split_units(const std::vector<Span>& spans) {
    const std::size_t n = spans.size();
    // For each kind of tag, the index of its first closer at or after each span (n when none).
    std::array<std::vector<std::size_t>, 3> next_closer;
    // Filled from the back, so each lookup is one step. The extra slot n keeps the lookup at first
    // + 1 valid when an opener is the last span.
    for (int kind = 0; kind < 3; ++kind) {
        next_closer[kind].assign(n + 1, n);
        for (std::size_t i = n; i-- > 0;) {
            next_closer[kind][i] = spans[i].cp == tag_closers[kind] ? i : next_closer[kind][i + 1];
        }
    }

    std::vector<TextUnit> units;
    for (std::size_t i = 0; i < n;) {
        if (is_whitespace(spans[i])) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        const int kind = tag_kind(spans[first]);
        // The first closer of the same kind ends the tag and nesting is not followed: "(a (b) c)"
        // yields the unit "(a (b)". Blanks inside a tag do not split it.
        if (kind >= 0 && next_closer[kind][first + 1] < n) {
            const std::size_t closer = next_closer[kind][first + 1];
            units.push_back({first, closer + 1, false});
            i = closer + 1;
            continue;
        }
        std::size_t end = first + 1;
        if (kind >= 0) {  // an opener without its closer runs to the next blank or opener
            while (end < n && !is_whitespace(spans[end]) && !is_tag_opener(spans[end])) ++end;
        } else {
            // Stops right after a sentence end even without a blank, so "a.b" becomes "a." and
            // "b".
            while (end < n && !is_whitespace(spans[end]) && !is_tag_opener(spans[end]) &&
                   !is_sentence_end(spans[end - 1])) {
                ++end;
            }
            if (is_sentence_end(spans[end - 1])) {
                // Closers after a sentence end stay with it, except an ambiguous one that runs
                // straight into further text: that one opens the next unit.
                std::size_t committed = end;
                std::size_t k = end;
                // In 'Go." Then' the quote is followed by a blank and stays with "Go.", while in
                // 'Go."Then' it opens the next unit. In 'Go.)"x' the firm ')' is committed and
                // only the quote moves on.
                while (k < n && is_sentence_closer(spans[k])) {
                    if (is_firm_sentence_closer(spans[k])) committed = k + 1;
                    ++k;
                }
                end = (k == n || is_whitespace(spans[k]) || is_tag_opener(spans[k])) ? k : committed;
            }
        }
        units.push_back({first, end, unit_ends_sentence(spans, first, end)});
        i = end;
    }
    return units;
}

std::vector<std::string> split_tag_aware_body(const std::string& body, int64_t budget) {
    const std::vector<Span> spans = split_utf8_spans(body, "tag-aware text chunk");
    if (fits(spans.size(), budget)) return {body};

    const std::vector<TextUnit> units = split_units(spans);
    // Sentences: [first unit, last unit] ranges, each ending with a unit that ends a sentence.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t u = 0, start = 0; u < units.size(); ++u) {
        // The last unit closes its group even without a sentence end, so trailing text is not
        // lost.
        if (units[u].ends_sentence || u + 1 == units.size()) {
            groups.emplace_back(start, u);
            start = u + 1;
        }
    }
    // Measured from the start of unit a to the end of unit b, blanks between the units included.
    const auto run_fits = [&](std::size_t a, std::size_t b) { return fits(units[b].end - units[a].first, budget); };
    const auto join_units = [&](std::vector<std::string>& out, std::size_t a, std::size_t b) {
        append_trimmed(out, bytes_between(body, spans[units[a].first], spans[units[b].end - 1]));
    };

    std::vector<std::string> chunks;
    for (std::size_t g = 0; g < groups.size();) {
        const auto [first, last] = groups[g];
        if (!run_fits(first, last)) {
            // An oversized sentence is cut greedily by units and never joined with its neighbours.
            for (std::size_t c = first; c <= last;) {
                // d starts at c, so a single unit longer than the budget is emitted whole and the
                // loop still advances.
                std::size_t d = c;
                while (d + 1 <= last && run_fits(c, d + 1)) ++d;
                join_units(chunks, c, d);
                c = d + 1;
            }
            ++g;
            continue;
        }
        // Following sentences join as long as the whole run from the first one fits; a sentence is
        // never divided here.
        std::size_t h = g;
        while (h + 1 < groups.size() && run_fits(first, groups[h + 1].second)) ++h;
        join_units(chunks, first, groups[h].second);
        g = h + 1;
    }
    return chunks;
}

std::vector<std::string> split_text_chunks_tag_aware(const std::string& text, int64_t budget) {
    // Reading the first character needs a non-empty text, which split_text_chunks ensures by
    // returning early for a blank one.
    if (text.front() == '(') {
        // A byte search is enough: ')' is ASCII and cannot match inside a multi-byte sequence.
        const std::size_t p = text.find(')');
        if (p != std::string::npos && p + 1 < text.size()) {
            const std::string tag = trimmed(std::string_view(text).substr(0, p + 1));
            const std::string body = trimmed(std::string_view(text).substr(p + 1));
            if (!tag.empty() && !body.empty()) {
                const auto tag_length = static_cast<int64_t>(utf8_codepoint_count(tag, "tag-aware leading text chunk tag"));
                // Leaves room for the tag and the joining space: a budget of 20 and the tag
                // "(calm)" leave 20 - 6 - 1 = 13 for the body. A tag that uses up the budget
                // leaves 1, the smallest budget the splitter can take.
                const int64_t body_budget = std::max<int64_t>(budget - tag_length - 1, 1);
                std::vector<std::string> chunks = split_tag_aware_body(body, body_budget);
                for (std::string& chunk : chunks) chunk = tag + " " + chunk;
                return chunks;
            }
        }
    }
    return split_tag_aware_body(text, budget);
}

// Request options follow the engine's one lookup rule: aliases, empty as absent, conflicts refused.
using runtime::find_option_match;
using runtime::OptionMap;

}  // namespace

std::string_view text_chunk_mode_name(TextChunkMode mode) {
    static constexpr std::array<std::string_view, 4> names = {"default", "tag_aware", "japanese", "endline"};
    // The range test on the integer value keeps a mode cast from an arbitrary number from indexing
    // outside the names.
    const auto index = static_cast<int32_t>(mode);
    return index >= 0 && index < static_cast<int32_t>(names.size()) ? names[index] : "unknown";
}

std::size_t utf8_codepoint_count(std::string_view text, std::string_view context) {
    std::size_t count = 0;
    walk_utf8(text, context, [&](std::size_t, std::size_t, uint32_t) { ++count; });
    return count;
}

std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget, TextChunkMode mode) {
    // Checked before the text is looked at, so a bad budget is reported even for an empty text.
    if (budget < 1) throw std::runtime_error("text chunk budget must be positive");
    const std::string body = trimmed(text);
    if (body.empty()) return {};
    switch (mode) {
        case TextChunkMode::endline:
            return split_text_chunks_endline(body, budget);
        case TextChunkMode::japanese:
            return split_text_chunks_japanese(body, budget);
        case TextChunkMode::tag_aware:
            return split_text_chunks_tag_aware(body, budget);
        default:
            return split_text_chunks_default(body, budget);
    }
}

std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget) {
    return split_text_chunks(text, budget, TextChunkMode::default_mode);
}

std::optional<int64_t> parse_text_chunk_size_override(const OptionMap& options) {
    const auto match = find_option_match(options, {"text_chunk_size", "chunk_size"});
    if (!match) return std::nullopt;
    const auto& [key, value] = *match;
    int64_t size = 0;
    std::size_t used = 0;
    try {
        // std::stoll skips leading whitespace and accepts a sign, so "+12" is read as 12; it
        // throws invalid_argument when no number starts the value.
        size = std::stoll(value, &used, 10);
    } catch (const std::invalid_argument&) {
        throw runtime::InvalidRequestError(key + " must be an integer");
    } catch (const std::out_of_range&) {
        throw runtime::InvalidRequestError(key + " is out of range");
    }
    // std::stoll stops at the first character it cannot use. For "12abc" it returns 12 with used
    // at 2, and the length comparison turns that into an error.
    if (used != value.size()) throw runtime::InvalidRequestError(key + " must be an integer");
    if (size <= 0) throw runtime::InvalidRequestError(key + " must be positive");
    return size;
}

std::optional<TextChunkMode> parse_text_chunk_mode_override(const OptionMap& options) {
    const auto match = find_option_match(options, {"text_chunk_mode", "chunk_mode"});
    if (!match) return std::nullopt;
    static constexpr std::pair<std::string_view, TextChunkMode> values[] = {
        {"default", TextChunkMode::default_mode}, {"word_budget", TextChunkMode::default_mode},
        {"tag_aware", TextChunkMode::tag_aware},  {"tag-aware", TextChunkMode::tag_aware},
        {"tagaware", TextChunkMode::tag_aware},   {"japanese", TextChunkMode::japanese},
        {"ja", TextChunkMode::japanese},          {"endline", TextChunkMode::endline},
    };
    // Names are compared byte for byte, so "Japanese" with a capital matches nothing and ends in
    // the error below.
    for (const auto& [name, mode] : values) {
        if (match->second == name) return mode;
    }
    throw runtime::InvalidRequestError(match->first +
                                       " must be one of default (or alias: word_budget), tag_aware, japanese, endline");
}

}  // namespace engine::text
