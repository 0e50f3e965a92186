#pragma once

#include <string>
#include <vector>

namespace engine::models::chatterbox {

// Punctuation and spacing clean-up applied to every text before tokenisation. Character
// classes are plain ASCII, so multi-byte UTF-8 passes untouched. Never returns an empty text.
std::string normalize_chatterbox_tts_text(const std::string& text);

// Drops leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string trim_chatterbox_spaces(std::string text);

// The 19 supported two-letter codes in their fixed order, a fresh copy per call.
std::vector<std::string> supported_chatterbox_language_codes();

// Brings a code to one of the supported ones: empty gives "en", then trimmed, lowered and cut
// at the first "-". Throws "unsupported Chatterbox language: <code as passed>" otherwise.
std::string normalize_chatterbox_language_code(const std::string& code);

// False only for English; throws like normalize_chatterbox_language_code.
bool chatterbox_language_uses_multilingual_t3(const std::string& code);

}  // namespace engine::models::chatterbox
