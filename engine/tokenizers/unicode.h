#pragma once

// Code-point layer under the tokenizer: UTF-8 decoding and encoding, Unicode category flags,
// simple lower-casing, first code point of NFD, the Han test and the byte-level BPE alphabet.
// Free functions in the global namespace over process-wide constant tables.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Category and property bits of one code point. The low eight bits hold exactly one category.
struct unicode_cpt_flags {
    enum : uint16_t {
        UNDEFINED = 0x0001,
        NUMBER = 0x0002,
        LETTER = 0x0004,
        SEPARATOR = 0x0008,
        ACCENT_MARK = 0x0010,
        PUNCTUATION = 0x0020,
        SYMBOL = 0x0040,
        CONTROL = 0x0080,
        MASK_CATEGORIES = 0x00FF,
        WHITESPACE = 0x0100,
        LOWERCASE = 0x0200,
        UPPERCASE = 0x0400,
        NFD = 0x0800,
    };

    uint16_t value = UNDEFINED;

    constexpr unicode_cpt_flags() = default;
    constexpr explicit unicode_cpt_flags(uint16_t bits) : value(bits) {}

    constexpr uint16_t as_uint() const { return value; }
    constexpr uint16_t category_flag() const { return value & MASK_CATEGORIES; }

    constexpr bool is_undefined() const { return value & UNDEFINED; }
    constexpr bool is_number() const { return value & NUMBER; }
    constexpr bool is_letter() const { return value & LETTER; }
    constexpr bool is_separator() const { return value & SEPARATOR; }
    constexpr bool is_accent_mark() const { return value & ACCENT_MARK; }
    constexpr bool is_punctuation() const { return value & PUNCTUATION; }
    constexpr bool is_symbol() const { return value & SYMBOL; }
    constexpr bool is_control() const { return value & CONTROL; }
    constexpr bool is_whitespace() const { return value & WHITESPACE; }
    constexpr bool is_lowercase() const { return value & LOWERCASE; }
    constexpr bool is_uppercase() const { return value & UPPERCASE; }
    constexpr bool is_nfd() const { return value & NFD; }

    friend constexpr bool operator==(unicode_cpt_flags a, unicode_cpt_flags b) = default;
};

// Length of the UTF-8 sequence a lead byte starts, from its high four bits (1 for stray
// continuation bytes, 4 for 0xF8..0xFF).
std::size_t unicode_len_utf8(char src);

// Decodes the sequence at offset (which must lie inside the text) and advances offset past it.
// Throws std::invalid_argument "invalid character" or "failed to convert utf8 to codepoint".
// Overlong forms, surrogates and values up to 0x1FFFFF are accepted as decoded.
uint32_t unicode_cpt_from_utf8(const std::string& utf8, std::size_t& offset);

// One to four bytes; throws std::invalid_argument "invalid codepoint" above 0x10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cpt);

// Appends the encoding of cpt to out; same rules and error as unicode_cpt_to_utf8.
void unicode_append_cpt_utf8(std::string& out, uint32_t cpt);

// Whole text; every invalid sequence becomes U+FFFD and decoding resumes one byte later.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string& utf8);

// Each code point replaced by the first code point of its NFD; the length is kept.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t>& cpts);

// Flags of every code point U+0000..U+10FFFF, built on first use.
const std::vector<unicode_cpt_flags>& unicode_cpt_flags_array();

// UNDEFINED for values of 0x110000 and above.
unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt);

// Flags of the first code point; UNDEFINED for empty text. Passes decoding errors on.
unicode_cpt_flags unicode_cpt_flags_from_utf8(const std::string& utf8);

// Byte-level BPE alphabet: each byte value and the UTF-8 text of its printable symbol.
const std::unordered_map<uint8_t, std::string>& unicode_byte_to_utf8_map();
const std::unordered_map<std::string, uint8_t>& unicode_utf8_to_byte_map();
std::string unicode_byte_to_utf8(uint8_t byte);
// Throws std::out_of_range "unordered_map::at: key not found" for text that is no byte symbol.
uint8_t unicode_utf8_to_byte(const std::string& utf8);

// Bulk encoders for building many pieces: write the UTF-8 of cpts[0, n) (at most 4 bytes per
// code point), or the byte-level symbols of that UTF-8 (at most 8 bytes per code point), to out
// and return the number of bytes written. Same "invalid codepoint" error as unicode_cpt_to_utf8.
std::size_t unicode_write_utf8(const uint32_t* cpts, std::size_t n, char* out);
std::size_t unicode_write_byte_symbols(const uint32_t* cpts, std::size_t n, char* out);

uint32_t unicode_tolower(uint32_t cpt);

bool unicode_cpt_is_han(uint32_t cpt);
