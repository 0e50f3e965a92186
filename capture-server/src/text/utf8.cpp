/*
 * Walks UTF-8 one sequence at a time and gives up on the whole input at the first malformed one.
 * Validation, decoding and the UTF-16 count share one strict decoder, so they agree on what is
 * well formed. Empty input is valid.
 */
#include "capture-server/src/text/utf8.h"

#include <cstdint>

namespace qmaudio {

namespace {

// Length of the sequence at `at`, or 0 when it is malformed; sets the code point.
std::size_t decode_one(std::string_view bytes, std::size_t at, std::uint32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t lead = byte(at);
  std::size_t length;
  std::uint32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
    return 0;
  }
  // Keeps a sequence cut off at the end from being read past the view.
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Refuses overlong forms: C0 80 decodes to 0, below the two-byte minimum 0x80.
  if (code_point < minimum || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return utf16_length(bytes).has_value(); }

std::optional<std::u32string> decode_utf8(std::string_view utf8) {
  std::u32string out;
  for (std::size_t at = 0; at < utf8.size();) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_one(utf8, at, code_point);
    if (length == 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(code_point));
    at += length;
  }
  return out;
}

std::optional<std::size_t> utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_one(utf8, at, code_point);
    if (length == 0) return std::nullopt;
    // Beyond 0xFFFF, UTF-16 needs a surrogate pair.
    units += code_point >= 0x10000 ? 2 : 1;
    at += length;
  }
  return units;
}

}  // namespace qmaudio
