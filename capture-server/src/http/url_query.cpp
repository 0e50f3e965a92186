#include "capture-server/src/http/url_query.h"

#include <optional>

#include "capture-server/src/text/utf8.h"

namespace qmaudio {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL reference may hold outside percent escapes: unreserved, sub-delims,
// ":", "@", "/", "?" and the fragment's "#".
bool is_reference_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?': case '#': case '[': case ']':
      return true;
    default:
      return false;
  }
}

bool is_valid_reference(std::string_view target) {
  bool seen_fragment = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size()) return false;
      if (hex_value(target[i + 1]) < 0 || hex_value(target[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (c == '#') {
      if (seen_fragment) return false;
      seen_fragment = true;
      continue;
    }
    if (!is_reference_char(c)) return false;
  }
  return true;
}

// Decoded text, or the text as given when the escapes do not decode to UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {  // escapes were checked already
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  if (!is_valid_utf8(out)) return std::string(text);
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view target) {
  std::map<std::string, std::string> query;
  if (!is_valid_reference(target)) return query;
  auto question = target.find('?');
  if (question == std::string_view::npos) return query;
  std::string_view rest = target.substr(question + 1);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) return query;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    auto equals = item.find('=');
    std::string name = percent_decode(item.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : percent_decode(item.substr(equals + 1));
    query.insert_or_assign(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return query;
}

}  // namespace qmaudio
