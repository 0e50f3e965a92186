/*
 * Classifies the bytes a connection has sent so far and builds the complete HTTP reply for a
 * refusing verdict. Nothing is remembered between calls: examine_head scans from the first byte
 * each time, so it needs everything received so far, not just the newest piece. Its checks run
 * from line ending to request line to head size, and the token is looked for only once all of them
 * have passed.
 */
#include "tts-server/src/http/request_head.h"

#include <algorithm>
#include <array>

#include "tts-server/src/http/http_interface.h"

namespace qmtts {
namespace {

constexpr std::string_view k_line_end = "\r\n";
constexpr std::array<std::string_view, 10> k_methods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                        "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// Cuts at the first two spaces, so a third one lands in the version and fails the comparison: "GET
// /a b HTTP/1.1" yields the version "b HTTP/1.1". Two adjacent spaces mean an empty target and are
// refused too. Methods match by exact case.
bool request_line_is_valid(std::string_view line) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second == first + 1) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view version = line.substr(second + 1);
    return std::find(k_methods.begin(), k_methods.end(), method) != k_methods.end() &&
           (version == "HTTP/1.1" || version == "HTTP/1.0");
}

// Folds ASCII letters only, whatever the locale, because HTTP header names ignore case.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Whether any Authorization line carries the token; the library's check that follows decides
// which line counts when there are several.
bool carries_token(std::string_view header_lines, const std::string& token) {
    while (!header_lines.empty()) {
        const std::size_t end = header_lines.find(k_line_end);
        const std::string_view line = header_lines.substr(0, end);
        // The last line may lack its CR LF; adding to npos would wrap around, so the whole
        // remainder is dropped instead and the loop ends.
        header_lines.remove_prefix(end == std::string_view::npos ? header_lines.size() : end + k_line_end.size());
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !same_letters(line.substr(0, colon), "Authorization")) continue;
        if (bearer_matches(std::string(trimmed(line.substr(colon + 1))), token)) return true;
    }
    return false;
}

}  // namespace

HeadVerdict examine_head(std::string_view bytes, const std::string& token) {
    // A request line ends with CR LF: one that ends otherwise (a bare LF, or binary noise that
    // holds one) is answered at once, not held to the head deadline.
    const std::size_t first_feed = bytes.find('\n');
    // Testing for position 0 first keeps the index from running below the start of the view.
    if (first_feed != std::string_view::npos && (first_feed == 0 || bytes[first_feed - 1] != '\r')) {
        return HeadVerdict::bad_request;
    }
    const std::size_t line_end = bytes.find(k_line_end);
    if (line_end == std::string_view::npos) {
        return bytes.size() >= k_request_head_max ? HeadVerdict::uri_too_long : HeadVerdict::incomplete;
    }
    const std::size_t head_end = bytes.find("\r\n\r\n");
    // A request line that is already wrong need not wait for the rest of its head.
    if (!request_line_is_valid(bytes.substr(0, line_end))) return HeadVerdict::bad_request;
    // The 4 counts the blank line's own bytes: a head_end of 8188 makes exactly 8192 and fits,
    // 8189 does not.
    if (head_end == std::string_view::npos || head_end + 4 > k_request_head_max) {
        return bytes.size() >= k_request_head_max ? HeadVerdict::head_too_large : HeadVerdict::incomplete;
    }
    // The length keeps the last header line's CR LF. Without header lines both positions coincide,
    // the view is empty and the verdict is unauthorized.
    const std::string_view header_lines = bytes.substr(line_end + k_line_end.size(), head_end - line_end);
    return carries_token(header_lines, token) ? HeadVerdict::vouched : HeadVerdict::unauthorized;
}

std::string refusal_reply(HeadVerdict verdict) {
    struct Refusal {
        HeadVerdict verdict;
        const char* status_line;
        const char* code;
    };
    static constexpr Refusal k_refusals[] = {
        {HeadVerdict::unauthorized, "401 Unauthorized", "unauthorized"},
        {HeadVerdict::bad_request, "400 Bad Request", "bad_request"},
        {HeadVerdict::uri_too_long, "414 URI Too Long", "uri_too_long"},
        {HeadVerdict::head_too_large, "431 Request Header Fields Too Large", "request_header_fields_too_large"},
    };
    const Refusal* refusal = std::find_if(std::begin(k_refusals), std::end(k_refusals),
                                          [verdict](const Refusal& r) { return r.verdict == verdict; });
    // Verdicts without a row, incomplete and vouched, give an empty string.
    if (refusal == std::end(k_refusals)) return {};
    // The code is inserted without JSON escaping, so table entries must hold no quotes or
    // backslashes.
    const std::string body = std::string(R"({"error":")") + refusal->code + R"("})";
    return std::string("HTTP/1.1 ") + refusal->status_line +
           "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace qmtts
