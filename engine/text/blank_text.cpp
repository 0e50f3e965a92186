/*
 * Decodes the text one code point at a time and stops at the first that is malformed or absent
 * from a table that must stay sorted.
 */
#include "engine/text/blank_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/text/utf8_code_point.h"

namespace engine::text {
namespace {

// The White_Space property, unchanged since Unicode 6.3.
constexpr std::array<uint32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

}  // namespace

bool is_blank_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8CodePoint d = decode_utf8_code_point(text, i);
        // An invalid result carries the raw byte in cp, so without the valid test a stray 0x85 or
        // 0xA0 would match the table.
        if (!d.valid || !std::binary_search(kWhiteSpace.begin(), kWhiteSpace.end(), d.cp)) return false;
        i += d.length;
    }
    return true;
}

}  // namespace engine::text
