#pragma once

// Canonical composition (Normalization Form C) of UTF-8 text from the compiled tables of
// nfc_data: canonical decomposition, canonical ordering of combining marks and composition of
// the primary composites, Hangul syllables by arithmetic. Text that the quick check finds in
// NFC (all ASCII, for one) costs one pass over its bytes and no allocation.

#include <string>
#include <string_view>

namespace engine::text {

// The text in NFC. Bytes that are not well-formed UTF-8 (a stray continuation byte, a truncated
// or overlong sequence, an encoded surrogate) stay as they are and compose with nothing; text
// already in NFC comes back byte for byte.
std::string compose_nfc(std::string_view text);

// The same, in place; text already in NFC is not touched.
void compose_nfc_in_place(std::string& text);

}  // namespace engine::text
