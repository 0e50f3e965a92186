/*
 * Cleans text before tokenisation and maps language codes onto the supported set. Text passes
 * through a fixed order of steps: first letter raised, white space collapsed, edges trimmed,
 * replacement rules applied one after another, edges trimmed again, and a full stop added where no
 * ender is found. Codes are checked against a set filled once from the code table and only read
 * afterwards.
 */
#include "engine/models/chatterbox/chatterbox_text_normalization.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "engine/options/invalid_request_error.h"

namespace engine::models::chatterbox {
namespace {

// Locale-independent on purpose: bytes of 0x80 and above belong to multi-byte characters
// and must never count as space or letters.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

struct Replacement {
    std::string_view find;
    std::string_view replace;
};

// Order matters: the space-before-comma rule must run after every rule that makes commas.
constexpr std::array<Replacement, 12> text_replacements{{
    {"...", ", "},
    {"\xE2\x80\xA6", ", "},
    {":", ","},
    {" - ", ", "},
    {";", ", "},
    {"\xE2\x80\x94", "-"},
    {"\xE2\x80\x93", "-"},
    {" ,", ","},
    {"\xE2\x80\x9C", "\""},
    {"\xE2\x80\x9D", "\""},
    {"\xE2\x80\x98", "'"},
    {"\xE2\x80\x99", "'"},
}};

// A comma or hyphen counts as an ending too, so such a text gets no full stop. Some entries span
// several bytes, hence the comparison by suffix and not by last char.
constexpr std::array<std::string_view, 10> sentence_enders{
    ".", "!", "?", "-", ",", "\xE3\x80\x81", "\xEF\xBC\x8C", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"};

// The array size must match the list: with too few entries the rest would be empty views, and an
// empty code would count as supported.
constexpr std::array<std::string_view, 19> language_codes{
    "ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it",
    "ko", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};

// A single pass from left to right that never rescans its own output: "...." under the first rule
// gives ", .". `find` must not be empty, as an empty match would never move `from` on.
void replace_all(std::string& text, std::string_view find, std::string_view replace) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
        out.append(text, from, at - from);
        out.append(replace);
        from = at + find.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::unordered_set<std::string>& supported_code_set() {
    static const std::unordered_set<std::string> codes = [] {
        std::unordered_set<std::string> set;
        for (std::string_view code : language_codes) {
            set.emplace(code);
        }
        return set;
    }();
    return codes;
}

}  // namespace

std::string trim_chatterbox_spaces(std::string text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_ascii_space(text[begin])) {
        ++begin;
    }
    text.erase(0, begin);
    std::size_t end = text.size();
    while (end > 0 && is_ascii_space(text[end - 1])) {
        --end;
    }
    text.erase(end);
    return text;
}

std::string normalize_chatterbox_tts_text(const std::string& text) {
    if (text.empty()) {
        return "You need to add some text for me to talk.";
    }
    std::string raised = text;
    if (is_ascii_lower(raised[0])) {
        raised[0] = static_cast<char>(raised[0] - 'a' + 'A');
    }
    std::string collapsed;
    collapsed.reserve(raised.size());
    bool previous_space = false;
    for (char c : raised) {
        const bool space = is_ascii_space(c);
        if (!space) {
            collapsed.push_back(c);
        } else if (!previous_space) {
            collapsed.push_back(' ');
        }
        previous_space = space;
    }
    std::string result = trim_chatterbox_spaces(std::move(collapsed));
    // "Wait ... what" becomes "Wait ,  what" by the first rule and "Wait,  what" by the later
    // space-before-comma rule; the double space stays, since collapsing is already done.
    for (const Replacement& rule : text_replacements) {
        replace_all(result, rule.find, rule.replace);
    }
    // A rule can leave a space at the end: "Hello..." is now "Hello, ". Untrimmed, it would match
    // no ender and gain a stop after the space.
    result = trim_chatterbox_spaces(std::move(result));
    for (std::string_view ender : sentence_enders) {
        if (ends_with(result, ender)) {
            return result;
        }
    }
    // Text of white space alone is empty by now and leaves as ".".
    result.push_back('.');
    return result;
}

std::vector<std::string> supported_chatterbox_language_codes() {
    return {language_codes.begin(), language_codes.end()};
}

std::string normalize_chatterbox_language_code(const std::string& code) {
    if (code.empty()) {
        return "en";
    }
    // Only a truly empty code means English; a blank one trims to nothing and is refused below. "
    // PT-br" ends as "pt", while "pt_BR" has no dash to cut at and throws.
    std::string normalized = trim_chatterbox_spaces(code);
    for (char& c : normalized) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (const std::size_t dash = normalized.find('-'); dash != std::string::npos) {
        normalized.erase(dash);
    }
    if (supported_code_set().count(normalized) == 0) {
        throw runtime::InvalidRequestError("unsupported Chatterbox language: " + code);
    }
    return normalized;
}

bool chatterbox_language_uses_multilingual_t3(const std::string& code) {
    return normalize_chatterbox_language_code(code) != "en";
}

}  // namespace engine::models::chatterbox
