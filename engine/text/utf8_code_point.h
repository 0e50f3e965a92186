#pragma once

// Strict decoding of one UTF-8 sequence, for scans that must keep bytes which are no UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::text {

struct Utf8CodePoint {
    uint32_t cp;      // the code point, or the lone byte when !valid
    uint32_t length;  // bytes taken: the sequence, or 1
    bool valid;
};

// The code point of the well-formed sequence that starts at text[i] (i < text.size()); when none
// starts there (a stray continuation byte, a truncated or overlong sequence, an encoded
// surrogate, a value above U+10FFFF), the lead byte alone, not valid.
inline Utf8CodePoint decode_utf8_code_point(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[i + k]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    const std::size_t rest = text.size() - i;
    // The continuation bits, or -1 when the byte is none or missing.
    const auto tail = [&](std::size_t k) -> int32_t {
        return k < rest && (byte(k) & 0xC0) == 0x80 ? byte(k) & 0x3F : -1;
    };
    if (lead >= 0xC2 && lead <= 0xDF) {
        const int32_t c1 = tail(1);
        if (c1 >= 0) return {(uint32_t{lead} & 0x1F) << 6 | static_cast<uint32_t>(c1), 2, true};
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        const int32_t c1 = tail(1);
        const int32_t c2 = tail(2);
        if (c1 >= 0 && c2 >= 0) {
            const uint32_t cp =
                (uint32_t{lead} & 0x0F) << 12 | static_cast<uint32_t>(c1) << 6 | static_cast<uint32_t>(c2);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        const int32_t c1 = tail(1);
        const int32_t c2 = tail(2);
        const int32_t c3 = tail(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            const uint32_t cp = (uint32_t{lead} & 0x07) << 18 | static_cast<uint32_t>(c1) << 12 |
                                static_cast<uint32_t>(c2) << 6 | static_cast<uint32_t>(c3);
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
        }
    }
    return {lead, 1, false};
}

}  // namespace engine::text
