/*
 * Converts between UTF-8, code points and byte symbols, and looks up the properties of code
 * points. One encoder, encode_utf8, serves all the writers, and decode_utf8 serves both readers,
 * which differ in how they treat bad input: unicode_cpt_from_utf8 throws, while
 * unicode_cpts_from_utf8 substitutes U+FFFD and goes on. The byte symbol arrays are computed at
 * compile time; the flags array and the two maps are built on first use and then shared read-only.
 * The range and case lookups are binary searches and need their tables sorted by first and from.
 */
#include "engine/tokenizers/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "engine/tokenizers/unicode_data.h"
#include "engine/tokenizers/utf8_decode.h"

namespace {

constexpr uint32_t max_codepoint = 0x10FFFF;
// One entry for each code point from 0 to U+10FFFF, 1114112 in all, so any valid code point can be
// used as an index.
constexpr std::size_t flags_array_size = max_codepoint + 1;

// The bytes that are printable in Latin-1 stand for themselves; the 68 others, in increasing
// order, take U+0100 onwards so that every byte has a visible, unambiguous symbol.
constexpr std::array<uint32_t, 256> make_byte_symbol_cpts() {
    std::array<uint32_t, 256> cpts{};
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
        // Left out are 0x00-0x20, 0x7F-0xA0 and 0xAD, that is 33 + 34 + 1 bytes. The space 0x20 is
        // the 33rd of them and gets U+0120; a line feed gets U+010A.
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        cpts[b] = printable ? b : next++;
    }
    return cpts;
}

constexpr std::array<uint32_t, 256> byte_symbol_cpts = make_byte_symbol_cpts();

// The UTF-8 of every byte symbol, for appending without a hash lookup per byte.
struct ByteSymbolText {
    std::array<char, 2> bytes;
    // Number of bytes in use, 1 or 2; for a one-byte symbol the second byte is a zero filler and
    // not part of the text.
    uint8_t size;
};

constexpr std::array<ByteSymbolText, 256> make_byte_symbol_texts() {
    std::array<ByteSymbolText, 256> texts{};
    for (std::size_t b = 0; b < 256; ++b) {
        const uint32_t cp = byte_symbol_cpts[b];
        if (cp < 0x80) {
            texts[b] = {{static_cast<char>(cp), 0}, 1};
        } else {  // all symbols lie below U+0800
            // The highest symbol is U+0143, for byte 0xAD, so two bytes are enough. For the space,
            // U+0120 gives 0xC4 0xA0.
            texts[b] = {{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))}, 2};
        }
    }
    return texts;
}

constexpr std::array<ByteSymbolText, 256> byte_symbol_texts = make_byte_symbol_texts();

}  // namespace

std::size_t unicode_len_utf8(char src) {
    static constexpr std::size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    // The high four bits choose the length: 0-7 are ASCII, 8-B are continuation bytes counted as
    // 1, C and D give 2, E gives 3 and F gives 4. The cast matters where char is signed, since a
    // negative value would index before the table. Nothing is validated here.
    return lookup[static_cast<uint8_t>(src) >> 4];
}

uint32_t unicode_cpt_from_utf8(const std::string& utf8, std::size_t& offset) {
    const uint32_t cpt = engine::tokenizers::decode_utf8(utf8.data(), utf8.size(), offset);
    // The decoder reports its two kinds of failure as reserved values, which become two different
    // messages here.
    if (cpt == engine::tokenizers::utf8_invalid_character) {
        throw std::invalid_argument("invalid character");
    }
    if (cpt == engine::tokenizers::utf8_unconvertible) {
        throw std::invalid_argument("failed to convert utf8 to codepoint");
    }
    return cpt;
}

namespace {

// Encodes one code point into out (room for 4 bytes); returns the length.
inline std::size_t encode_utf8(uint32_t cpt, char* out) {
    if (cpt <= 0x7F) {
        out[0] = static_cast<char>(cpt);
        return 1;
    }
    if (cpt <= 0x7FF) {
        out[0] = static_cast<char>(0xC0 | (cpt >> 6));
        out[1] = static_cast<char>(0x80 | (cpt & 0x3F));
        return 2;
    }
    // U+20AC, for example, becomes 0xE2 0x82 0xAC: the top 4 bits, then 6 and 6.
    if (cpt <= 0xFFFF) {
        out[0] = static_cast<char>(0xE0 | (cpt >> 12));
        out[1] = static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cpt & 0x3F));
        return 3;
    }
    if (cpt <= max_codepoint) {
        out[0] = static_cast<char>(0xF0 | (cpt >> 18));
        out[1] = static_cast<char>(0x80 | ((cpt >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cpt & 0x3F));
        return 4;
    }
    // Nothing has been written to out at this point, so a failed call leaves the buffer as it was.
    throw std::invalid_argument("invalid codepoint");
}

