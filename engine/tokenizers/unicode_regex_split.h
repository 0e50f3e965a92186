#pragma once

// Cuts text into pieces with an ordered list of regular expressions, each refining the pieces of
// the one before, as BPE pre-tokenizers do. Expressions with Unicode category classes ("\p{L}",
// "\p{N}", ...) are supported; the common pre-tokenizer expressions run on hand-written splitters.

#include <string>
#include <vector>

// Returns the pieces as UTF-8, or, with byte_encode, every byte of every piece replaced by its
// byte-level symbol. An empty list returns the whole text as one piece. Invalid UTF-8 is split
// as U+FFFD. Throws std::runtime_error "Failed to process regex" when the regex engine fails,
// "Regex includes both unicode categories and non-ASCII characters - not supported", and
// std::invalid_argument "invalid codepoint" for a decoded value above U+10FFFF.
std::vector<std::string> unicode_regex_split(const std::string& text, const std::vector<std::string>& regex_exprs,
                                             bool byte_encode);
