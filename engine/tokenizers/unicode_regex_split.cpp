#include "engine/tokenizers/unicode_regex_split.h"

#include <algorithm>
#include <cstdint>

#include "engine/tokenizers/regex_split_custom.h"
#include "engine/tokenizers/regex_split_engine.h"
#include "engine/tokenizers/unicode.h"

std::vector<std::string> unicode_regex_split(const std::string& text, const std::vector<std::string>& regex_exprs,
                                             bool byte_encode) {
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    std::vector<std::size_t> offsets = {cpts.size()};
    engine::tokenizers::RegexEngineText engine_text(cpts);
    for (const std::string& regex_expr : regex_exprs) {
        std::vector<std::size_t> custom = unicode_regex_split_custom(cpts, regex_expr, offsets);
        offsets = custom.empty() ? engine::tokenizers::unicode_regex_split_engine(engine_text, regex_expr, offsets)
                                 : std::move(custom);
    }

    // Every piece is encoded into one scratch buffer and copied out once.
    const std::size_t longest = offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end());
    std::string scratch(longest * (byte_encode ? 8 : 4), '\0');
    std::vector<std::string> pieces;
    pieces.reserve(offsets.size());
    const uint32_t* next = cpts.data();
    for (std::size_t length : offsets) {
        const std::size_t bytes = byte_encode ? unicode_write_byte_symbols(next, length, scratch.data())
                                              : unicode_write_utf8(next, length, scratch.data());
        pieces.emplace_back(scratch.data(), bytes);
        next += length;
    }
    return pieces;
}