// Writes two bytes whatever the symbol's size, so the buffer needs a spare byte even after a final
// one-byte symbol.
inline char* write_symbol(uint8_t byte, char* out) {
    const ByteSymbolText& symbol = byte_symbol_texts[byte];
    out[0] = symbol.bytes[0];
    out[1] = symbol.bytes[1];  // harmless for one-byte symbols: the next write overwrites it
    return out + symbol.size;
}

}  // namespace

void unicode_append_cpt_utf8(std::string& out, uint32_t cpt) {
    char bytes[4];
    // The encoding finishes before append runs, so an invalid code point throws with out
    // unchanged.
    out.append(bytes, encode_utf8(cpt, bytes));
}

// The caller provides the room, up to 4 bytes per code point, and no terminator is added. An
// invalid code point throws after the earlier ones have been written.
std::size_t unicode_write_utf8(const uint32_t* cpts, std::size_t n, char* out) {
    char* p = out;
    for (std::size_t i = 0; i < n; ++i) {
        p += encode_utf8(cpts[i], p);
    }
    return static_cast<std::size_t>(p - out);
}

// Each UTF-8 byte is written as a symbol of up to two bytes, so out needs up to 8 bytes per code
// point. U+00E9 is 0xC3 0xA9 in UTF-8; these bytes stand for U+00C3 and U+00A9, so 4 bytes are
// written.
std::size_t unicode_write_byte_symbols(const uint32_t* cpts, std::size_t n, char* out) {
    char* p = out;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t cpt = cpts[i];
        // The UTF-8 of an ASCII code point is the same single byte, so the encoder can be skipped.
        if (cpt < 0x80) {
            p = write_symbol(static_cast<uint8_t>(cpt), p);
            continue;
        }
        char bytes[4];
        const std::size_t len = encode_utf8(cpt, bytes);
        for (std::size_t k = 0; k < len; ++k) p = write_symbol(static_cast<uint8_t>(bytes[k]), p);
    }
    return static_cast<std::size_t>(p - out);
}

std::string unicode_cpt_to_utf8(uint32_t cpt) {
    std::string out;
    unicode_append_cpt_utf8(out, cpt);
    return out;
}

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string& utf8) {
    // One slot per byte is always enough; the vector is cut to the decoded count at the end.
    std::vector<uint32_t> cpts(utf8.size());
    const char* data = utf8.data();
    const std::size_t size = utf8.size();
    std::size_t offset = 0;
    std::size_t count = 0;
    while (offset < size) {
        const auto byte = static_cast<uint8_t>(data[offset]);
        if (byte < 0x80) {
            cpts[count++] = byte;
            ++offset;
            continue;
        }
        const uint32_t cpt = engine::tokenizers::decode_utf8(data, size, offset);
        // Both failure values lie above every decodable code point, so one comparison catches
        // them. On success decode_utf8 has already advanced offset, which is why just this branch
        // and the ASCII branch increment it.
        if (cpt > engine::tokenizers::utf8_max_decoded) {  // either decoding error: skip one byte
            cpts[count++] = 0xFFFD;
            ++offset;
        } else {
            cpts[count++] = cpt;
        }
    }
    cpts.resize(count);
    return cpts;
}

// Each code point is replaced by exactly one other or kept, so the result has the same length as
// the input and positions in the two correspond.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t>& cpts) {
    std::vector<uint32_t> result(cpts.size());
    const UnicodeRangeNfd* begin = std::begin(unicode_ranges_nfd);
    const UnicodeRangeNfd* end = std::end(unicode_ranges_nfd);
    for (std::size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t cpt = cpts[i];
        // Last row whose first is not above cpt; the leading {0, 0, 0} row guarantees one exists.
        const UnicodeRangeNfd* it =
            std::upper_bound(begin, end, cpt, [](uint32_t c, const UnicodeRangeNfd& r) { return c < r.first; }) - 1;
        // The row found may end before cpt, in a gap between ranges; such a code point is kept
        // unchanged.
        result[i] = (cpt <= it->last) ? it->nfd : cpt;
    }
    return result;
}

