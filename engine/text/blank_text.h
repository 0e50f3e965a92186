#pragma once

// Text with nothing in it to speak.

#include <string_view>

namespace engine::text {

// Whether the text is empty or every character of it is white space (the Unicode White_Space
// property: ASCII spaces and controls, no-break and ideographic spaces, line and paragraph
// separators, ...). Bytes that are no UTF-8 count as something.
bool is_blank_text(std::string_view text);

}  // namespace engine::text
