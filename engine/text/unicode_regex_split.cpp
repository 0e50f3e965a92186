/*
 * Splits text by applying the expressions in order, each refining the pieces left by the one
 * before. The offsets passed along are piece lengths in code points, not positions, and begin as
 * one piece covering the whole text. The final lengths are walked to rebuild each piece as UTF-8
 * or, with byte_encode, as byte symbols.
 */
#include "engine/text/unicode_regex_split.h"

#include <cstdint>

#include "engine/text/regex_split_custom.h"
#include "engine/text/regex_split_engine.h"
#include "engine/text/unicode.h"

std::vector<std::string> unicode_regex_split(const std::string& text, const std::vector<std::string>& regex_exprs,
                                             bool byte_encode) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    std::vector<std::size_t> offsets = {cpts.size()};
    engine::text::RegexEngineText engine_text(cpts);
    for (const std::string& regex_expr : regex_exprs) {
        // An empty result from the custom splitter hands the expression to the general engine,
        // with the offsets still unchanged.
        std::vector<std::size_t> custom = unicode_regex_split_custom(cpts, regex_expr, offsets);
        offsets = custom.empty() ? engine::text::unicode_regex_split_engine(engine_text, regex_expr, offsets)
                                 : std::move(custom);
    }

    std::vector<std::string> pieces;
    pieces.reserve(offsets.size());
    std::string utf8;
    std::size_t start = 0;
    for (std::size_t length : offsets) {
        std::string& piece = pieces.emplace_back();
        if (byte_encode) {
            utf8.clear();
            for (std::size_t i = start; i < start + length; ++i) unicode_append_cpt_utf8(utf8, cpts[i]);
            piece.reserve(utf8.size() * 2);
            unicode_append_byte_symbols(piece, utf8);
        } else {
            for (std::size_t i = start; i < start + length; ++i) unicode_append_cpt_utf8(piece, cpts[i]);
        }
        // Lengths 2 and 3 thus cover code points 0 to 1 and 2 to 4.
        start += length;
    }
    return pieces;
}