const std::vector<unicode_cpt_flags>& unicode_cpt_flags_array() {
    static const std::vector<unicode_cpt_flags> flags = [] {
        std::vector<unicode_cpt_flags> array(flags_array_size, unicode_cpt_flags(unicode_cpt_flags::UNDEFINED));
        // A row reaches up to the first of the next one, so the last row is just an end mark and
        // its own flags are not applied. Writing i + 1 < count also avoids wrapping below zero for
        // an empty table.
        for (std::size_t i = 0; i + 1 < unicode_ranges_flags_count; ++i) {
            const UnicodeRangeFlags& row = unicode_ranges_flags[i];
            const uint32_t next = unicode_ranges_flags[i + 1].first;
            std::fill(array.begin() + row.first, array.begin() + next, unicode_cpt_flags(row.flags));
        }
        // The extra bits are added with |= after the ranges are filled; in the opposite order
        // std::fill would erase them.
        for (uint32_t cpt : unicode_whitespace_cpts) {
            array[cpt].value |= unicode_cpt_flags::WHITESPACE;
        }
        for (const UnicodeCasePair& p : unicode_map_lowercase) {
            // The mark goes on the target of the mapping: what something lowercases to is
            // lowercase. The uppercase and NFD loops work the same way.
            array[p.to].value |= unicode_cpt_flags::LOWERCASE;
        }
        for (const UnicodeCasePair& p : unicode_map_uppercase) {
            array[p.to].value |= unicode_cpt_flags::UPPERCASE;
        }
        for (const UnicodeRangeNfd& r : unicode_ranges_nfd) {
            array[r.nfd].value |= unicode_cpt_flags::NFD;
        }
        return array;
    }();
    return flags;
}

unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt) {
    const std::vector<unicode_cpt_flags>& flags = unicode_cpt_flags_array();
    return cpt < flags.size() ? flags[cpt] : unicode_cpt_flags(unicode_cpt_flags::UNDEFINED);
}

unicode_cpt_flags unicode_cpt_flags_from_utf8(const std::string& utf8) {
    if (utf8.empty()) {
        return unicode_cpt_flags(unicode_cpt_flags::UNDEFINED);
    }
    std::size_t offset = 0;
    // Just the first code point is examined; the rest of the string is ignored. Malformed UTF-8 at
    // the start throws from unicode_cpt_from_utf8.
    return unicode_cpt_flags_from_cpt(unicode_cpt_from_utf8(utf8, offset));
}

const std::unordered_map<uint8_t, std::string>& unicode_byte_to_utf8_map() {
    static const std::unordered_map<uint8_t, std::string> map = [] {
        std::unordered_map<uint8_t, std::string> m;
        for (std::size_t b = 0; b < 256; ++b) {
            m[static_cast<uint8_t>(b)] = unicode_cpt_to_utf8(byte_symbol_cpts[b]);
        }
        return m;
    }();
    return map;
}

const std::unordered_map<std::string, uint8_t>& unicode_utf8_to_byte_map() {
    static const std::unordered_map<std::string, uint8_t> map = [] {
        std::unordered_map<std::string, uint8_t> m;
        for (std::size_t b = 0; b < 256; ++b) {
            // The 256 symbols are all different, so no entry overwrites another and the map is an
            // exact inverse.
            m[unicode_cpt_to_utf8(byte_symbol_cpts[b])] = static_cast<uint8_t>(b);
        }
        return m;
    }();
    return map;
}

std::string unicode_byte_to_utf8(uint8_t byte) {
    // at() cannot miss, because the map holds all 256 byte values.
    return unicode_byte_to_utf8_map().at(byte);
}

uint8_t unicode_utf8_to_byte(const std::string& utf8) {
    const auto& map = unicode_utf8_to_byte_map();
    // The argument has to be exactly one symbol. A plain space is not one, since byte 0x20 is
    // spelled U+0120, so passing " " throws.
    const auto it = map.find(utf8);
    if (it == map.end()) {
        // The text callers match on, whatever the standard library would say.
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

uint32_t unicode_tolower(uint32_t cpt) {
    if (cpt < 0x80) {  // the table's ASCII pairs are exactly A-Z
        return (cpt >= 'A' && cpt <= 'Z') ? cpt + 32 : cpt;
    }
    const UnicodeCasePair* begin = std::begin(unicode_map_lowercase);
    const UnicodeCasePair* end = std::end(unicode_map_lowercase);
    const UnicodeCasePair* it =
        std::lower_bound(begin, end, cpt, [](const UnicodeCasePair& p, uint32_t c) { return p.from < c; });
    // lower_bound gives the first pair not below cpt, which may be the end or a later code point,
    // so both have to be ruled out before its target is used.
    return (it != end && it->from == cpt) ? it->to : cpt;
}

// CJK punctuation such as U+3002 and kana fall outside these ranges. The end-of-segment value
// 0xFFFFFFFF does too, which han_step relies on to stop at a segment end.
bool unicode_cpt_is_han(uint32_t cpt) {
    return (cpt >= 0x4E00 && cpt <= 0x9FFF) || (cpt >= 0x3400 && cpt <= 0x4DBF) ||
           (cpt >= 0x20000 && cpt <= 0x2A6DF) || (cpt >= 0x2A700 && cpt <= 0x2EBEF) ||
           (cpt >= 0xF900 && cpt <= 0xFAFF) || (cpt >= 0x2F800 && cpt <= 0x2FA1F);
}
