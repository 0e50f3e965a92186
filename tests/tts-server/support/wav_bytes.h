#pragma once

// Hand-built RIFF/WAVE files for reader tests: chunks are laid out byte by byte, so a test
// can give a chunk a size that lies, an odd length, or a format the reader must refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tts_server_testing {

using Bytes = std::vector<std::uint8_t>;

inline void append16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void append32(Bytes& bytes, std::uint32_t value) {
    append16(bytes, static_cast<std::uint16_t>(value));
    append16(bytes, static_cast<std::uint16_t>(value >> 16));
}

inline void append_text(Bytes& bytes, const std::string& text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// A chunk with its declared size (by default the payload's) and, for odd payloads, a pad byte.
inline Bytes chunk(const std::string& id, const Bytes& payload, std::optional<std::uint32_t> declared = {}) {
    Bytes bytes;
    append_text(bytes, id);
    append32(bytes, declared.value_or(static_cast<std::uint32_t>(payload.size())));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (payload.size() % 2 == 1) bytes.push_back(0);
    return bytes;
}

// The 16 bytes of a plain format chunk.
inline Bytes format_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes bytes;
    append16(bytes, tag);
    append16(bytes, channels);
    append32(bytes, rate);
    append32(bytes, rate * channels * (bits / 8U));
    append16(bytes, static_cast<std::uint16_t>(channels * (bits / 8U)));
    append16(bytes, bits);
    return bytes;
}

// The 40 bytes of an extensible format chunk whose sub-format begins with sub_tag.
inline Bytes extensible_payload(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t rate,
                                std::uint16_t bits) {
    Bytes bytes = format_payload(0xFFFE, channels, rate, bits);
    append16(bytes, 22);     // extension size
    append16(bytes, bits);   // valid bits
    append32(bytes, 0);      // channel mask
    append16(bytes, sub_tag);
    append_text(bytes, std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
    return bytes;
}

// "RIFF", a size, "WAVE" and the chunks in order.
inline Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes bytes;
    append_text(bytes, "RIFF");
    std::size_t size = 4;
    for (const Bytes& part : chunks) size += part.size();
    append32(bytes, static_cast<std::uint32_t>(size));
    append_text(bytes, "WAVE");
    for (const Bytes& part : chunks) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

}  // namespace tts_server_testing
