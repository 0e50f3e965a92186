#pragma once

// A first look at the bytes a new connection has sent, before any worker takes it: whether a
// whole request head has come, and whether it carries the token. Only a head that does is
// handed on; the HTTP library checks the token again, and reads the head and everything after
// it itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace qmtts {

// The longest head (request line and header lines up to the blank line) looked at: the library
// refuses a target of more, and a real client's head is a few hundred bytes.
inline constexpr std::size_t k_request_head_max = 8192;

enum class HeadVerdict {
    // No blank line yet, and room for one.
    incomplete,
    // Whole, with "Authorization: Bearer <token>".
    vouched,
    // Whole, without the token: 401.
    unauthorized,
    // A request line that is no request line (three words, a known method, HTTP/1.0 or 1.1): 400.
    bad_request,
    // The request line alone does not fit: 414.
    uri_too_long,
    // The request line fits but the head does not: 431.
    head_too_large,
};

HeadVerdict examine_head(std::string_view bytes, const std::string& token);

// The whole reply, "Connection: close" and a JSON body {"error": code}, that the front door
// sends for a refusing verdict.
std::string refusal_reply(HeadVerdict verdict);

}  // namespace qmtts
