#include "capture-server/src/text/white_space.h"

#include "capture-server/src/text/utf8.h"

namespace qmaudio {

bool is_white_space_or_newline(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;  // tab, line feed, vertical tab, form feed, return
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_blank_text(std::string_view utf8) {
  auto code_points = decode_utf8(utf8);
  if (!code_points) return false;
  for (char32_t c : *code_points)
    if (!is_white_space_or_newline(c)) return false;
  return true;
}

}  // namespace qmaudio
