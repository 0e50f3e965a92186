#include "capture-server/src/http/http_parser.h"

#include <vector>

#include "capture-server/src/http/url_query.h"
#include "capture-server/src/text/signed_decimal.h"
#include "capture-server/src/text/utf8.h"

namespace qmaudio::HTTPParser {

namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text = text.substr(at + separator.size());
  }
}

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Outcome parse(std::string_view data) {
  constexpr std::string_view kSeparator = "\r\n\r\n";
  auto end = data.find(kSeparator);
  if (end == std::string_view::npos) {
    if (data.size() > kMaxHeaderBytes) return Refuse{431, 0};
    return Incomplete{};
  }
  std::string_view section = data.substr(0, end);
  if (section.size() > kMaxHeaderBytes || !is_valid_utf8(section)) return Refuse{431, 0};

  auto lines = split(section, "\r\n");
  auto request_line = split(lines.front(), " ");
  if (request_line.size() != 3 || !request_line[2].starts_with("HTTP/1.")) return Refuse{400, 0};

  std::map<std::string, std::string> headers;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    auto colon = lines[k].find(':');
    if (colon == std::string_view::npos) return Refuse{400, 0};
    headers.insert_or_assign(ascii_lower(lines[k].substr(0, colon)),
                             std::string(trim_blanks(lines[k].substr(colon + 1))));
  }

  if (headers.contains("transfer-encoding")) return Refuse{501, 0};

  std::int64_t length = 0;
  std::int64_t received = static_cast<std::int64_t>(data.size() - end - kSeparator.size());
  if (auto it = headers.find("content-length"); it != headers.end()) {
    auto declared = read_signed_decimal(it->second);
    if (!declared || *declared < 0) return Refuse{400, 0};
    if (*declared > kMaxBodyBytes) return Refuse{413, *declared - received};
    length = *declared;
  }
  HTTPRequest request;
  request.method = std::string(request_line[0]);
  std::string_view target = request_line[1];
  request.path = std::string(target.substr(0, target.find('?')));
  request.query = parse_query(target);
  request.headers = std::move(headers);
  if (received < length) return Incomplete{std::move(request)};
  request.body = std::string(data.substr(end + kSeparator.size(), static_cast<std::size_t>(length)));
  return Complete{std::move(request)};
}

}  // namespace qmaudio::HTTPParser
