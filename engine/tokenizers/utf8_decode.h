#pragma once

// Non-throwing UTF-8 decoding of one code point, shared by the throwing decoder and the
// whole-text decoder, which meets invalid bytes often enough that exceptions would dominate.

#include <cstddef>
#include <cstdint>

namespace engine::tokenizers {

// Largest value a four-byte sequence can carry; the decoder accepts it without further checks.
inline constexpr uint32_t utf8_max_decoded = 0x1FFFFF;
// Results above utf8_max_decoded report failures; offset is then left unchanged.
inline constexpr uint32_t utf8_invalid_character = 0xFFFFFFFEu;  // bad lead byte, cut-off or bad continuation
inline constexpr uint32_t utf8_unconvertible = 0xFFFFFFFFu;      // lead byte 0xF8..0xFF

// Decodes the sequence at offset (which must be below size) and advances offset past it.
inline uint32_t decode_utf8(const char* data, std::size_t size, std::size_t& offset) {
    const auto* s = reinterpret_cast<const uint8_t*>(data);
    const std::size_t o = offset;
    const uint8_t b0 = s[o];
    if (b0 < 0x80) {
        offset = o + 1;
        return b0;
    }
    auto cont = [&](std::size_t i) { return (s[i] & 0xC0) == 0x80; };
    if ((b0 & 0xC0) == 0x80) {
        return utf8_invalid_character;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (o + 1 >= size || !cont(o + 1)) return utf8_invalid_character;
        offset = o + 2;
        return (static_cast<uint32_t>(b0 & 0x1F) << 6) | (s[o + 1] & 0x3F);
    }
    if ((b0 & 0xF0) == 0xE0) {
        if (o + 2 >= size || !cont(o + 1) || !cont(o + 2)) return utf8_invalid_character;
        offset = o + 3;
        return (static_cast<uint32_t>(b0 & 0x0F) << 12) | (static_cast<uint32_t>(s[o + 1] & 0x3F) << 6) |
               (s[o + 2] & 0x3F);
    }
    if ((b0 & 0xF8) == 0xF0) {
        if (o + 3 >= size || !cont(o + 1) || !cont(o + 2) || !cont(o + 3)) return utf8_invalid_character;
        offset = o + 4;
        return (static_cast<uint32_t>(b0 & 0x07) << 18) | (static_cast<uint32_t>(s[o + 1] & 0x3F) << 12) |
               (static_cast<uint32_t>(s[o + 2] & 0x3F) << 6) | (s[o + 3] & 0x3F);
    }
    return utf8_unconvertible;
}

}  // namespace engine::tokenizers
